#include "Files.h"

#include "Fd.h"

#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/PlatformError.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace Qor::Platform::Files {

namespace {

// Whether an owner read from the file system stands for a user outside this process's user
// namespace: the kernel shows every id the namespace does not map as the overflow id, root's
// among them (in `unshare -U`, a rootless container or a sandbox that maps only the user, "/"
// and every folder of the system read so). No id inside tells root from another user there;
// the namespace's maker chose which of the host's folders it reaches, and the way to the
// user's runtime folder goes through root's. Such a step is judged as root's would be: by its
// mode and ACL, so that one all may write stays refused. In the first namespace the overflow id
// is a user of its own (nobody), as any other.
bool outsideTheNamespace(unsigned owner)
{
    std::string text;
    unsigned long overflow = 65534;
    if (readWhole("/proc/sys/kernel/overflowuid", text) && !text.empty())
        overflow = std::strtoul(text.c_str(), nullptr, 10);
    if (owner != overflow || !readWhole("/proc/self/uid_map", text))
        return false;
    // "inside outside count" a line: an id the namespace maps is that user's.
    std::istringstream lines(text);
    unsigned long long inside = 0, outside = 0, count = 0;
    while (lines >> inside >> outside >> count)
        if (owner >= inside && owner - inside < count)
            return false;
    return true;
}

OpenFolder judgedFolder(const std::string& folder)
{
    struct Judge : WayJudge {
        void judge(const WayStep& step) override
        {
            const unsigned self = static_cast<unsigned>(::geteuid());
            const bool owned = step.status.owner == 0 || step.status.owner == self ||
                               (step.what != WayStep::What::Missing && outsideTheNamespace(step.status.owner));
            // A folder its group or all may write is theirs to change unless it is sticky (each
            // keeps to its own entries there, which the next step judges).
            const bool shared = (step.status.mode & 022) != 0 && (step.status.mode & 01000) == 0;
            // A step missing tells so by its code: a caller may wait for its return.
            if (step.what == WayStep::What::Missing)
                throw PlatformError(ENOENT, "not a folder of this user's alone: " + step.path);
            if (step.what == WayStep::What::NotFolder || !owned
                || (step.what == WayStep::What::Folder && (shared || step.acl.namedOther(self) != nullptr)))
                throw PlatformError(EACCES, "not a folder of this user's alone: " + step.path);
        }
    } judge;
    OpenFolder reached = OpenFolder::walkJudged(folder, judge);
    // Where another could have put the names first: the folder itself is root's or this user's
    // (an owner outside the namespace may be anyone).
    if (reached.writableByOthers() || reached.aclNamesOthers())
        throw PlatformError(EACCES, "not a folder of this user's alone: " + folder);
    return reached;
}

// Folders judged the user's alone, each held open for the process's life (never destroyed: a
// thread may lock while the process ends). While one is held, no other folder can have its
// identity (its inode stays taken, and its file system's device with it, even once unmounted),
// so a path that still leads to it is not walked and judged again; a folder made anew at the
// path (the login's runtime folder, removed at the last logout) has another identity and is.
struct Judged {
    std::string path;
    OpenFolder folder;
};
std::deque<Judged>& g_judged = *new std::deque<Judged>;

void takeJudged();
void releaseJudged();

// Taken around a fork, so that a child (which may lock as a process of its own) never finds it
// held by a thread it lacks.
std::mutex& judgedMutex()
{
    static std::mutex* const guard = [] {
        auto* m = new std::mutex;
        ForkHandlers::add(&takeJudged, &releaseJudged, &releaseJudged);
        ForkHandlers::addGuard(*m);
        return m;
    }();
    return *guard;
}

void takeJudged()
{
    judgedMutex().lock();
}

void releaseJudged()
{
    judgedMutex().unlock();
}
// More only where the environment names many runtime folders in turn.
const std::size_t kMostJudged = 8;

std::optional<OpenFolder> judgedBefore(const std::string& folder)
{
    struct stat now;
    if (::stat(folder.c_str(), &now) != 0 || !S_ISDIR(now.st_mode))
        return std::nullopt;
    // Its owner or mode changed since (its owner's doing, or root's): judged again.
    const uid_t self = ::geteuid();
    if ((now.st_uid != 0 && now.st_uid != self) || (now.st_mode & 022) != 0)
        return std::nullopt;
    const FileIdentity identity{static_cast<unsigned long long>(now.st_dev),
                                static_cast<unsigned long long>(now.st_ino)};
    std::lock_guard<std::mutex> lock(judgedMutex());
    for (const Judged& judged : g_judged)
        if (judged.path == folder && judged.folder.identity() == identity)
            return judged.folder.again();
    return std::nullopt;
}

} // namespace

