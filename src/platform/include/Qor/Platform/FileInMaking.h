#pragma once

#include <Qor/Export.h>

#include <string>
#include <vector>

namespace Qor::Platform {

// A file made beside its target under a name of its own (its maker's process and thread, say)
// before it takes the target's place. Its maker holds a lock on `<file>.lock` for as long as it
// makes it, which the kernel releases when the maker dies: whoever finds that lock free knows
// the maker gone, and removes what it left (the file, its SQLite journal, the unfinished copy
// over it, the lock file). Never judged by a process id, which another process may have by then.
class KEYHUB_API FileInMaking {
public:
    // Takes the lock of the file at `path`; throws PlatformError where it cannot be made.
    explicit FileInMaking(const std::string& path);
    // Removes the lock file, then lets the lock go.
    ~FileInMaking();
    FileInMaking(const FileInMaking&) = delete;
    FileInMaking& operator=(const FileInMaking&) = delete;

    // Removes in the folder what makers of files whose names start with `prefix` left when they
    // died; files whose maker lives stay. The paths of the files removed. Throws PlatformError
    // where the folder cannot be read or a remnant not removed.
    static std::vector<std::string> removeAbandoned(const std::string& folder, const std::string& prefix);

private:
    std::string lock_;
    int fd_;
};

} // namespace Qor::Platform
