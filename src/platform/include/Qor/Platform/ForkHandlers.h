#pragma once

#include <Qor/Export.h>

#include <mutex>

namespace Qor::Platform {

// Functions the system calls around a fork of the process: `prepare` in the parent just before,
// `parent` in the parent just after, `child` in the new process, which holds only the thread
// that forked. For state that a child cannot take over as it stands (a mutex held by a thread
// that does not exist there, a queue the parent still owns). Any of the three may be null.
//
// Order: before any prepare, the fork waits until no thread is inside a Section; then the
// prepares run newest first, and SQLite's process-wide locks are taken last.
class KEYHUB_API ForkHandlers {
public:
    // Registrations end when keyhub is unloaded.
    static void add(void (*prepare)(), void (*parent)(), void (*child)());
    // Registrations end when the shared object `owner` names is unloaded: where the functions
    // live, which may go before keyhub. `owner` is that object's own &__dso_handle. Their
    // prepares may run before the wait for the sections: they must take no lock a section
    // may wait for.
    static void add(void (*prepare)(), void (*parent)(), void (*child)(), void* owner);

    // A lock that a prepare handler of ours takes. The fork takes it after the wait for the
    // sections, so a thread that holds it must open no section and make no static of ours:
    // waiting at the fork's closed gate with the lock held, it would keep the fork's prepare
    // waiting for the lock for ever (open the section first, then take the lock). A thread that
    // breaks this passes the closed gate instead, as one inside a section does, so that the fork
    // waits for its section and then for the lock; the breach is reported (onGuardBreach). Only
    // std::mutex locks registered here are seen, held by a thread when it opens its outermost
    // section: never a lock of another library, nor one a handler registered with an owner takes.
    // A lock a prepare of ours takes that is not registered here is not seen either: a thread
    // that holds it at the closed gate keeps that fork, and every later one, waiting for ever.
    static void addGuard(std::mutex& guard);
    // Called on the breaching thread, before its section opens (tests make it fail); none by
    // default.
    static void onGuardBreach(void (*report)());

    // What a child handler sets aside of its parent's records (their locks may be held by
    // threads the child lacks): never used again and never freed, and held here so that a leak
    // checker sees it held. Call it from a child handler only; null is nothing.
    static void setAsideInChild(const void* record);

    // A call into a library that takes locks of its own for moments (the network library's
    // buffer pools, OpenSSL's tables), which no handler can take: a fork waits until no thread
    // is inside one, so a child never finds such a lock held. A section must end by itself
    // within milliseconds: a wait on the network inside it steps out (Outside) for the wait.
    // Sections nest; a thread that forks inside one does not wait for itself.
    class KEYHUB_API Section {
    public:
        Section();
        ~Section();
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;
    };
    // A section that a callback opens and another closes, on any thread (a statement's start and
    // end as a library reports them): counted as a Section, without the nesting. Every begin
    // needs its end on every path, a failure's included: a section left open keeps every later
    // fork of the process waiting for ever, and no check sees it.
    static void beginSection();
    static void endSection();

    // Inside a Section, a step that waits on the network (a connection, a handshake, a read or
    // a write), which holds none of those locks: a fork may happen meanwhile. Nothing outside
    // a Section, nor inside the making of a function's static object of ours, which stays one
    // section whole (a child must never find it half made).
    class KEYHUB_API Outside {
    public:
        Outside();
        ~Outside();
        Outside(const Outside&) = delete;
        Outside& operator=(const Outside&) = delete;

    private:
        int depth_;
    };
};

} // namespace Qor::Platform
