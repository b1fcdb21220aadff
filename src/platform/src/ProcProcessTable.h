#pragma once

#include <Qor/Platform/ProcessTable.h>

#include <mutex>

namespace Qor::Platform {

// The process table of Linux, read from /proc. The name is the base name of argv[0] from
// /proc/<pid>/cmdline, since the kernel's own name (comm) is cut at 15 characters; a command
// line that the program rewrote into a title gives the name of its executable instead.
class ProcProcessTable : public ProcessTable {
public:
    explicit ProcProcessTable(std::string procRoot = "/proc");

    std::vector<ProcessEntry> snapshot() const override;
    ProcessEntry find(int pid) const override;
    std::optional<ProcessLaunch> launchOf(int pid) const override;
    // Read once per process: the host's executable does not change while it runs, and a
    // module inside it asks on every call.
    std::string currentName() const override;

private:
    // False when the process has gone away.
    bool read(int pid, ProcessEntry& entry) const;

    std::string procRoot_;
    mutable int nomeDoPid_ = 0;
    mutable std::string nome_;
};

} // namespace Qor::Platform
