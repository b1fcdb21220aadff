#include <Qor/Platform/ProcessTable.h>

#include "Seam.h"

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

int ProcessTable::currentPid()
{
    return static_cast<int>(getpid());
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
