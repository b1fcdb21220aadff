#include <Qor/Platform/ProcessTable.h>

#include "Seam.h"

#include <Qor/Platform/ForkHandlers.h>

#include <atomic>
#include <unistd.h>

namespace Qor::Platform {

ProcessTable::~ProcessTable() = default;

ProcessEntry ProcessTable::find(int pid) const
{
    for (const ProcessEntry& e : snapshot())
        if (e.pid == pid)
            return e;
    return {};
}

std::optional<ProcessLaunch> ProcessTable::launchOf(int) const
{
    return std::nullopt;
}

std::string ProcessTable::currentName() const
{
    const int self = currentPid();
    for (const ProcessEntry& entry : snapshot())
        if (entry.pid == self)
            return entry.name;
    return std::string();
}

namespace {

// The id is read once: a log line or a signature asks for it many times, and each read is a
// system call. A child made by fork reads its own again.
std::atomic<int> g_pid{0};

void forgetPidInChild()
{
    g_pid.store(0, std::memory_order_relaxed);
}

} // namespace

int ProcessTable::currentPid()
{
    int pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const bool watched = (ForkHandlers::add(nullptr, nullptr, &forgetPidInChild), true);
        (void)watched;
        pid = static_cast<int>(::getpid());
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

std::shared_ptr<ProcessTable> ProcessTable::system()
{
    return Seam<ProcessTable>::get();
}

void ProcessTable::replace(std::shared_ptr<ProcessTable> table)
{
    Seam<ProcessTable>::replace(std::move(table));
}

} // namespace Qor::Platform
