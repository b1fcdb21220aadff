#pragma once

#include <Qor/Export.h>

namespace Qor::Platform {

// A thread's end, told to a function with the value the thread handed it: a key made once (as
// the library loads) that each thread may give a value of its own. Unlike a thread_local object
// with a destructor, whose first use registers that destructor under the dynamic loader's lock,
// a thread takes no process-wide lock to give its value: a host's dlclose holds that lock while
// the module's end waits for the host's threads inside its calls.
class KEYHUB_API ThreadEnd {
public:
    // Calls `atEnd` with the value a thread gave, when that thread ends (not when it calls
    // exit(): the value then lives on, with the process).
    explicit ThreadEnd(void (*atEnd)(void*));
    ThreadEnd(const ThreadEnd&) = delete;
    ThreadEnd& operator=(const ThreadEnd&) = delete;

    // The calling thread's value from now on; nullptr gives none (nothing is called).
    void give(void* value) const noexcept;

private:
    unsigned key_;
};

// An object of each thread, made at the thread's first use and destroyed when the thread ends,
// through a ThreadEnd. Trivially destructible itself: made as the library loads, never destroyed.
// One for each type T: the thread's pointer is kept by type, so a second ThreadObject<T> would
// share it and destroy it twice. Its key is never deleted, and the thread's end calls into the
// library that holds it, so only a library that is never unloaded may hold one: libkeyhub.so is
// kept by the programs that link it and by the PKCS#11 module, which is linked never to be
// unloaded ("-z nodelete") and keeps its dependencies with it. A library that may be unloaded at
// run time must not hold one.
template <typename T>
class ThreadObject {
public:
    ThreadObject() : end_(&destroy) {}

    // The calling thread's object, made now if it has none; nullptr once the thread's end
    // destroyed it.
    T* get()
    {
        if (state_ == State::Ended)
            return nullptr;
        if (object_ == nullptr) {
            object_ = new T;
            state_ = State::Made;
            end_.give(object_);
        }
        return object_;
    }

private:
    enum class State { None, Made, Ended };

    static void destroy(void* object)
    {
        state_ = State::Ended;
        object_ = nullptr;
        delete static_cast<T*>(object);
    }

    ThreadEnd end_;
    // Plain values: a thread's use of them registers nothing.
    static inline thread_local T* object_ = nullptr;
    static inline thread_local State state_ = State::None;
};

} // namespace Qor::Platform