OpenFolder usersOwnFolder(const std::string& folder)
{
    if (std::optional<OpenFolder> known = judgedBefore(folder))
        return std::move(*known);
    OpenFolder reached = judgedFolder(folder);
    OpenFolder kept = reached.again();
    std::lock_guard<std::mutex> lock(judgedMutex());
    for (auto it = g_judged.begin(); it != g_judged.end();)
        it = it->path == folder ? g_judged.erase(it) : std::next(it);
    if (g_judged.size() == kMostJudged)
        g_judged.pop_front();
    g_judged.push_back(Judged{folder, std::move(kept)});
    return reached;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

const char* const kAclAccess = "system.posix_acl_access";
const char* const kAclDefault = "system.posix_acl_default";

// What holds ACLs of the object the descriptor stands for: how its attributes are reached (a path
// descriptor reads and changes none itself: a folder's is opened again for reading, the very same
// folder; otherwise its /proc name leads to the very same object), and which ACLs it may have
// (a link none, a folder a default one too).
struct AclHolder {
    int fd = -1;
    Fd reopened;
    bool pathDescriptor = false;
    std::string viaProc;
    bool hasAcls = false;
    bool folder = false;

    AclHolder(int descriptor, const std::string& path) : fd(descriptor)
    {
        struct stat st;
        if (::fstat(fd, &st) != 0)
            throw PlatformError::fromErrno("cannot examine " + path, errno);
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0)
            throw PlatformError::fromErrno("cannot examine " + path, errno);
        pathDescriptor = (flags & O_PATH) != 0;
        hasAcls = !S_ISLNK(st.st_mode);
        folder = S_ISDIR(st.st_mode);
        if (pathDescriptor && folder)
            reopened.reset(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (reopened.get() >= 0) {
            fd = reopened.get();
            pathDescriptor = false;
        } else if (pathDescriptor && hasAcls) {
            viaProc = "/proc/self/fd/" + std::to_string(fd);
            struct stat there;
            if (::stat(viaProc.c_str(), &there) != 0 || there.st_dev != st.st_dev || there.st_ino != st.st_ino)
                throw PlatformError(ENOENT, "cannot read the ACL of " + path + ": /proc, through which it is read by "
                                            "its descriptor, is not mounted");
        }
    }

    ssize_t get(const char* attribute, void* value, std::size_t size) const
    {
        return pathDescriptor ? ::getxattr(viaProc.c_str(), attribute, value, size)
                              : ::fgetxattr(fd, attribute, value, size);
    }

    int remove(const char* attribute) const
    {
        return pathDescriptor ? ::removexattr(viaProc.c_str(), attribute) : ::fremovexattr(fd, attribute);
    }
};

// One of the two ACL attributes; empty when there is none.
std::vector<AclEntry> aclAttribute(const AclHolder& holder, const char* attribute, const std::string& path)
{
    std::string value(256, '\0');
    for (int tries = 0; tries < 8; ++tries) {
        const ssize_t n = holder.get(attribute, value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<std::size_t>(n));
            try {
                return Acl::parse(value);
            } catch (const PlatformError& e) {
                throw PlatformError(EINVAL, "cannot read the ACL of " + path + ": " + e.what());
            }
        }
        if (errno == ENODATA || errno == ENOTSUP)
            return {};
        if (errno != ERANGE)
            throw PlatformError::fromErrno("cannot read the ACL of " + path, errno);
        // It grew meanwhile: ask its size again.
        const ssize_t size = holder.get(attribute, nullptr, 0);
        if (size < 0)
            throw PlatformError::fromErrno("cannot read the ACL of " + path, errno);
        value.assign(static_cast<std::size_t>(size) + 64, '\0');
    }
    throw PlatformError(EAGAIN, "the ACL of " + path + " keeps changing");
}

} // namespace

Acl aclOf(int fd, const std::string& path)
{
    const AclHolder holder(fd, path);
    Acl acl;
    if (!holder.hasAcls)
        return acl;
    acl.access = aclAttribute(holder, kAclAccess, path);
    if (holder.folder)
        acl.defaults = aclAttribute(holder, kAclDefault, path);
    return acl;
}

void removeAclOf(int fd, const std::string& path)
{
    const AclHolder holder(fd, path);
    if (!holder.hasAcls)
        return;
    for (const char* attribute : {kAclAccess, kAclDefault}) {
        if (attribute == kAclDefault && !holder.folder)
            continue;
        if (holder.remove(attribute) != 0 && errno != ENODATA && errno != ENOTSUP)
            throw PlatformError::fromErrno("cannot remove the ACL of " + path, errno);
    }
}

