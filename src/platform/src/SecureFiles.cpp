/*
 * Writes, reads, lists, removes and locks files by direct POSIX calls, and turns failures into
 * PlatformError. Both ways of writing first fill and flush a temporary file in the target's
 * folder, then give it the final name by rename or by link, and last flush the folder so that the
 * new name is durable too. A missing file or folder is an ordinary answer when reading, listing or
 * removing, not an error. Names are percent-encoded into single path components by a separate pair
 * of functions, which the file operations do not call themselves. Locks live on an open descriptor
 * and take no part in the writes: callers combine the two.
 */
#include "SecureFiles.h"

#include <Qor/Platform/PlatformError.h>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Qor::Platform::SecureFiles {

namespace {

// Works on the text alone: "a/b" gives "a", "/x" gives "/", and "x" gives ".". makeFolder's
// recursion ends because repeated calls shorten a path to "/" or ".".
std::string parentOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// write() may accept only part of the bytes, so the loop goes on from the count already written.
// An interrupted call wrote nothing and is repeated.
void writeAll(int fd, const std::string& bytes, const std::string& path)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw PlatformError::fromErrno("cannot write " + path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

// Writes a new temporary file beside the target and returns its path.
std::string writeTemporary(const std::string& path, const std::string& bytes, unsigned mode)
{
    // One generator per thread needs no lock. A forked child inherits its state, but the process
    // id in the name keeps the two processes' names apart.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const std::string folder = parentOf(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
        const std::string temp = folder + "/.tmp-" + std::to_string(::getpid()) + "-" + suffix;
        // O_EXCL makes the call fail rather than open an existing file or link, so the bytes go
        // only into a file made here. Being in the target's folder keeps the later rename or link
        // on one file system.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0) {
            // Only a taken name is worth another suffix; any other error would meet the next
            // attempt too.
            if (errno == EEXIST)
                continue;
            throw PlatformError::fromErrno("cannot create " + temp, errno);
        }
        try {
            // The umask may have narrowed the mode; a secret file must still not be wider.
            if (::fchmod(fd, mode) != 0)
                throw PlatformError::fromErrno("cannot set the mode of " + temp, errno);
            writeAll(fd, bytes, temp);
            // The content must reach the disk before the file gets its final name, or a crash
            // could leave that name on an empty or partial file.
            if (::fsync(fd) != 0)
                throw PlatformError::fromErrno("cannot flush " + temp, errno);
        } catch (...) {
            ::close(fd);
            ::unlink(temp.c_str());
            throw;
        }
        // This close stands outside the try block, so that a failing close is not followed by a
        // second one on the same descriptor. The error is saved first because unlink may overwrite
        // errno.
        if (::close(fd) != 0) {
            const int err = errno;
            ::unlink(temp.c_str());
            throw PlatformError::fromErrno("cannot write " + temp, err);
        }
        return temp;
    }
    throw PlatformError(EEXIST, "no free temporary name in " + folder);
}

// Flushing a folder makes a name changed in it survive a crash. Failures are not reported: the
// file already has its new name by then.
void syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Returns -1 for a character that is not a hex digit, which decodeName takes as "not an escape".
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

// Recurses upwards until it meets a folder that exists, then creates the missing ones on the way
// back down. An existing folder keeps its mode unless privateToOwner asks for it to be closed.
void makeFolder(const std::string& path, unsigned mode, bool privateToOwner)
{
    if (path.empty() || path == "/" || path == ".")
        return;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            throw PlatformError::fromErrno("cannot examine " + path, errno);
        // Folders above a private one get 0755 and no owner check; only the last folder is held to
        // the private rule.
        makeFolder(parentOf(path), privateToOwner ? 0755 : mode, false);
        // EEXIST means that another process made it in the meantime. The second stat then fills st
        // for the checks below, whoever created the folder.
        if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
            throw PlatformError::fromErrno("cannot create " + path, errno);
        if (::stat(path.c_str(), &st) != 0)
            throw PlatformError::fromErrno("cannot examine " + path, errno);
    }
    if (!S_ISDIR(st.st_mode))
        throw PlatformError(ENOTDIR, path + " is not a folder");
    if (privateToOwner) {
        if (st.st_uid != ::geteuid())
            throw PlatformError(EACCES, path + " belongs to another user");
        // Acts only when group or others have some access: 0750 & 0077 is 0050, so the mode
        // becomes 0700, while 0500 is left as it is.
        if ((st.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0)
            throw PlatformError::fromErrno("cannot close " + path + " to other users", errno);
    }
}

