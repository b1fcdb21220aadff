#pragma once

#include <new>
#include <utility>

// The code that runs in a host's process is compiled by clang with -Wexit-time-destructors, so
// that no static object with a destructor lands unseen. The few that must have one (an object
// whose destructor only marks the process's end, a thread's own objects) stand between these
// two, each with a comment at its line saying why it is safe.
#if defined(__clang__)
#define QOR_EXIT_TIME_DESTRUCTOR_BEGIN                                                          \
    _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wexit-time-destructors\"")
#define QOR_EXIT_TIME_DESTRUCTOR_END _Pragma("clang diagnostic pop")
#else
#define QOR_EXIT_TIME_DESTRUCTOR_BEGIN
#define QOR_EXIT_TIME_DESTRUCTOR_END
#endif

namespace Qor::Platform {

// An object with static storage that is made once and never destroyed: a library that runs in
// other people's processes has threads and late calls (a host's exit-time clean-up) that may
// still use it while the process destroys its static objects, in an order nobody controls.
// Trivially destructible itself, so no exit-time destructor is ever registered for it.
template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args)
    {
        new (storage_) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;
    ~NoDestructor() = default;

    T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
    const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(storage_)); }
    T& operator*() noexcept { return get(); }
    const T& operator*() const noexcept { return get(); }
    T* operator->() noexcept { return &get(); }
    const T* operator->() const noexcept { return &get(); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

} // namespace Qor::Platform
