#pragma once

#include <Qor/Platform/FileHolders.h>

#include "Fd.h"

namespace Qor::Platform {

// A holder's process descriptor (pidfd), taken when it was found; none (-1) where the kernel has
// no process descriptors, and then the file it was found holding is checked again instead.
class HeldProcess {
public:
    Fd pidfd;
    std::string path;
};

// The holders of a file found in /proc: each process's open descriptors (/proc/<pid>/fd) and
// mapped files (/proc/<pid>/maps), compared by device and inode. Ending is SIGTERM, then
// SIGKILL when the grace period has passed, each sent through the holder's process descriptor.
class ProcFileHolders : public FileHolders {
public:
    explicit ProcFileHolders(std::string procRoot = "/proc");

    std::vector<FileHolder> holders(const std::string& path) const override;
    int terminate(const FileHolder& holder, std::chrono::milliseconds grace) override;

private:
    // A hold of the process with this id and start time; nullptr when the id is no longer that
    // process.
    std::shared_ptr<const HeldProcess> hold(int pid, unsigned long long startTime, const std::string& path) const;
    // Whether the id still names the process that started at that time (any when 0) and, when a
    // path is given, that process still holds the file.
    bool stillTheHolder(int pid, unsigned long long startTime, const std::string& path) const;

    std::string procRoot_;
};

} // namespace Qor::Platform
