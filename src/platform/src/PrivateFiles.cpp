/*
 * Keeps files and folders to their owner, asking for mode 0700 on folders and 0600 on files.
 * Creating a folder and copying a file go through SecureFiles; the other two functions open the
 * path themselves and examine the open descriptor, so the file checked is the very one changed or
 * read, even if the path is replaced meanwhile. Failed system calls surface as PlatformError built
 * from errno.
 */
#include <Qor/Platform/PrivateFiles.h>

#include "SecureFiles.h"

#include <Qor/Platform/PlatformError.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Qor::Platform::PrivateFiles {

namespace {

constexpr unsigned kPasta = 0700;
constexpr unsigned kArquivo = 0600;

// Closes the descriptor on every way out, throws included; a copy would close the same number
// twice.
class Descritor {
public:
    explicit Descritor(int fd) : fd_(fd) {}
    ~Descritor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descritor(const Descritor&) = delete;
    Descritor& operator=(const Descritor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

void makeFolder(const std::string& path)
{
    SecureFiles::makeFolder(path, kPasta, true);
}

void copy(const std::string& source, const std::string& destination)
{
    const std::optional<std::string> bytes = SecureFiles::readIfExists(source);
    if (!bytes)
        throw PlatformError(ENOENT, "cannot open " + source);
    SecureFiles::writeAtomic(destination, *bytes, kArquivo);
}

void secure(const std::string& path)
{
    // A missing file is created empty. O_NONBLOCK keeps the open from waiting on a FIFO that has
    // no writer; the type check below then rejects it.
    const Descritor fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kArquivo));
    if (fd.get() < 0)
        throw PlatformError::fromErrno("cannot open " + path, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        throw PlatformError::fromErrno("cannot examine " + path, errno);
    if (!S_ISREG(st.st_mode))
        throw PlatformError(EINVAL, path + " is not a regular file");
    // Bits are only taken away: 0644 becomes 0600, 0444 becomes 0400, and 0600 needs no fchmod.
    if ((st.st_mode & 0777 & ~kArquivo) != 0 && ::fchmod(fd.get(), st.st_mode & kArquivo) != 0)
        throw PlatformError::fromErrno("cannot close " + path + " to other users", errno);
}

// nullopt stands for a symbolic link or anything else that is not a regular file; a missing file
// throws instead.
std::optional<std::string> readRegular(const std::string& path)
{
    const Descritor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP)
            return std::nullopt;
        throw PlatformError::fromErrno("cannot open " + path, errno);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        throw PlatformError::fromErrno("cannot examine " + path, errno);
    if (!S_ISREG(st.st_mode))
        return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw PlatformError::fromErrno("cannot read " + path, errno);
        }
        if (n == 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace Qor::Platform::PrivateFiles
