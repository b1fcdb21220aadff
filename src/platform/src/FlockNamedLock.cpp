#include "FlockNamedLock.h"

#include "SecureFiles.h"

#include <Qor/Platform/PlatformError.h>

#include <cerrno>

namespace Qor::Platform {

FlockNamedLock::FlockNamedLock(std::string path) : path_(std::move(path)) {}

FlockNamedLock::~FlockNamedLock() = default;

void FlockNamedLock::lock()
{
    if (held_)
        throw PlatformError(EDEADLK, "lock already held by this holder: " + path_);
    held_ = std::make_unique<SecureFiles::FileLock>(path_);
}

bool FlockNamedLock::try_lock()
{
    if (held_)
        return false;
    auto attempt = std::make_unique<SecureFiles::FileLock>(path_, false);
    if (!attempt->held())
        return false;
    held_ = std::move(attempt);
    return true;
}

void FlockNamedLock::unlock()
{
    held_.reset();
}

} // namespace Qor::Platform
