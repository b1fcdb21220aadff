#include "ProcProcessTable.h"

#include "Seam.h"

#include "Files.h"

#include <Qor/Platform/PlatformError.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Qor::Platform {

namespace {

std::string baseName(const std::string& path)
{
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool allDigits(const char* s)
{
    if (!*s)
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// Full path of the executable behind the process; empty when it cannot be read (another
// user's process) or the process has none.
std::string executablePath(const std::string& dir)
{
    char target[4096];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    std::string path(target, static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.erase(path.size() - deleted.size());
    return path;
}

// Programs such as browsers and servers overwrite their command line with a title ("nginx:
// master process /usr/sbin/nginx -c ..."); the base name of such a text is no program name.
bool isRewrittenTitle(const std::string& argv0)
{
    if (argv0.find(' ') == std::string::npos)
        return false;
    struct stat st;
    return argv0[0] != '/' || ::stat(argv0.c_str(), &st) != 0;
}

// The zero-separated texts of a /proc file such as cmdline or environ.
std::vector<std::string> zeroSeparated(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The real id of a "Uid:" or "Gid:" line of /proc/<pid>/status; -1 when missing.
int realIdOf(const std::string& status, const std::string& field)
{
    const std::size_t at = status.find("\n" + field);
    if (at == std::string::npos)
        return -1;
    return std::atoi(status.c_str() + at + 1 + field.size());
}

} // namespace

ProcProcessTable::ProcProcessTable(std::string procRoot) : procRoot_(std::move(procRoot)) {}

bool ProcProcessTable::read(int pid, ProcessEntry& entry) const
{
    const std::string dir = procRoot_ + "/" + std::to_string(pid);
    std::string stat;
    if (!Files::readWhole(dir + "/stat", stat) || stat.empty())
        return false;
    // "pid (comm) state ppid ...": comm may itself hold blanks and parentheses, so the fields
    // after it are found from the last ')'.
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    entry.pid = pid;
    entry.parentPid = 0;
    const std::string rest = stat.substr(close + 1); // " S ppid ..."
    std::size_t pos = rest.find_first_not_of(' ');
    if (pos != std::string::npos) {
        pos = rest.find(' ', pos); // after the state
        if (pos != std::string::npos)
            entry.parentPid = std::atoi(rest.c_str() + pos + 1);
    }
    // The start time is the 22nd field, the 20th after the name.
    entry.startTime = 0;
    std::istringstream fields(rest);
    std::string field;
    for (int n = 3; n <= 22 && fields >> field; ++n)
        if (n == 22)
            entry.startTime = std::strtoull(field.c_str(), nullptr, 10);

    std::string cmdline;
    entry.name.clear();
    if (Files::readWhole(dir + "/cmdline", cmdline) && !cmdline.empty()) {
        const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        entry.name = isRewrittenTitle(argv0) ? baseName(executablePath(dir)) : baseName(argv0);
    }
    // Kernel threads and zombies have no command line, and another user's rewritten title
    // hides its executable: the kernel name is all there is.
    if (entry.name.empty())
        entry.name = stat.substr(open + 1, close - open - 1);
    entry.executable = executablePath(dir);
    return true;
}

ProcessEntry ProcProcessTable::find(int pid) const
{
    ProcessEntry entry;
    if (pid <= 0 || !read(pid, entry))
        return {};
    return entry;
}

std::optional<ProcessLaunch> ProcProcessTable::launchOf(int pid) const
{
    if (pid <= 0)
        return std::nullopt;
    const std::string dir = procRoot_ + "/" + std::to_string(pid);
    ProcessLaunch launch;
    launch.executable = executablePath(dir);
    std::string cmdline, environ, status;
    if (launch.executable.empty() || !Files::readWhole(dir + "/cmdline", cmdline) || cmdline.empty() ||
        !Files::readWhole(dir + "/environ", environ) || !Files::readWhole(dir + "/status", status))
        return std::nullopt;
    launch.arguments = zeroSeparated(cmdline);
    launch.arguments.erase(launch.arguments.begin());
    launch.environment = zeroSeparated(environ);
    char cwd[4096];
    const ssize_t n = ::readlink((dir + "/cwd").c_str(), cwd, sizeof cwd - 1);
    launch.workingFolder = n > 0 ? std::string(cwd, static_cast<std::size_t>(n)) : "/";
    launch.uid = realIdOf(status, "Uid:");
    launch.gid = realIdOf(status, "Gid:");
    if (launch.uid < 0 || launch.gid < 0)
        return std::nullopt;
    return launch;
}

std::string ProcProcessTable::currentName() const
{
    const int self = currentPid();
    // The seams' guard, which a fork waits for, held for the copy only: the entry is read
    // outside it. A child made by fork is a process of its own: it reads its own entry.
    {
        std::lock_guard<std::mutex> trava(seamMutex());
        if (nomeDoPid_ == self)
            return nome_;
    }
    ProcessEntry entry;
    if (!read(self, entry))
        throw PlatformError::fromErrno("cannot read " + procRoot_ + "/" + std::to_string(self), errno);
    std::lock_guard<std::mutex> trava(seamMutex());
    nome_ = entry.name;
    nomeDoPid_ = self;
    return nome_;
}

std::vector<ProcessEntry> ProcProcessTable::snapshot() const
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(procRoot_.c_str()), closedir);
    if (!dir)
        throw PlatformError::fromErrno("cannot list " + procRoot_, errno);
    std::vector<ProcessEntry> out;
    while (const dirent* d = readdir(dir.get())) {
        if (!allDigits(d->d_name))
            continue;
        ProcessEntry entry;
        if (read(std::atoi(d->d_name), entry))
            out.push_back(std::move(entry));
    }
    return out;
}

} // namespace Qor::Platform
