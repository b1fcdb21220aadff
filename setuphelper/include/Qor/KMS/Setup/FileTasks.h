#pragma once

#include <Qor/Platform/FileHolders.h>
#include <Qor/Platform/OpenFolder.h>

#include <chrono>
#include <functional>
#include <list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Qor::KMS::Setup {

// The processes that hold a file could not be listed: the command cannot go on safely.
class HolderListingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How long the file operations insist on a file that is in use.
struct Limits {
    // Tries of one operation, the first one included.
    int attempts = 10;
    // The wait before a new try when nothing that holds the file could be found.
    std::chrono::milliseconds pause{2500};
};

// Moving, replacing and deleting installation files that running programs may hold. On this
// system deleting and renaming succeed on a file in use, and a replaced file is renamed over
// the old one, so that a program that has it mapped keeps its own copy; only a busy mount or
// a running program's file written into (EBUSY, ETXTBSY) calls for ending its holders. A file
// given up on is reported on standard error and counted: the command then ends with its own
// exit code rather than as a success.
class FileTasks {
public:
    explicit FileTasks(Limits limits = Limits());

    // Deletes the file; true when it is gone. A file that is not there is no failure. Its folder
    // is walked to as OpenFolder::open walks (a link another user may change followed only into
    // that user's folder), checked as it is held (ProtectedPaths::reasonFor) and the name
    // removed from it, never looked up again; a refused path or link is refused with
    // std::runtime_error.
    bool deleteFileWithRetry(const std::string& path);
    // Deletes the entry of the open folder (a link as a link); `path` names it in reports.
    bool deleteEntryWithRetry(Platform::OpenFolder& folder, const std::string& name, const std::string& path);
    // Moves the file over the destination: a fresh copy of this program's own user
    // (OpenFolder::placeEntry: a link as a new link with its text), flushed to the disk with its
    // folder, and then the deletion of the source, which is kept whenever the copy did not
    // complete; nothing opened on the source reaches what is put in place. A folder is not moved,
    // nor anything but a plain file or a link. True when the destination holds the file. Both
    // paths pass the same refusal as a removal of each (ProtectedPaths::reasonFor on the folders
    // held), the source is reached from the root without following a link at any component and
    // passes the source rule of moveFolderFiles, and the destination's folder is reached as a
    // removal's is: std::runtime_error with the reason otherwise.
    bool moveFileWithRetry(const std::string& source, const std::string& destination);
    // The names of the folder's plain files (links included, folders left out), in listing
    // order; empty when it cannot be listed.
    static std::list<std::string> listFolderFiles(const std::string& folder);
    // Moves each plain file of the source folder into the destination folder, then removes the
    // source folder when it is empty. Subfolders stay where they are. Refused with
    // std::runtime_error, before anything moves: a destination that is no absolute path or does
    // not exist, a source or destination that fails the removal's refusal
    // (ProtectedPaths::refusal; the destination also where its links lead), a source reached
    // through a link at any component, and a destination reached through a link the walk does
    // not follow; and a source folder that a user other than root (and this program's user) may
    // change (OpenFolder::openToOthers), or that holds a file such a user may change, a file a
    // process holds open for writing, or a link such a user owns: whoever else may write there
    // would choose what lands in the destination; and a link that names anything but an entry of
    // the folder it lands in (where it leads, a user may put a name once it is in place). A
    // refusal says what the run had moved before it.
    void moveFolderFiles(const std::string& source, const std::string& destination);
    // The same for each pair of a source folder and its destination, in order; every pair is
    // checked before any file moves, so a refusal of one moves nothing of the others. With
    // `closedDestinations` a destination that a user other than root may change is refused too.
    void moveFolderFiles(const std::vector<std::pair<std::string, std::string>>& folders,
                         bool closedDestinations = false);

    // After a failed operation on the path: true to give up, false to try again. Only a
    // holder's doing (EBUSY, ETXTBSY) is tried again, within the bound of tries.
    bool handleFileError(int code, const std::string& path, int attempt);
    // Ends the known programs that hold the file, of the user this program acts for, and
    // starts them again; asks about the other holders. False when the user chose to leave the
    // file. Throws HolderListingError when the holders cannot be listed. A holder that must not
    // be ended (see protectedHolder) never is; the others are ended only when the listing taken
    // after the answer shows the same process (same start time) still holding the file, and
    // through the hold that listing took of it, so that no signal reaches a process that took
    // the id of one that ended meanwhile.
    bool endFileHolders(const std::string& path);
    // Why the holder must never be ended; empty when it may be: process 1, this program and
    // each process it was started from, and, when running as root, a process of a system
    // account (any user id outside Locations::regularUid: root, services, nobody).
    std::string protectedHolder(const Platform::FileHolder& holder) const;
    // Ends the known programs among the holders that belong to the acting user, each started
    // again from its own executable as its own user when it is one that comes back; how many
    // were ended.
    int handleSpecialHolders(const std::vector<Platform::FileHolder>& holders);
    // Ends one holder; true when it has ended. One that could not be ended is shown in an alert.
    static bool terminateHolder(const Platform::FileHolder& holder);

    // Reports a file given up on: the line goes to standard error and the give-up is counted.
    void giveUp(const std::string& line);
    int givenUp() const { return givenUp_; }

private:
    // Moves the entry of one open folder into the other (see moveFileWithRetry); `notMoved`
    // makes the line reported when it gives up.
    bool moveEntry(Platform::OpenFolder& from, const std::string& name, const Platform::OpenFolder& to,
                   const std::string& toName, const std::function<std::string(const std::string&)>& notMoved);
    // The end of a move's refusal: what this run moved before it, or that nothing was.
    std::string movedSoFar() const;
    // Runs the operation until it succeeds or the error handler gives up; true on success.
    bool retry(const std::function<void()>& operation, const std::string& path,
               const std::function<std::string(const std::string&)>& failureLine, bool missingIsDone);

    // The holders of the path that may be ended and are still the processes listed before.
    std::vector<Platform::FileHolder> stillHolding(const std::string& path,
                                                   const std::vector<Platform::FileHolder>& listed) const;

    Limits limits_;
    int actingUid_;
    int givenUp_ = 0;
    // What the folder moves of this run moved, one line each.
    std::vector<std::string> moved_;
};

} // namespace Qor::KMS::Setup
