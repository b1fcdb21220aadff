#include <Qor/Platform/OpenFolder.h>

#include "Files.h"

#include "Fd.h"

#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Qor::Platform {

namespace {

const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A step of a walk needs only the right to pass through the folder.
const int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The mount a descriptor lies on: its mount id where the kernel tells it, and its device.
struct Mount {
    unsigned long long id = 0;
    bool hasId = false;
    unsigned long long device = 0;
    bool root = false;
};

Mount mountOf(int fd, const char* name)
{
    struct statx st;
    if (::statx(fd, name, AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH), STATX_BASIC_STATS | STATX_MNT_ID, &st) != 0)
        throw PlatformError::fromErrno("cannot read the mount of a folder", errno);
    Mount m;
    m.hasId = (st.stx_mask & STATX_MNT_ID) != 0;
    m.id = st.stx_mnt_id;
    m.device = (static_cast<unsigned long long>(st.stx_dev_major) << 32) | st.stx_dev_minor;
    m.root = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    return m;
}

// Opens the folder at `rest` (names joined by '/', none of them "." or "..") below the folder
// without following a link at any component, in one step; -1 with errno ENOSYS where the
// kernel (or a filter in front of it) does not offer that.
int openBelow(int fd, const std::string& rest)
{
#ifdef SYS_openat2
    struct open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long opened = ::syscall(SYS_openat2, fd, rest.c_str(), &how, sizeof how);
    if (opened >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG))
        return static_cast<int>(opened);
#endif
    errno = ENOSYS;
    return -1;
}

void checkName(const std::string& name, const std::string& path)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw PlatformError(EINVAL, "not a name inside a folder: " + path);
}

bool differ(const Mount& a, const Mount& b)
{
    return a.device != b.device || (a.hasId && b.hasId && a.id != b.id);
}

// Links followed on one walk at most, as the kernel bounds a lookup.
const int kMostLinks = 40;

// Who may have put the entry there besides root and this program's own user.
const long long kRootAlone = -1;
const long long kAnyone = -2;

// Where the open folder is now, for the reports.
std::string whereIs(int fd)
{
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?");
}

// The user who may replace the link `name` of the open folder: its owner, or in a shared sticky
// folder the link's owner as well; kAnyone when any user may, kRootAlone when nobody but root
// (and this program's user) may.
long long linkChanger(int folder, const std::string& name)
{
    struct stat dir;
    struct stat link;
    if (::fstat(folder, &dir) != 0 || ::fstatat(folder, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0)
        throw PlatformError::fromErrno("cannot examine " + Locations::join(whereIs(folder), name), errno);
    std::vector<uid_t> users = {dir.st_uid};
    if (dir.st_mode & (S_IWGRP | S_IWOTH)) {
        if (!(dir.st_mode & S_ISVTX))
            return kAnyone;
        users.push_back(link.st_uid);
    }
    long long changer = kRootAlone;
    for (const uid_t uid : users) {
        if (uid == 0 || uid == ::geteuid() || static_cast<long long>(uid) == changer)
            continue;
        if (changer != kRootAlone)
            return kAnyone;
        changer = uid;
    }
    return changer;
}

std::string linkTarget(int folder, const std::string& name)
{
    char target[4096];
    const ssize_t n = ::readlinkat(folder, name.c_str(), target, sizeof target);
    if (n < 0)
        throw PlatformError::fromErrno("cannot read the link " + Locations::join(whereIs(folder), name), errno);
    if (static_cast<std::size_t>(n) >= sizeof target)
        throw PlatformError(ENAMETOOLONG, "link too long: " + Locations::join(whereIs(folder), name));
    return std::string(target, static_cast<std::size_t>(n));
}

// How far a walk has come: the links it followed, and the last link it followed that a user
// other than root may change, with that user. Past such a link the walk stands where that user
// chose: a ".." from there (in a link met later) may lead only into that user's own folders.
struct Walked {
    int links = 0;
    long long changer = kRootAlone;
    std::string link;
    // A judged walk: its judge, the link whose text it is following (and where that leads), and
    // whether it stopped at a missing name.
    WayJudge* judge = nullptr;
    std::string inLink;
    std::string inLinkLeadsTo;
    bool stopped = false;
};

EntryStatus::Type typeFrom(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR: return EntryStatus::Type::Folder;
    case S_IFLNK: return EntryStatus::Type::Link;
    case S_IFREG: return EntryStatus::Type::File;
    case S_IFIFO: return EntryStatus::Type::Fifo;
    case S_IFSOCK: return EntryStatus::Type::Socket;
    case S_IFCHR: return EntryStatus::Type::CharDevice;
    case S_IFBLK: return EntryStatus::Type::BlockDevice;
    default: return EntryStatus::Type::Other;
    }
}

