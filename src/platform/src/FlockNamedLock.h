#pragma once

#include "ProcessNamedLock.h"

#include <string>

namespace Qor::Platform {

// flock on "<name>.lock" in the user's runtime folder, one object per holder: each opens the file
// anew, so threads of one process exclude each other as processes do. Its waiters queue with
// those of the process's locks of the same name, in the order they came.
class FlockNamedLock : public ProcessNamedLock {
public:
    explicit FlockNamedLock(std::string path);
};

} // namespace Qor::Platform
