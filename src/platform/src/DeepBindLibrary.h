#pragma once

#include <Qor/Platform/IsolatedLibrary.h>

#include <dlfcn.h>

namespace Qor::Platform {

// The flag that binds a library to its own dependencies first. The sanitizers' runtimes refuse
// deep binding (it would bypass their interceptors; ThreadSanitizer ends the process): their
// builds load with the ordinary lookup order.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDeepBind = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kDeepBind = 0;
#else
constexpr int kDeepBind = RTLD_DEEPBIND;
#endif
#else
constexpr int kDeepBind = RTLD_DEEPBIND;
#endif

// The library loaded local and deep-bound (RTLD_DEEPBIND): its own dependencies come before the
// host's for every symbol it and they look up, in the one C library of the process. What a host
// replaces on purpose and the C library itself calls, the allocator, the library must share
// with it: its first dependency hands that back to the host (allocator/HostAllocator.cpp).
class DeepBindLibrary : public IsolatedLibrary {
public:
    ~DeepBindLibrary() override;

    void* symbol(const char* name) const override;
    void keepLoaded() noexcept override { keep_ = true; }

    static std::unique_ptr<IsolatedLibrary> openBeside(const void* caller, const std::string& fileName);

private:
    explicit DeepBindLibrary(void* handle) : handle_(handle) {}

    void* handle_;
    bool keep_ = false;
};

} // namespace Qor::Platform