// The entry `name` of the open folder (the folder itself for an empty name), never through a link.
EntryStatus statusAt(int fd, const std::string& name, const std::string& path)
{
    struct statx st;
    if (::statx(fd, name.c_str(), AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0),
                STATX_BASIC_STATS | STATX_MNT_ID, &st) != 0)
        throw PlatformError::fromErrno("cannot examine " + path, errno);
    EntryStatus out;
    out.type = typeFrom(st.stx_mode);
    out.owner = st.stx_uid;
    out.group = st.stx_gid;
    out.mode = st.stx_mode & 07777u;
    out.links = st.stx_nlink;
    out.size = st.stx_size;
    // The identity as stat gives it, as identity() does.
    out.identity = FileIdentity{static_cast<unsigned long long>(makedev(st.stx_dev_major, st.stx_dev_minor)),
                                st.stx_ino};
    if (!name.empty()) {
        const Mount self = mountOf(fd, "");
        Mount entry;
        entry.hasId = (st.stx_mask & STATX_MNT_ID) != 0;
        entry.id = st.stx_mnt_id;
        entry.device = (static_cast<unsigned long long>(st.stx_dev_major) << 32) | st.stx_dev_minor;
        out.otherMount = differ(self, entry);
    }
    return out;
}

// The path the walk shows for a name in the folder it shows as `at`.
std::string shownBelow(const std::string& at, const std::string& name)
{
    return at == "/" ? "/" + name : at + "/" + name;
}

// A step of a judged walk at `path`, with where the walk stands in the links it follows.
WayStep stepOf(WayStep::What what, const std::string& path, const Walked& walked)
{
    WayStep step;
    step.what = what;
    step.path = path;
    step.inLink = walked.inLink;
    step.inLinkLeadsTo = walked.inLinkLeadsTo;
    step.afterLink = walked.links > 0;
    return step;
}

// Shows the folder the walk holds to its judge.
void judgeFolder(int fd, const std::string& at, const Walked& walked)
{
    WayStep step = stepOf(WayStep::What::Folder, at, walked);
    step.status = statusAt(fd, "", at);
    step.acl = Files::aclOf(fd, at);
    walked.judge->judge(step);
}

// Whether the folder lies on /proc, whose links name what the reading process has.
bool onProc(int fd)
{
    struct statfs fs;
    return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Reaches the folder that `path` names from the folder `from` ("/" for an absolute path), one
// component at a time; a link is followed by the rule of OpenFolder::open, on what each step
// opened. The descriptor (a path descriptor) is the caller's.
// A judged walk shows the judge each step, named from `shown` (the name it shows for `from`).
int walk(int from, const std::string& path, Walked& walked, const std::string& shown = std::string())
{
    const bool absolute = !path.empty() && path[0] == '/';
    Fd fd(absolute ? ::open("/", kStepFlags) : ::openat(from, ".", kStepFlags));
    if (fd.get() < 0)
        throw PlatformError::fromErrno("cannot open " + path, errno);
    std::string at = absolute ? "/" : shown;
    if (walked.judge && absolute)
        judgeFolder(fd.get(), at, walked);
    for (const std::string& name : Locations::components(path)) {
        const int next = ::openat(fd.get(), name.c_str(), kStepFlags);
        if (next >= 0) {
            fd.reset(next);
            at = shownBelow(at, name);
            if (walked.judge)
                judgeFolder(fd.get(), at, walked);
            if (name == ".." && walked.changer != kRootAlone) {
                struct stat reached;
                if (::fstat(fd.get(), &reached) != 0)
                    throw PlatformError::fromErrno("cannot examine where " + walked.link + " leads", errno);
                if (static_cast<long long>(reached.st_uid) != walked.changer)
                    throw LinkNotFollowed(walked.link);
            }
            continue;
        }
        const int err = errno;
        struct stat st;
        if (walked.judge && err == ENOENT) {
            walked.judge->judge(stepOf(WayStep::What::Missing, shownBelow(at, name), walked));
            walked.stopped = true;
            break;
        }
        if ((err != ELOOP && err != ENOTDIR) || ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode)) {
            if (walked.judge && err == ENOTDIR) {
                WayStep step = stepOf(WayStep::What::NotFolder, shownBelow(at, name), walked);
                step.status = statusAt(fd.get(), name, step.path);
                walked.judge->judge(step);
            }
            throw PlatformError::fromErrno("cannot open " + Locations::join(whereIs(fd.get()), name), err);
        }
        const std::string link = Locations::join(whereIs(fd.get()), name);
        const std::string text = linkTarget(fd.get(), name);
        const std::string shownLink = shownBelow(at, name);
        const std::string leadsTo = !text.empty() && text[0] == '/' ? text : at + "/" + text;
        if (walked.judge) {
            WayStep step = stepOf(WayStep::What::Link, shownLink, walked);
            step.status = statusAt(fd.get(), name, shownLink);
            step.leadsTo = leadsTo;
            step.readerDependent = onProc(fd.get());
            walked.judge->judge(step);
        }
        if (++walked.links > kMostLinks)
            throw PlatformError(ELOOP, "too many links on the way to " + path);
        const long long changer = linkChanger(fd.get(), name);
        // Root's link goes on from where the walk stands; a user's link is judged by where it
        // lands, whichever way its own text takes there.
        Walked inner = walked;
        if (changer != kRootAlone)
            inner.changer = kRootAlone;
        inner.inLink = shownLink;
        inner.inLinkLeadsTo = leadsTo;
        Fd target(walk(fd.get(), text, inner, at));
        walked.links = inner.links;
        walked.stopped = inner.stopped;
        if (changer != kRootAlone) {
            struct stat reached;
            if (::fstat(target.get(), &reached) != 0)
                throw PlatformError::fromErrno("cannot examine where " + link + " leads", errno);
            if (changer == kAnyone || static_cast<long long>(reached.st_uid) != changer)
                throw LinkNotFollowed(link);
            walked.changer = changer;
            walked.link = link;
        } else {
            walked.changer = inner.changer;
            walked.link = inner.link;
        }
        fd.reset(target.get());
        target.release();
        // What comes after the link is named from where it led.
        at = text.empty() || text[0] != '/' ? at + "/" + text : text;
        if (walked.stopped)
            break;
    }
    const int out = fd.get();
    fd.release();
    return out;
}

