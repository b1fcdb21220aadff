#pragma once

#include <Qor/Platform/FileHolders.h>

namespace Qor::Platform {

// The holders of a file found in /proc: each process's open descriptors (/proc/<pid>/fd) and
// mapped files (/proc/<pid>/maps), compared by device and inode. Ending is SIGTERM, then
// SIGKILL when the grace period has passed.
class ProcFileHolders : public FileHolders {
public:
    explicit ProcFileHolders(std::string procRoot = "/proc");

    std::vector<FileHolder> holders(const std::string& path) const override;
    int terminate(int pid, std::chrono::milliseconds grace) override;

private:
    std::string procRoot_;
};

} // namespace Qor::Platform
