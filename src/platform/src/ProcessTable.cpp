#include <Qor/Platform/ProcessTable.h>

#include "ProcProcessTable.h"

#include <mutex>
#include <unistd.h>

namespace Qor::Platform {

namespace {
std::mutex g_mutex;
std::shared_ptr<ProcessTable> g_table;
} // namespace

ProcessTable::~ProcessTable() = default;

ProcessEntry ProcessTable::find(int pid) const
{
    for (const ProcessEntry& e : snapshot())
        if (e.pid == pid)
            return e;
    return {};
}

int ProcessTable::currentPid()
{
    return static_cast<int>(getpid());
}

std::shared_ptr<ProcessTable> ProcessTable::system()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_table)
        g_table = std::make_shared<ProcProcessTable>();
    return g_table;
}

void ProcessTable::replace(std::shared_ptr<ProcessTable> table)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_table = std::move(table);
}

} // namespace Qor::Platform
