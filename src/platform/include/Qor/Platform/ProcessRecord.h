#pragma once

#include <Qor/Platform/ForkHandlers.h>

#include <atomic>

namespace Qor::Platform {

// Process-wide state made at its first use and never destroyed (a host's thread may use it
// while the process ends), which a child made by fork starts anew (forgetInChild, from a fork
// handler): a thread of the parent, which the child lacks, may have held its mutex or waited on
// its work at the fork. Trivially destructible itself.
template <typename T>
class ProcessRecord {
public:
    constexpr ProcessRecord() = default;
    ProcessRecord(const ProcessRecord&) = delete;
    ProcessRecord& operator=(const ProcessRecord&) = delete;

    T& get()
    {
        return get([] { return new T; });
    }
    // The same, where the record's first use makes it by make(), which returns a new T (one
    // made with arguments, or with the calling thread's signals blocked).
    template <typename Make>
    T& get(Make make)
    {
        T* current = p_.load();
        while (current == nullptr) {
            T* fresh = make();
            if (p_.compare_exchange_strong(current, fresh))
                return *fresh;
            delete fresh;
        }
        return *current;
    }
    // The record if it is made, nullptr before its first use: in a child handler, what the
    // parent left, read before it is forgotten.
    T* made() const { return p_.load(); }
    // In a child handler: the parent's record is set aside (ForkHandlers::setAsideInChild) and
    // `fresh` (or a record made at the next use) takes its place.
    void forgetInChild(T* fresh = nullptr) { ForkHandlers::setAsideInChild(p_.exchange(fresh)); }

private:
    std::atomic<T*> p_{nullptr};
};

} // namespace Qor::Platform
