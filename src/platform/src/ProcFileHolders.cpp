#include "ProcFileHolders.h"

#include "Files.h"

#include "ProcProcessTable.h"

#include <Qor/Platform/PlatformError.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <iterator>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace Qor::Platform {

namespace {

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool holdsByDescriptor(const std::string& dir, const struct stat& target)
{
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir((dir + "/fd").c_str()), ::closedir);
    if (!fds)
        return false;
    while (const dirent* d = ::readdir(fds.get())) {
        if (d->d_name[0] == '.')
            continue;
        struct stat st;
        // stat follows the link to the open file itself.
        if (::fstatat(::dirfd(fds.get()), d->d_name, &st, 0) == 0 && sameFile(st, target))
            return true;
    }
    return false;
}

// A line of maps: "start-end perms offset major:minor inode path".
bool holdsByMapping(const std::string& dir, const struct stat& target)
{
    std::ifstream maps(dir + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device;
        unsigned long long inode = 0;
        if (!(fields >> range >> perms >> offset >> device >> inode) || inode == 0)
            continue;
        if (inode != static_cast<unsigned long long>(target.st_ino))
            continue;
        const std::size_t colon = device.find(':');
        if (colon == std::string::npos)
            continue;
        const unsigned long major = std::strtoul(device.substr(0, colon).c_str(), nullptr, 16);
        const unsigned long minor = std::strtoul(device.substr(colon + 1).c_str(), nullptr, 16);
        if (major == ::major(target.st_dev) && minor == ::minor(target.st_dev))
            return true;
    }
    return false;
}

bool holdsFile(const std::string& dir, const struct stat& target)
{
    return holdsByDescriptor(dir, target) || holdsByMapping(dir, target);
}

int openProcessDescriptor(int pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// 0 once sent (signal 0 only asks whether the process is there), else the errno value.
int signalThrough(int pidfd, int signal)
{
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 ? 0 : errno;
}

// A process descriptor becomes readable when its process ends (a zombie has ended too).
bool endsWithin(int pidfd, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{pidfd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

// Gone, or a zombie that its parent has not reaped yet: ended all the same.
bool hasEnded(const std::string& procRoot, int pid)
{
    std::string text;
    if (!Files::readWhole(procRoot + "/" + std::to_string(pid) + "/stat", text))
        return true;
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

} // namespace

ProcFileHolders::ProcFileHolders(std::string procRoot) : procRoot_(std::move(procRoot)) {}

bool ProcFileHolders::stillTheHolder(int pid, unsigned long long startTime, const std::string& path) const
{
    const ProcessEntry now = ProcProcessTable(procRoot_).find(pid);
    if (now.pid != pid || (startTime != 0 && now.startTime != startTime) || hasEnded(procRoot_, pid))
        return false;
    if (path.empty())
        return true;
    struct stat target;
    return ::stat(path.c_str(), &target) == 0 && holdsFile(procRoot_ + "/" + std::to_string(pid), target);
}

std::shared_ptr<const HeldProcess> ProcFileHolders::hold(int pid, unsigned long long startTime,
                                                         const std::string& path) const
{
    auto held = std::make_shared<HeldProcess>();
    held->path = path;
    const int pidfd = openProcessDescriptor(pid);
    if (pidfd < 0)
        // Gone; or no process descriptors here, and each signal then checks the process again.
        return errno == ESRCH ? nullptr : held;
    held->pidfd.reset(pidfd);
    // The descriptor names whichever process had the id when it was taken: the one found only
    // when the id shows the same start time and the descriptor's process is still there after
    // that look (while it is, the id cannot pass to another).
    if (!stillTheHolder(pid, startTime, std::string()))
        return nullptr;
    const int alive = signalThrough(pidfd, 0);
    return alive == 0 || alive == EPERM ? held : nullptr;
}

std::vector<FileHolder> ProcFileHolders::holders(const std::string& path) const
{
    struct stat target;
    if (::stat(path.c_str(), &target) != 0)
        return {};
    const uid_t self = ::geteuid();
    const int ownPid = static_cast<int>(::getpid());
    // A folder that does not show this very process (empty, another file system, the process
    // list of another pid namespace) cannot tell who holds the file, nor whom a signal reaches.
    char shown[32] = {};
    const ssize_t n = ::readlink((procRoot_ + "/self").c_str(), shown, sizeof shown - 1);
    if (n <= 0 || std::string(shown, static_cast<std::size_t>(n)) != std::to_string(ownPid))
        throw PlatformError(ESRCH, procRoot_ + " does not list the processes of this system");
    std::vector<FileHolder> out;
    for (const ProcessEntry& entry : ProcProcessTable(procRoot_).snapshot()) {
        if (entry.pid == ownPid)
            continue;
        const std::string dir = procRoot_ + "/" + std::to_string(entry.pid);
        struct stat owner;
        if (::stat(dir.c_str(), &owner) != 0 || (self != 0 && owner.st_uid != self))
            continue;
        if (!holdsFile(dir, target))
            continue;
        if (std::shared_ptr<const HeldProcess> held = hold(entry.pid, entry.startTime, path))
            out.push_back(FileHolder{entry.pid, entry.name, static_cast<int>(owner.st_uid), entry.startTime, held});
    }
    std::sort(out.begin(), out.end(), [](const FileHolder& a, const FileHolder& b) { return a.pid < b.pid; });
    return out;
}

int ProcFileHolders::terminate(const FileHolder& holder, std::chrono::milliseconds grace)
{
    const int pid = holder.pid;
    if (pid <= 0 || pid == static_cast<int>(::getpid()))
        return EPERM;
    std::shared_ptr<const HeldProcess> held = holder.held;
    if (!held && !(held = hold(pid, holder.startTime, std::string())))
        return 0;
    const int pidfd = held->pidfd.get();
    // 0 once sent; ESRCH when the process found has ended or let go of the file.
    const auto send = [&](int signal) {
        if (pidfd >= 0)
            return signalThrough(pidfd, signal);
        if (!stillTheHolder(pid, holder.startTime, held->path))
            return ESRCH;
        return ::kill(pid, signal) == 0 ? 0 : errno;
    };
    const auto ended = [&](std::chrono::milliseconds limit) {
        if (pidfd >= 0)
            return endsWithin(pidfd, limit);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (stillTheHolder(pid, holder.startTime, std::string())) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    };
    int sent = send(SIGTERM);
    if (sent != 0)
        return sent == ESRCH ? 0 : sent;
    if (ended(grace))
        return 0;
    sent = send(SIGKILL);
    if (sent != 0)
        return sent == ESRCH ? 0 : sent;
    // SIGKILL cannot be caught; only a process stuck in the kernel outlasts this.
    return ended(std::chrono::seconds(5)) ? 0 : ETIMEDOUT;
}

} // namespace Qor::Platform
