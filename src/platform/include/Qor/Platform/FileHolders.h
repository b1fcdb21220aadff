#pragma once

#include <Qor/Export.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Qor::Platform {

// What a listing took hold of for one holder: the process itself (a process descriptor where
// the kernel has them), so that ending the holder never reaches a process that took its id later.
class HeldProcess;

// A process that has a file open or mapped: its id, the file name of its executable, the
// user it runs as (-1 when unknown), when it started (as ProcessEntry::startTime), and the hold
// the listing took of it (none in a record made otherwise).
struct FileHolder {
    int pid = 0;
    std::string name{};
    int uid = -1;
    unsigned long long startTime = 0;
    std::shared_ptr<const HeldProcess> held{};
};

// Which processes hold a file, and ending them: what a Windows installer asks the Restart
// Manager. Only processes of the same user are seen and ended, unless running as root; the
// calling process is never listed, so no caller can end its own host.
class KEYHUB_API FileHolders {
public:
    virtual ~FileHolders();

    // The processes that have the file open or mapped, in process-id order, each taken hold of
    // as it was found. None when the file does not exist. Throws PlatformError when the process
    // list cannot be read at all, or is not this process's own (it does not show this process:
    // an empty folder over /proc, the list of another pid namespace).
    virtual std::vector<FileHolder> holders(const std::string& path) const = 0;

    // Asks the holder to end, and kills it when it is still running after the grace period.
    // Every signal reaches the process that was found, never one that took its id since: it goes
    // through the listing's hold, or, where the kernel offers none, only once the process shows
    // the same start time and still holds the file. A record without a hold is taken hold of
    // now, and must show its start time when it has one. 0 when it has ended, was gone already
    // or is no longer the process found; EPERM when access is denied; another errno value when
    // it could not be ended.
    virtual int terminate(const FileHolder& holder, std::chrono::milliseconds grace) = 0;

    // Whether a file operation's failure code says that the file is in use or guarded, the
    // cases in which ending its holders may let the operation through.
    static bool meansInUse(int code);
    // Whether the failure code is one that only a holder of the file causes here: a running
    // program's file written into, a busy mount. Deleting and renaming never fail because a
    // file is open, and a refused permission is no holder's doing.
    static bool meansHeld(int code);
    // The code terminate() gives when access to the process is denied.
    static int accessDenied();

    // The process-wide service: the /proc reader unless a test replaced it.
    static std::shared_ptr<FileHolders> system();
    // Replaces the process-wide service (tests); nullptr restores the /proc reader.
    static void replace(std::shared_ptr<FileHolders> holders);
};

} // namespace Qor::Platform
