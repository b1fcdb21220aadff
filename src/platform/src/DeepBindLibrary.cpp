/*
 * Loads a library from the folder of the shared object that contains a given address, and closes
 * it on destruction unless keepLoaded was called. openBeside finds that folder through the
 * loader's link map, opens the file in it and hands the handle to a new object, which then owns
 * it.
 */
#include "DeepBindLibrary.h"

#include <Qor/Platform/PlatformError.h>

#include <dlfcn.h>
#include <link.h>

#include <cerrno>
#include <climits>

namespace Qor::Platform {

namespace {

PlatformError loadError(const std::string& context)
{
    // dlerror clears its message as it returns it, so it is called once and the pointer kept.
    const char* text = dlerror();
    return PlatformError(ELIBACC, context + ": " + (text != nullptr ? text : "unknown error"));
}

// Absolute, as the loader computed it when the host loaded the caller: the host may have
// changed its working folder since.
std::string folderOf(const void* address)
{
    Dl_info info;
    link_map* map = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr)
        throw PlatformError(ENOENT, "no shared object holds the address");
    char origin[PATH_MAX + 1] = {};
    if (dlinfo(map, RTLD_DI_ORIGIN, origin) != 0)
        throw loadError("the folder of the shared object");
    return origin;
}

} // namespace

DeepBindLibrary::~DeepBindLibrary()
{
    if (!keep_)
        dlclose(handle_);
}

void* DeepBindLibrary::symbol(const char* name) const
{
    return dlsym(handle_, name);
}

std::unique_ptr<IsolatedLibrary> DeepBindLibrary::openBeside(const void* caller, const std::string& fileName)
{
    const std::string path = folderOf(caller) + "/" + fileName;
    // RTLD_NOW resolves all functions here: a missing one fails the load, not a later call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | kDeepBind);
    if (handle == nullptr)
        throw loadError(path);
    return std::unique_ptr<IsolatedLibrary>(new DeepBindLibrary(handle));
}

} // namespace Qor::Platform
