#pragma once

#include <Qor/Export.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Qor::Platform {

// One running process as the callers see it: its id, its parent's id and the file name of its
// executable (no folder).
struct ProcessEntry {
    int pid = 0;
    int parentPid = 0;
    std::string name;
    // Full path of the executable file; empty when it cannot be read (another user's process,
    // a kernel thread, a process that has ended).
    std::string executable{};
    // When the process started, in clock ticks after the machine's start: with the id, what
    // tells this process from a later one that got the same id.
    unsigned long long startTime = 0;
};

// What starting a process again as it was started takes.
struct ProcessLaunch {
    std::string executable;
    // The arguments after the program name.
    std::vector<std::string> arguments;
    // "NAME=value" entries.
    std::vector<std::string> environment;
    std::string workingFolder;
    int uid = -1;
    int gid = -1;
};

// A snapshot of the processes of the machine.
class KEYHUB_API ProcessTable {
public:
    virtual ~ProcessTable();

    // Every process visible at the time of the call. Processes that end while the snapshot is
    // taken are left out. Throws PlatformError when the process list cannot be read at all.
    virtual std::vector<ProcessEntry> snapshot() const = 0;

    // The entry of one process; an entry with pid 0 when it does not exist (or has ended).
    virtual ProcessEntry find(int pid) const;

    // How the process was started: read before it is ended, to start it again. Nothing when it
    // has ended or cannot be read (another user's process, unless running as root); the base
    // class knows nothing of it.
    virtual std::optional<ProcessLaunch> launchOf(int pid) const;

    // The executable name of the calling process, as its entry gives it. Throws PlatformError
    // when the process's own entry cannot be read.
    virtual std::string currentName() const;

    // The id of the calling process, read once (and once more in a child made by fork).
    static int currentPid();

    // The process-wide table: the /proc reader unless a test replaced it.
    static std::shared_ptr<ProcessTable> system();
    // Replaces the process-wide table (tests); nullptr restores the /proc reader.
    static void replace(std::shared_ptr<ProcessTable> table);
};

} // namespace Qor::Platform