void writeAtomic(const std::string& path, const std::string& bytes, unsigned mode)
{
    const std::string temp = writeTemporary(path, bytes, mode);
    // rename swaps the name in one step: a reader that has the old file open keeps the old
    // content, and a symbolic link at path is itself replaced, not followed. The file gets the
    // mode given here, not that of the file it replaces.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw PlatformError::fromErrno("cannot replace " + path, err);
    }
    syncFolder(parentOf(path));
}

bool createExclusive(const std::string& path, const std::string& bytes, unsigned mode)
{
    const std::string temp = writeTemporary(path, bytes, mode);
    // link() fails when the target exists, which rename() would silently replace.
    const int rc = ::link(temp.c_str(), path.c_str());
    // Saved before unlink, which may change errno. After a successful link the file has two names,
    // so removing the temporary one leaves the content under path.
    const int err = errno;
    ::unlink(temp.c_str());
    if (rc != 0) {
        if (err == EEXIST)
            return false;
        throw PlatformError::fromErrno("cannot create " + path, err);
    }
    syncFolder(parentOf(path));
    return true;
}

std::optional<std::string> readIfExists(const std::string& path)
{
    // A symbolic link as the last component is an error here, not followed and not reported as
    // missing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw PlatformError::fromErrno("cannot open " + path, errno);
    }
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            throw PlatformError::fromErrno("cannot read " + path, err);
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool removeIfExists(const std::string& path)
{
    if (::unlink(path.c_str()) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    throw PlatformError::fromErrno("cannot remove " + path, errno);
}

// The order is whatever the file system returns, and names come as stored: encoded names are not
// decoded, and entries such as ".lock" are included.
std::vector<std::string> list(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        if (errno == ENOENT)
            return names;
        throw PlatformError::fromErrno("cannot list " + folder, errno);
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Works byte by byte, so a UTF-8 letter outside ASCII becomes several escapes. ".a b" gives
// "%2Ea%20b". The "%" sign is itself escaped as "%25", which lets decodeName restore the name
// exactly, apart from case folded by lowerCase.
std::string encodeName(const std::string& name, bool lowerCase)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (lowerCase && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '{' || c == '}' || (c == '.' && i > 0);
        if (plain) {
            out += c;
        } else {
            // Through unsigned char, as a plain char may be negative from 0x80 up and would then
            // index outside HEX.
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += HEX[b >> 4];
            out += HEX[b & 0xF];
        }
    }
    return out;
}

// "%2E" gives 2 * 16 + 14 = 46, the dot. A "%" without two hex digits after it stays as it is, so
// "100%" comes back unchanged.
std::string decodeName(const std::string& encoded)
{
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            const int hi = hexValue(encoded[i + 1]);
            const int lo = hexValue(encoded[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += encoded[i];
    }
    return out;
}

FileLock::FileLock(const std::string& path, bool wait)
{
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        throw PlatformError::fromErrno("cannot open " + path, errno);
    while (::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        // The destructor does not run for a constructor that throws, so the descriptor is closed
        // here. With wait off, a busy lock ends in a normal return with fd_ at -1, which held()
        // reports as false.
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        if (err == EWOULDBLOCK && !wait)
            return;
        throw PlatformError::fromErrno("cannot lock " + path, err);
    }
}

// Unlocks explicitly because a forked child may share the open file, and closing this descriptor
// alone would then leave the lock in place. The lock file itself stays on disk.
FileLock::~FileLock()
{
    if (fd_ < 0)
        return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

} // namespace Qor::Platform::SecureFiles
