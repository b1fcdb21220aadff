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
#include <iterator>
#include <memory>
#include <sstream>
#include <sys/stat.h>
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

bool hasEnded(const std::string& procRoot, int pid)
{
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    // A child that ended stays a zombie until its parent reaps it: ended all the same.
    std::string text;
    if (!Files::readWhole(procRoot + "/" + std::to_string(pid) + "/stat", text))
        return true;
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

// Waits until the process has ended or the time has passed; true when it has ended.
bool waitForEnd(const std::string& procRoot, int pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (hasEnded(procRoot, pid))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

ProcFileHolders::ProcFileHolders(std::string procRoot) : procRoot_(std::move(procRoot)) {}

std::vector<FileHolder> ProcFileHolders::holders(const std::string& path) const
{
    struct stat target;
    if (::stat(path.c_str(), &target) != 0)
        return {};
    const uid_t self = ::geteuid();
    const int ownPid = static_cast<int>(::getpid());
    std::vector<FileHolder> out;
    for (const ProcessEntry& entry : ProcProcessTable(procRoot_).snapshot()) {
        if (entry.pid == ownPid)
            continue;
        const std::string dir = procRoot_ + "/" + std::to_string(entry.pid);
        struct stat owner;
        if (::stat(dir.c_str(), &owner) != 0 || (self != 0 && owner.st_uid != self))
            continue;
        if (holdsByDescriptor(dir, target) || holdsByMapping(dir, target))
            out.push_back(FileHolder{entry.pid, entry.name, static_cast<int>(owner.st_uid), entry.startTime});
    }
    std::sort(out.begin(), out.end(), [](const FileHolder& a, const FileHolder& b) { return a.pid < b.pid; });
    return out;
}

int ProcFileHolders::terminate(int pid, std::chrono::milliseconds grace)
{
    if (pid <= 0 || pid == static_cast<int>(::getpid()))
        return EPERM;
    if (::kill(pid, SIGTERM) != 0)
        return errno == ESRCH ? 0 : errno;
    if (waitForEnd(procRoot_, pid, grace))
        return 0;
    if (::kill(pid, SIGKILL) != 0)
        return errno == ESRCH ? 0 : errno;
    // SIGKILL cannot be caught; only a process stuck in the kernel outlasts this.
    return waitForEnd(procRoot_, pid, std::chrono::seconds(5)) ? 0 : ETIMEDOUT;
}

} // namespace Qor::Platform
