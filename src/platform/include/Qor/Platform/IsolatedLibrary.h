#pragma once

#include <memory>
#include <string>

namespace Qor::Platform {

// A shared object loaded apart from the symbols of the process that hosts its caller, so that
// nothing the host has loaded (its own SQLite, its own allocator) can stand in for what the
// library depends on. Only plain C calls with caller-owned memory may cross to it.
class IsolatedLibrary {
public:
    // Unloads the library; the host's own objects are left as they were.
    virtual ~IsolatedLibrary();

    // The address of an exported symbol, or nullptr when it has none of that name.
    virtual void* symbol(const char* name) const = 0;

    // Leaves the library loaded for the process's whole life: destroying this object then only
    // frees it, so that a caller unloaded itself keeps nothing on the heap for it.
    virtual void keepLoaded() noexcept = 0;

    // Loads the file named `fileName` from the folder of the shared object that holds
    // `caller` (never through the search path). Every caller in the same shared object gets
    // the same isolated world, however often that object itself is loaded and unloaded.
    // Throws PlatformError when the library cannot be loaded.
    static std::unique_ptr<IsolatedLibrary> openBeside(const void* caller, const std::string& fileName);
};

} // namespace Qor::Platform
