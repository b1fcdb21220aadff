#include "ProcessNamedLock.h"

#include "Files.h"

#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/PlatformError.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <random>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The order of the waiters: the queue's folders, the places and marks in them, and the counter
// that numbers the places.

namespace Qor::Platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long one reading of the queue judges (and removes) the dead's marks and places at most,
// the caller's deadline aside: a folder that the dead of years filled costs no call more than
// this, and the next reading judges some more.
constexpr auto kJudging = std::chrono::milliseconds(50);

// How many marks a newcomer leaves unjudged, the live ones among them.
constexpr nlink_t kMarksLeft = 32;

Clock::time_point judgingUntil(Clock::time_point deadline)
{
    return std::min(deadline, Clock::now() + kJudging);
}

int openFolderAt(int at, const char* name)
{
    return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::vector<std::string> namesIn(int folder)
{
    std::vector<std::string> names;
    if (::lseek(folder, 0, SEEK_SET) != 0)
        return names;
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (n <= 0)
            return names;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
            at += entry->d_reclen;
        }
        // A read that left room for more is not the end: a signal to the thread cuts one short.
        // The end is the read that finds nothing.
    }
}

std::string hex(std::uint64_t value)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// A waiter's place: its arrival, then its process's mark, so that names sort in arrival order.
std::string placeOf(std::uint64_t arrival, const std::string& id)
{
    return hex(arrival) + "-" + id;
}

bool isPlace(const std::string& name)
{
    return name.size() == 33 && name[16] == '-';
}

// The order's counter, a name in the idle folder.
constexpr std::string_view kTicket = "t-";

bool isTicket(const std::string& name)
{
    return name.size() == 18 && name.compare(0, kTicket.size(), kTicket) == 0;
}

} // namespace

bool ProcessNamedLock::alive(int folder, const std::string& name)
{
    const int fd = openFolderAt(folder, name.c_str());
    if (fd < 0)
        return errno != ENOENT;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (!held) {
        ::unlinkat(fd, kWakeName, 0);
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    }
    ::close(fd);
    return held;
}

int ProcessNamedLock::placeThere(const OfProcess& own, const std::string& place)
{
    struct stat st {};
    if (::fstatat(own.waitingFd, place.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return S_ISDIR(st.st_mode) ? 1 : -1;
    return errno == ENOENT ? 0 : -1;
}

std::vector<std::string> ProcessNamedLock::waitingNames(OfProcess& own)
{
    std::vector<std::string> names = namesIn(own.waitingFd);
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& name) { return !isPlace(name); }),
                names.end());
    std::sort(names.begin(), names.end());
    if (!names.empty()) {
        const std::uint64_t last = std::strtoull(names.back().substr(0, 16).c_str(), nullptr, 16);
        std::uint64_t seen = own.seenTicket.load();
        while (last > seen && !own.seenTicket.compare_exchange_weak(seen, last)) {
        }
    }
    return names;
}

bool ProcessNamedLock::placeIsFirst(OfProcess& own)
{
    if (own.place.empty() || own.waitingFd < 0)
        return false;
    // Its own place alone there: the folder's link count tells, on most file systems.
    struct stat st {};
    if (::fstat(own.waitingFd, &st) == 0 && st.st_nlink == 3U)
        return true;
    std::lock_guard<std::mutex> reading(own.readMutex);
    const std::vector<std::string> names = waitingNames(own);
    return !names.empty() && names.front() == own.place;
}