std::optional<FileIdentity> identityAt(int fd, const std::string& name, int flags)
{
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, flags | (name.empty() ? AT_EMPTY_PATH : 0)) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

OpenFolder::Kind kindFrom(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return OpenFolder::Kind::Link;
    if (S_ISDIR(st.st_mode))
        return OpenFolder::Kind::Folder;
    if (S_ISREG(st.st_mode))
        return OpenFolder::Kind::File;
    return OpenFolder::Kind::Other;
}

} // namespace

WayJudge::~WayJudge() = default;

LinkNotFollowed::LinkNotFollowed(const std::string& link)
    : PlatformError(EACCES, "a link that another user may change leads to a folder that user does not own: " + link),
      link_(link)
{
}

LinkNotFollowed::~LinkNotFollowed() = default;

OpenFolder::OpenFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_))
{
    other.fd_ = -1;
}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

OpenFolder::~OpenFolder()
{
    if (fd_ >= 0)
        ::close(fd_);
}

OpenFolder OpenFolder::open(const std::string& pathGiven, const std::string& trustedGiven)
{
    const std::string path = withoutTrailingSlashes(pathGiven);
    if (path.empty() || path[0] != '/')
        throw PlatformError(EINVAL, "not an absolute path: " + pathGiven);
    std::string trusted = withoutTrailingSlashes(trustedGiven);
    const bool prefix = !trusted.empty() && trusted[0] == '/' &&
                        (path == trusted || trusted == "/" || path.compare(0, trusted.size() + 1, trusted + "/") == 0);
    if (!prefix) {
        const std::size_t slash = path.find_last_of('/');
        trusted = slash == 0 ? "/" : path.substr(0, slash);
    }
    // A ".." goes up from wherever the walk got to, which a link on the way may have chosen.
    for (const std::string& name : Locations::components(path))
        if (name == "..")
            throw PlatformError(EINVAL, "a path that goes up: " + pathGiven);
    Walked walked;
    const Fd reached(walk(AT_FDCWD, trusted, walked));
    const int opened = ::openat(reached.get(), ".", kFolderFlags);
    if (opened < 0)
        throw PlatformError::fromErrno("cannot open " + trusted, errno);
    OpenFolder folder(opened, trusted);
    const std::vector<std::string> names = Locations::components(path.substr(trusted.size()));
    if (!names.empty()) {
        std::string rest;
        for (const std::string& name : names)
            rest += (rest.empty() ? "" : "/") + name;
        const int below = openBelow(folder.fd_, rest);
        if (below >= 0)
            return OpenFolder(below, path);
        if (errno != ENOSYS)
            throw PlatformError::fromErrno("cannot open " + path, errno);
        // One component at a time, each refused when it is a link.
        for (const std::string& name : names)
            folder = folder.child(name);
    }
    folder.path_ = path;
    return folder;
}

