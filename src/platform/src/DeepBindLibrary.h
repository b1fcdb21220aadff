#pragma once

#include <Qor/Platform/IsolatedLibrary.h>

namespace Qor::Platform {

// The library loaded local and deep-bound (RTLD_DEEPBIND): its own dependencies come before the
// host's for every symbol it and they look up, in the one C library of the process. What a host
// replaces on purpose and the C library itself calls, the allocator, the library must share
// with it: its first dependency hands that back to the host (allocator/HostAllocator.cpp).
class DeepBindLibrary : public IsolatedLibrary {
public:
    ~DeepBindLibrary() override;

    void* symbol(const char* name) const override;

    static std::unique_ptr<IsolatedLibrary> openBeside(const void* caller, const std::string& fileName);

private:
    explicit DeepBindLibrary(void* handle) : handle_(handle) {}

    void* handle_;
};

} // namespace Qor::Platform
