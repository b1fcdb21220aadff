#pragma once

#include <Qor/Platform/NamedLock.h>

#include <memory>
#include <string>

namespace Qor::Platform {

namespace SecureFiles {
class FileLock;
}

// flock on "<name>.lock" in the user's runtime folder. Each holder opens the file anew, so
// threads of one process exclude each other as processes do.
class FlockNamedLock : public NamedLock {
public:
    explicit FlockNamedLock(std::string path);
    ~FlockNamedLock() override;

    void lock() override;
    bool try_lock() override;
    void unlock() override;

private:
    std::string path_;
    std::unique_ptr<SecureFiles::FileLock> held_;
};

} // namespace Qor::Platform
