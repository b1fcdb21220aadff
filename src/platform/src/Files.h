#pragma once

#include <string>
#include <sys/types.h>

namespace Qor::Platform::Files {

// Creates a folder and the missing folders above it; the ones it creates get the mode given.
// Throws PlatformError.
void makeDirectories(const std::string& path, mode_t mode);

bool exists(const std::string& path);

// The folder part of a path ("" when it has none).
std::string parentOf(const std::string& path);

} // namespace Qor::Platform::Files