std::string parentOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

void makeDirectories(const std::string& path, mode_t mode)
{
    if (path.empty() || path == "/")
        return;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            throw PlatformError(ENOTDIR, path + " is not a folder");
        return;
    }
    makeDirectories(parentOf(path), mode);
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        throw PlatformError::fromErrno("cannot create " + path, errno);
}

bool readWhole(const std::string& path, std::string& out)
{
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return false;
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return !in.bad();
    } catch (const std::exception&) {
        out.clear();
        return false;
    }
}

namespace {

int openPlainFile(int folder, const std::string& name, const std::string& path, struct stat& st, bool follow)
{
    Fd fd(::openat(folder, name.c_str(), O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        throw PlatformError::fromErrno("cannot open " + path, errno);
    if (::fstat(fd.get(), &st) != 0)
        throw PlatformError::fromErrno("cannot read " + path, errno);
    if (!S_ISREG(st.st_mode))
        throw PlatformError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path + " is no plain file");
    const int opened = fd.get();
    fd.release();
    return opened;
}

} // namespace

int openPlainFileAt(int folder, const std::string& name, const std::string& path, struct stat& st)
{
    return openPlainFile(folder, name, path, st, false);
}

std::string readPlainFile(int folder, const std::string& name, const std::string& path, std::size_t limit, bool follow)
{
    struct stat st;
    Fd fd(openPlainFile(folder, name, path, st, follow));
    std::string text;
    char buffer[65536];
    while (const std::size_t n = readSome(fd.get(), buffer, sizeof buffer, path)) {
        if (n > limit - text.size())
            throw PlatformError(EFBIG, path + " holds more than " + std::to_string(limit) + " bytes");
        text.append(buffer, n);
    }
    return text;
}

std::size_t readSome(int fd, char* buffer, std::size_t size, const std::string& what)
{
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            throw PlatformError::fromErrno("cannot read " + what, errno);
    }
}

void copyAll(int from, int to, const std::string& destination)
{
    char buffer[65536];
    while (const std::size_t n = readSome(from, buffer, sizeof buffer, "the copy's source for " + destination))
        if (const int err = writeFully(to, buffer, n))
            throw PlatformError::fromErrno("cannot write " + destination, err);
}

namespace {

// The name a copy over `name` is written under: within NAME_MAX whatever the name's length, the
// same for every copy over that name (so a later copy finds what one that was killed left), and
// hidden and ending in '~', a form no installed file has.
std::string temporaryFor(const std::string& name)
{
    std::uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char c : name) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(".keyhub-copia-") + hex + "~";
}