std::string ProcessNamedLock::onlyPlaceIfNext(OfProcess& own, nlink_t links)
{
    if (links != 3U || !own.place.empty() || own.knockFd < 0 || own.seenTicket.load() > own.ticket)
        return {};
    const std::uint64_t next = own.ticket + 1;
    const std::string place = placeOf(next, own.knockId);
    struct stat st {};
    if (::fstatat(own.waitingFd, place.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return {};
    std::uint64_t seen = own.seenTicket.load();
    while (next > seen && !own.seenTicket.compare_exchange_weak(seen, next)) {
    }
    return place;
}

// A name that each arrival renames one up, which one of them alone can do: every process of the
// user reads it alike, whatever its clocks.
std::uint64_t ProcessNamedLock::takeTicket(OfProcess& own)
{
    if (own.idleFd < 0)
        return 0;
    // Those who came since this process last took one were seen waiting, as a rule.
    own.ticket = std::max(own.ticket, own.seenTicket.load());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string from = std::string(kTicket) + hex(own.ticket);
        const std::string to = std::string(kTicket) + hex(own.ticket + 1);
        if (::renameat(own.idleFd, from.c_str(), own.idleFd, to.c_str()) == 0)
            return ++own.ticket;
        if (errno != ENOENT)
            return 0;
        // Another came in between: the counter as it is now (the highest, should two be there).
        bool found = false;
        for (const std::string& name : namesIn(own.idleFd))
            if (isTicket(name)) {
                const std::uint64_t value = std::strtoull(name.c_str() + kTicket.size(), nullptr, 16);
                own.ticket = found ? std::max(own.ticket, value) : value;
                found = true;
            }
        if (!found) {
            own.ticket = 0;
            if (::mknodat(own.idleFd, (std::string(kTicket) + hex(0)).c_str(), S_IFREG | 0600, 0) != 0 && errno != EEXIST)
                return 0;
        }
    }
    return 0;
}

// Called inside a fork's section until the mark is kept where a child closes it.
int ProcessNamedLock::makeMark(int idle, std::string& id)
{
    std::random_device random;
    for (int attempt = 0; attempt < 3; ++attempt) {
        id = hex((static_cast<std::uint64_t>(random()) << 32) ^ random());
        if (::mkdirat(idle, id.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        const int fd = openFolderAt(idle, id.c_str());
        // Another process's clean-up may have taken it for a dead one's in between.
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
    }
    return -1;
}

void ProcessNamedLock::forgetQueue(OfProcess& own)
{
    // Its place, where it is still there to be removed (a folder whose file system was mounted over).
    if (own.markFd >= 0) {
        ::unlinkat(own.markFd, kWakeName, 0);
        ::unlinkat(own.place.empty() ? own.idleFd : own.waitingFd, own.place.empty() ? own.id.c_str() : own.place.c_str(),
                   AT_REMOVEDIR);
    }
    for (int* fd : {&own.markFd, &own.wakeFd, &own.aheadFd, &own.knockFd, &own.waitingFd, &own.idleFd})
        closeFd(*fd);
    own.aheadPlace.clear();
    own.knockId.clear();
    own.wokePlace.clear();
    own.place.clear();
    own.passed.clear();
    own.ticket = 0;
    own.seenTicket = 0;
    own.opened = false;
}

bool ProcessNamedLock::queueMadeAnew(const OfProcess& own) const
{
    if (own.waitingFd < 0)
        return false;
    struct stat named {};
    if (::stat((queuePath_ + "/waiting").c_str(), &named) == 0)
        return named.st_dev != own.waitingDev || named.st_ino != own.waitingIno;
    // None there yet, in a folder that is (made anew, or another file system mounted there): the
    // queue is made as the process joins it. While the folder is missing, a wait goes on where it
    // is.
    if (errno != ENOENT)
        return false;
    struct stat folder {};
    const std::string parent = Files::parentOf(path_);
    return ::stat(parent.empty() ? "." : parent.c_str(), &folder) == 0;
}

bool ProcessNamedLock::queueToJoin(const OfProcess& own) const
{
    if (own.waitingFd >= 0)
        return own.markFd < 0 && queueMadeAnew(own);
    struct stat named {};
    return ::stat((queuePath_ + "/waiting").c_str(), &named) == 0;
}

nlink_t ProcessNamedLock::open(OfProcess& own, Clock::time_point deadline) const
{
    if (own.opened) {
        struct stat named {};
        if (own.waitingFd < 0 || !own.queue.empty() || own.held)
            return 0;
        if (::stat((queuePath_ + "/waiting").c_str(), &named) == 0 && own.waitingDev == named.st_dev
            && own.waitingIno == named.st_ino)
            return named.st_nlink;
        // Made anew, or gone with its folder (judged below, and refused while it is missing): the
        // process's mark went with the old folder.
        forgetQueue(own);
    }
    const std::string folder = Files::parentOf(path_);
    try {
        Files::usersOwnFolder(folder.empty() ? "." : folder);
    } catch (const PlatformError& e) {
        // A folder missing on the way keeps its code: it may be on its way back.
        throw PlatformError(e.code() == ENOENT ? ENOENT : EACCES,
                            "cannot lock " + path_ + " where another user may put files first: " + e.what());
    }
    // Where the queue cannot be made (a full folder, one not yet the user's to write), waits go
    // without order, and the next wait tries again.
    ::mkdir(queuePath_.c_str(), 0700);
    const int queue = ::open(queuePath_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (queue < 0)
        return 0;
    for (const char* name : {"waiting", "idle"})
        ::mkdirat(queue, name, 0700);
    own.waitingFd = openFolderAt(queue, "waiting");
    own.idleFd = openFolderAt(queue, "idle");
    ::close(queue);
    struct stat waiting {};
    if (own.waitingFd < 0 || own.idleFd < 0 || ::fstat(own.waitingFd, &waiting) != 0) {
        closeFd(own.waitingFd);
        closeFd(own.idleFd);
        return 0;
    }
    own.opened = true;
    own.waitingDev = waiting.st_dev;
    own.waitingIno = waiting.st_ino;
    // The marks of processes gone (hosts that end without letting the lock go leave theirs), once
    // there are many: a few cost nothing but their folders, where judging every mark, the live
    // ones too, would cost each newcomer. The folder's link count tells how many, on most file
    // systems; where it does not, they are judged every time.
    struct stat idle {};
    if (::fstat(own.idleFd, &idle) != 0 || idle.st_nlink < 2U || idle.st_nlink - 2U >= kMarksLeft) {
        const std::vector<std::string> marks = namesIn(own.idleFd);
        const auto until = judgingUntil(deadline);
        for (const std::string& name : marks)
            if (name.size() == 16 && Clock::now() < until)
                alive(own.idleFd, name);
    }
    const ForkHandlers::Section section;
    own.markFd = makeMark(own.idleFd, own.id);
    return 0;
}

bool ProcessNamedLock::noneWaiting(OfProcess& own, Clock::time_point judgeUntil, nlink_t links) const
{
    return own.waitingFd < 0 || ahead(own, std::string(), judgeUntil, false, links).count == 0;
}

ProcessNamedLock::Ahead ProcessNamedLock::ahead(OfProcess& own, const std::string& place,
                                                Clock::time_point judgeUntil, bool pass, nlink_t links) const
{
    Ahead seen;
    if (own.waitingFd < 0)
        return seen;
    // None there but its own place: the folder's link count tells, on most file systems.
    struct stat st {};
    st.st_nlink = links;
    if ((links != 0 || ::fstat(own.waitingFd, &st) == 0) && st.st_nlink == (own.place.empty() ? 2U : 3U))
        return seen;
    // A newcomer that judges nobody and passed nobody: another's place there is enough (a count
    // above two is a true one).
    if (place.empty() && judgeUntil == Clock::time_point::min() && own.passed.empty() && st.st_nlink > 2U)
        return Ahead{1, {}, {}};
    std::lock_guard<std::mutex> reading(own.readMutex);
    std::vector<std::string> names = waitingNames(own);
    // The slice starts once the folder is read: a long one left no time to judge otherwise.
    if (judgeUntil != Clock::time_point::min())
        judgeUntil = judgingUntil(judgeUntil);
    // The places ahead, each with whether this process passed it.
    std::vector<std::pair<std::string, bool>> before;
    {
        for (auto p = own.passed.begin(); p != own.passed.end();)
            p = std::binary_search(names.begin(), names.end(), *p) ? std::next(p) : own.passed.erase(p);
        bool passing = pass;
        for (std::string& name : names)
            if (place.empty() || name < place) {
                bool passed = own.passed.count(name) != 0;
                // Only the first not passed yet is passed: one behind it may itself be waiting out
                // its hand-off, and passing that one too would leave it never served.
                if (passing && !passed) {
                    own.passed.insert(name);
                    passing = false;
                    passed = true;
                }
                before.emplace_back(std::move(name), passed);
            }
    }
    // Those passed are not waited for; but while one not passed is ahead, they count in its
    // hand-off, as that one may be waiting out its own hand-off for them.
    seen.count = static_cast<int>(before.size());
    if (!before.empty())
        seen.next = before.back().first;
    for (const auto& [name, passed] : before) {
        if (passed)
            continue;
        // Past the deadline, the caller's answer is read, not judged.
        if (Clock::now() >= judgeUntil || alive(own.waitingFd, name)) {
            seen.turn = name;
            return seen;
        }
        --seen.count;
    }
    return Ahead{};
}

void ProcessNamedLock::movePlace(OfProcess& own, std::uint64_t ticket) const
{
    const std::string place = ticket != 0 ? placeOf(ticket, own.id) : std::string();
    if (own.markFd < 0 || place == own.place)
        return;
    const auto at = [&](const std::string& p) { return p.empty() ? own.idleFd : own.waitingFd; };
    const auto name = [&](const std::string& p) { return p.empty() ? own.id : p; };
    if (::renameat(at(own.place), name(own.place).c_str(), at(place), name(place).c_str()) == 0) {
        own.place = place;
        return;
    }
    // The mark was taken for a dead process's: a new one, at the place asked.
    closeFd(own.markFd);
    closeFd(own.wakeFd);
    own.place.clear();
    const ForkHandlers::Section section;
    own.markFd = makeMark(own.idleFd, own.id);
    if (own.markFd >= 0 && !place.empty()
        && ::renameat(own.idleFd, own.id.c_str(), own.waitingFd, place.c_str()) == 0)
        own.place = place;
}

} // namespace Qor::Platform