OpenFolder OpenFolder::walkJudged(const std::string& path, WayJudge& judge)
{
    if (path.empty() || path[0] != '/')
        throw PlatformError(EINVAL, "not an absolute path: " + path);
    Walked walked;
    walked.judge = &judge;
    const Fd reached(walk(AT_FDCWD, path, walked));
    const int opened = ::openat(reached.get(), ".", kFolderFlags);
    if (opened < 0)
        throw PlatformError::fromErrno("cannot open the folder reached on the way to " + path, errno);
    OpenFolder folder(opened, path);
    folder.path_ = folder.realPath();
    return folder;
}

OpenFolder OpenFolder::again() const
{
    const int fd = ::openat(fd_, ".", kFolderFlags);
    if (fd < 0)
        throw PlatformError::fromErrno("cannot open " + path_, errno);
    return OpenFolder(fd, path_);
}

std::string OpenFolder::realPath() const
{
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd_)).c_str(), target, sizeof target - 1);
    if (n <= 0 || target[0] != '/')
        return path_;
    return std::string(target, static_cast<std::size_t>(n));
}

std::optional<FileIdentity> OpenFolder::identityOf(const std::string& path, bool follow)
{
    return identityAt(AT_FDCWD, path, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

OpenFolder::Kind OpenFolder::kindOf(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return Kind::Missing;
    return kindFrom(st);
}

OpenFolder::Kind OpenFolder::kind(const std::string& name) const
{
    struct stat st;
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Kind::Missing;
        throw PlatformError::fromErrno("cannot read " + Locations::join(path_, name), errno);
    }
    return kindFrom(st);
}

std::optional<FileIdentity> OpenFolder::identity(const std::string& name) const
{
    return identityAt(fd_, name, AT_SYMLINK_NOFOLLOW);
}

EntryStatus OpenFolder::status(const std::string& name) const
{
    const std::string path = Locations::join(path_, name);
    if (!name.empty())
        checkName(name, path);
    return statusAt(fd_, name, path);
}

void OpenFolder::setOwner(unsigned owner, unsigned group)
{
    if (::fchown(fd_, owner, group) != 0)
        throw PlatformError::fromErrno("cannot give " + path_ + " to " + std::to_string(owner), errno);
}

void OpenFolder::setMode(unsigned mode)
{
    if (::fchmod(fd_, mode & 07777u) != 0)
        throw PlatformError::fromErrno("cannot set the mode of " + path_, errno);
}

namespace {

// The entry of that name held for its ACLs: a plain file opened for reading, whose descriptor
// reaches its attributes itself (without /proc); anything else by a path descriptor.
int aclEntry(int folder, const std::string& name, const std::string& path)
{
    Fd entry(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0)
        throw PlatformError::fromErrno("cannot examine " + path, errno);
    struct stat st;
    if (::fstat(entry.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        Fd readable(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat again;
        if (readable.get() >= 0 && ::fstat(readable.get(), &again) == 0 && again.st_dev == st.st_dev &&
            again.st_ino == st.st_ino) {
            const int opened = readable.get();
            readable.release();
            return opened;
        }
    }
    const int opened = entry.get();
    entry.release();
    return opened;
}

} // namespace

void OpenFolder::removeAcl(const std::string& name)
{
    const std::string path = Locations::join(path_, name);
    if (name.empty()) {
        Files::removeAclOf(fd_, path);
        return;
    }
    checkName(name, path);
    const Fd entry(aclEntry(fd_, name, path));
    Files::removeAclOf(entry.get(), path);
}

std::vector<FolderEntry> OpenFolder::list() const
{
    // The listing reads through a descriptor of its own, at the start of the folder.
    const int copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        throw PlatformError::fromErrno("cannot list " + path_, errno);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
    if (!dir) {
        const int err = errno;
        ::close(copy);
        throw PlatformError::fromErrno("cannot list " + path_, err);
    }
    return Files::readEntries(dir.get(), path_);
}

OpenFolder OpenFolder::child(const std::string& name) const
{
    const std::string path = Locations::join(path_, name);
    checkName(name, path);
    const int fd = ::openat(fd_, name.c_str(), kFolderFlags);
    if (fd < 0)
        throw PlatformError::fromErrno("cannot open " + path, errno);
    return OpenFolder(fd, path);
}

bool OpenFolder::otherMount(const OpenFolder& other) const
{
    return differ(mountOf(fd_, ""), mountOf(other.fd_, ""));
}

bool OpenFolder::mountRoot() const
{
    const Mount self = mountOf(fd_, "");
    if (self.root)
        return true;
    // Kernels that do not flag mount roots: the folder's parent lies on another mount.
    return differ(self, mountOf(fd_, ".."));
}

namespace {

// The folder itself for an empty name, else the entry of that name (a link as the link).
struct stat examined(int fd, const std::string& folder, const std::string& name)
{
    struct stat st;
    const int r = name.empty() ? ::fstat(fd, &st) : ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (r != 0)
        throw PlatformError::fromErrno("cannot examine " + Locations::join(folder, name), errno);
    return st;
}

bool otherUser(uid_t uid)
{
    return uid != 0 && uid != ::geteuid();
}

} // namespace

bool OpenFolder::writableByOthers(const std::string& name) const
{
    const struct stat st = examined(fd_, path_, name);
    return otherUser(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool OpenFolder::ownedByOthers(const std::string& name) const
{
    return otherUser(examined(fd_, path_, name).st_uid);
}

bool OpenFolder::openToOthers(const std::string& name) const
{
    return writableByOthers(name) || aclNamesOthers(name);
}

Acl OpenFolder::acl(const std::string& name) const
{
    const std::string path = Locations::join(path_, name);
    if (name.empty())
        return Files::aclOf(fd_, path);
    checkName(name, path);
    const Fd entry(aclEntry(fd_, name, path));
    return Files::aclOf(entry.get(), path);
}

bool OpenFolder::aclNamesOthers(const std::string& name) const
{
    return acl(name).namedOther(static_cast<unsigned>(::geteuid())) != nullptr;
}

std::string OpenFolder::readFile(const std::string& name, std::size_t limit) const
{
    return Files::readPlainFile(fd_, name, Locations::join(path_, name), limit);
}

std::string OpenFolder::linkText(const std::string& name) const
{
    checkName(name, Locations::join(path_, name));
    return linkTarget(fd_, name);
}

void OpenFolder::removeEntry(const std::string& name)
{
    if (::unlinkat(fd_, name.c_str(), 0) != 0)
        throw PlatformError::fromErrno("cannot delete " + Locations::join(path_, name), errno);
}

void OpenFolder::removeFolder(const std::string& name)
{
    if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) != 0)
        throw PlatformError::fromErrno("cannot remove " + Locations::join(path_, name), errno);
}

void OpenFolder::renameEntry(const std::string& name, const OpenFolder& to, const std::string& toName) const
{
    const std::string source = Locations::join(path_, name);
    const std::string destination = Locations::join(to.path_, toName);
    checkName(name, source);
    checkName(toName, destination);
    if (::renameat(fd_, name.c_str(), to.fd_, toName.c_str()) != 0)
        throw PlatformError::fromErrno("cannot rename " + source + " to " + destination, errno);
}

void OpenFolder::copyEntry(const std::string& name, const OpenFolder& to, const std::string& toName) const
{
    const std::string source = Locations::join(path_, name);
    const std::string destination = Locations::join(to.path_, toName);
    checkName(name, source);
    checkName(toName, destination);
    struct stat st;
    Fd in(Files::openPlainFileAt(fd_, name, source, st));
    Files::replaceWithCopy(in.get(), st, Files::Copying::Move, to.fd_, toName, destination);
}

void OpenFolder::placeEntry(const std::string& name, const OpenFolder& to, const std::string& toName) const
{
    const std::string source = Locations::join(path_, name);
    const std::string destination = Locations::join(to.path_, toName);
    checkName(name, source);
    checkName(toName, destination);
    if (kind(name) == Kind::Link) {
        Files::replaceWithLink(linkText(name), to.fd_, toName, destination);
        return;
    }
    struct stat st;
    Fd in(Files::openPlainFileAt(fd_, name, source, st));
    Files::replaceWithCopy(in.get(), st, Files::Copying::Fresh, to.fd_, toName, destination);
}

bool OpenFolder::openForWriting(const std::string& name) const
{
    const std::string path = Locations::join(path_, name);
    checkName(name, path);
    struct stat st;
    const Fd file(Files::openPlainFileAt(fd_, name, path, st));
    return Files::openForWriting(file.get(), path);
}

void OpenFolder::flush() const
{
    if (::fsync(fd_) != 0)
        throw PlatformError::fromErrno("cannot flush " + path_, errno);
}

void OpenFolder::flushEntry(const std::string& name) const
{
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw PlatformError::fromErrno("cannot open " + path_ + "/" + name, errno);
    const int flushed = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (flushed != 0)
        throw PlatformError::fromErrno("cannot flush " + path_ + "/" + name, error);
}

} // namespace Qor::Platform