// Removes a temporary that a copy left when it ended unfinished: no one holds its lock. One that
// is being written (its lock held) is EBUSY.
void removeLeftover(int folder, const std::string& temporary, const std::string& destination)
{
    Fd old(::openat(folder, temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (old.get() < 0 && errno == ENOENT)
        return;
    if (old.get() >= 0) {
        // A file system without locks cannot tell; copies over one name do not run side by side.
        if (::flock(old.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            throw PlatformError(EBUSY, "another copy is being written over " + destination);
        struct stat held, named;
        // Gone or replaced since it was opened: looked at again.
        if (::fstat(old.get(), &held) != 0 || ::fstatat(folder, temporary.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            held.st_dev != named.st_dev || held.st_ino != named.st_ino)
            return;
    }
    // What cannot be opened as a file (a link, a socket) is no copy in progress either.
    if (::unlinkat(folder, temporary.c_str(), 0) != 0 && errno != ENOENT)
        throw PlatformError::fromErrno("cannot remove the unfinished copy beside " + destination, errno);
}

// Creates the temporary, locked until the copy is renamed into place or removed.
int createTemporary(int folder, const std::string& temporary, const std::string& destination)
{
    for (int attempt = 0;; ++attempt) {
        Fd out(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() >= 0) {
            // Taken meanwhile by a copy that found the name before it was locked, and removes it.
            if (::flock(out.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
                throw PlatformError(EBUSY, "another copy is being written over " + destination);
            const int created = out.get();
            out.release();
            return created;
        }
        if (errno != EEXIST || attempt == 3)
            throw PlatformError::fromErrno("cannot write beside " + destination, errno);
        removeLeftover(folder, temporary, destination);
    }
}

// Gives the copy what it keeps of its source besides the bytes (see Copying): the owner and the
// times only for a move, the set-id bits only with the owner kept.
void keepOfTheSource(int out, const struct stat& st, Copying copying, const std::string& destination)
{
    mode_t dropped = S_ISUID | S_ISGID;
    if (copying == Copying::Move) {
        if (::fchown(out, st.st_uid, st.st_gid) == 0)
            dropped = 0;
        else if (errno != EPERM)
            throw PlatformError::fromErrno("cannot set the owner of " + destination, errno);
    } else if (copying == Copying::Fresh) {
        // What a default ACL of the folder gave it at its creation lets in whoever that names.
        removeAclOf(out, destination);
        // A set-id bit means the same on the fresh file only where it names the same user or group.
        struct stat made;
        if (::fstat(out, &made) != 0)
            throw PlatformError::fromErrno("cannot read " + destination, errno);
        dropped = (made.st_uid == st.st_uid ? 0 : S_ISUID) | (made.st_gid == st.st_gid ? 0 : S_ISGID);
    }
    if (::fchmod(out, st.st_mode & 07777 & ~dropped) != 0)
        throw PlatformError::fromErrno("cannot set the mode of " + destination, errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (copying != Copying::Copy && ::futimens(out, times) != 0)
        throw PlatformError::fromErrno("cannot set the times of " + destination, errno);
}

} // namespace

void removeUnfinishedCopy(int folder, const std::string& name, const std::string& destination)
{
    try {
        removeLeftover(folder, temporaryFor(name), destination);
    } catch (const PlatformError& e) {
        if (e.code() != EBUSY)
            throw;
    }
}

void replaceWithCopy(int in, const struct stat& st, Copying copying, int folder, const std::string& name,
                     const std::string& destination)
{
    const std::string temporary = temporaryFor(name);
    Fd out(createTemporary(folder, temporary, destination));
    // The lock lives in the open file, which this second descriptor keeps past the close that
    // reports the write, until the rename is done.
    Fd lock(::dup(out.get()));
    try {
        if (lock.get() < 0)
            throw PlatformError::fromErrno("cannot write " + destination, errno);
        copyAll(in, out.get(), destination);
        keepOfTheSource(out.get(), st, copying, destination);
        if (::fsync(out.get()) != 0)
            throw PlatformError::fromErrno("cannot write " + destination, errno);
        if (const int err = out.close())
            throw PlatformError::fromErrno("cannot write " + destination, err);
        if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
            throw PlatformError::fromErrno("cannot replace " + destination, errno);
    } catch (...) {
        ::unlinkat(folder, temporary.c_str(), 0);
        throw;
    }
    lock.close();
    // And the rename on the disk before the caller goes on (to delete the source of a move).
    if (::fsync(folder) != 0)
        throw PlatformError::fromErrno("cannot flush the folder of " + destination, errno);
}

void replaceWithLink(const std::string& text, int folder, const std::string& name, const std::string& destination)
{
    const std::string temporary = temporaryFor(name);
    for (int attempt = 0; ::symlinkat(text.c_str(), folder, temporary.c_str()) != 0; ++attempt) {
        if (errno != EEXIST || attempt == 3)
            throw PlatformError::fromErrno("cannot write beside " + destination, errno);
        removeLeftover(folder, temporary, destination);
    }
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        throw PlatformError::fromErrno("cannot replace " + destination, err);
    }
    if (::fsync(folder) != 0)
        throw PlatformError::fromErrno("cannot flush the folder of " + destination, errno);
}

bool openForWriting(int fd, const std::string& path)
{
    // A writer opening the file while the lease is held breaks it with a signal to this process:
    // one whose default is to be ignored, never the one that would end it.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0)
        throw PlatformError::fromErrno("cannot tell whether a process writes to " + path, errno);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        if (errno == EAGAIN)
            return true;
        throw PlatformError::fromErrno("cannot tell whether a process writes to " + path, errno);
    }
    // Only the answer was wanted: a lease held on would make a later writer wait for it.
    if (::fcntl(fd, F_SETLEASE, F_UNLCK) != 0)
        throw PlatformError::fromErrno("cannot let go of the lease on " + path, errno);
    return false;
}

std::vector<FolderEntry> readEntries(DIR* dir, const std::string& what)
{
    std::vector<FolderEntry> out;
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..")
            continue;
        FolderEntry entry;
        entry.name = name;
        struct stat st;
        entry.folder = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISDIR(st.st_mode);
        out.push_back(std::move(entry));
        errno = 0;
    }
    if (errno != 0)
        throw PlatformError::fromErrno("cannot list " + what, errno);
    return out;
}

} // namespace Qor::Platform::Files
