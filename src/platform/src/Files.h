#pragma once

#include <Qor/Platform/Acl.h>
#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/OpenFolder.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace Qor::Platform::Files {

// Creates a folder and the missing folders above it; the ones it creates get the mode given.
// Throws PlatformError.
void makeDirectories(const std::string& path, mode_t mode);

// The folder, opened, when no user but root and this process's may change any folder or link on
// the way to it, nor the folder itself: files are then made and opened there by their names. A
// folder may come from the environment (the runtime folder), which a user who starts a program
// of root's may give it (su, sudo -E), or name one where others may put files first: nothing is
// made or trusted in a folder another user may change, nor in one a link of theirs leads to.
// Throws PlatformError (EACCES) naming the step where it is not.
OpenFolder usersOwnFolder(const std::string& folder);

bool exists(const std::string& path);

// The ACLs of what the descriptor (a path descriptor too) stands for, read from that very object;
// none for a link, or where its file system keeps no ACLs. `path` names it in the error. Throws
// PlatformError.
Acl aclOf(int fd, const std::string& path);

// Removes both ACLs of what the descriptor (a path descriptor too) stands for, through that very
// object; nothing for a link, or where none is. Throws PlatformError.
void removeAclOf(int fd, const std::string& path);

// The folder part of a path ("" when it has none).
std::string parentOf(const std::string& path);

// Reads a whole file; false when it cannot be opened or a read fails midway (a /proc entry of a
// process that ends meanwhile fails with ESRCH, which the stream library raises as an exception).
bool readWhole(const std::string& path, std::string& out);

// Opens the plain file `name` of the open folder for reading without following a link, and
// fills `st` with what it is; a folder or anything else but a plain file is refused. `path`
// names it in the error. The descriptor is the caller's. Throws PlatformError.
int openPlainFileAt(int folder, const std::string& name, const std::string& path, struct stat& st);

// The whole content of a plain file, opened as openPlainFileAt opens it (without blocking, so a
// FIFO in its place is refused rather than waited on), or following a link at the name with
// `follow` (`folder` AT_FDCWD for a path); EFBIG once it holds more than `limit` bytes, so that
// a file that never ends (a link to /dev/zero is no plain file either) cannot fill the memory.
// Throws PlatformError.
std::string readPlainFile(int folder, const std::string& name, const std::string& path, std::size_t limit,
                          bool follow = false);

// Reads what the descriptor has next (0 at its end), going on after interruptions; `what`
// names what is read in the error. Throws PlatformError.
std::size_t readSome(int fd, char* buffer, std::size_t size, const std::string& what);

// Copies what is left to read from one descriptor to the other; `destination` names the copy in
// the error. Throws PlatformError.
void copyAll(int from, int to, const std::string& destination);

// What a copy keeps of its source besides the bytes: a copy its mode without the set-id bits, a
// move what a rename keeps (owner and group where this process may give them, the mode with
// the set-id bits only when both are kept, the access and modification times), a fresh file
// this process's own (its user and group, and no ACL beyond its mode bits, whatever its folder's
// default ACL gives a new file) with the mode and times, each set-id bit only where the source
// had that same user or group.
enum class Copying { Copy, Move, Fresh };

// Copies the open file `in` (`st` what it is) over `name` in the open folder: written to a
// temporary beside it, flushed, and renamed over it, the folder then flushed too; a failure
// leaves the old file whole and no partial file behind, and a power cut never leaves an empty or
// partial file under that name. The temporary's name fits in a folder whatever the name's
// length and is the same for every copy over the name: one that a killed copy left is removed
// by the next, and one still being written (by another process) makes this copy fail with
// EBUSY. `destination` names it in the error. Throws PlatformError.
void replaceWithCopy(int in, const struct stat& st, Copying copying, int folder, const std::string& name,
                     const std::string& destination);

// Removes the temporary a copy over `name` in the open folder left when it was killed; one that
// is still being written stays. `destination` names it in the error. Throws PlatformError.
void removeUnfinishedCopy(int folder, const std::string& name, const std::string& destination);

// Puts a link with the text over `name` in the open folder: made under the temporary name a copy
// over that name uses, and renamed over it. Throws PlatformError.
void replaceWithLink(const std::string& text, int folder, const std::string& name, const std::string& destination);

// Whether a process holds the open file (a plain file opened for reading) open for writing, or
// mapped for writing: the kernel grants a read lease on it only when none does. Throws
// PlatformError where no lease can be taken (a file system without leases, a file neither
// this process's user's nor open to a lease by it); `path` names it in the error.
bool openForWriting(int fd, const std::string& path);

// The entries of an open folder listing, without "." and ".."; a link is never a folder.
// `what` names the folder in the error. Throws PlatformError.
std::vector<FolderEntry> readEntries(DIR* dir, const std::string& what);

} // namespace Qor::Platform::Files
