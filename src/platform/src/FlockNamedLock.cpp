/*
 * Passes the path on to ProcessNamedLock, with one holder per object.
 */
#include "FlockNamedLock.h"

namespace Qor::Platform {

FlockNamedLock::FlockNamedLock(std::string path) : ProcessNamedLock(std::move(path), Holders::OnePerObject) {}

} // namespace Qor::Platform
