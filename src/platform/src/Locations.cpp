#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>

#include "Files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Qor::Platform {

namespace {

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string stripTrailingSlashes(std::string p)
{
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// The regular user ids when /etc/login.defs does not give a sound range.
const UidRange kDefaultUids{1000, 60000};

const char* const kLoginDefs = "/etc/login.defs";
// The file holds a few dozen settings; one far larger is not read to its end.
const std::size_t kLoginDefsLimit = 4 << 20;

// A number as login.defs writes it (decimal, octal with a leading 0, hexadecimal with 0x) that
// can be a user id other than root's; nothing for anything else (a sign, trailing text, too
// large).
std::optional<int> loginDefsNumber(const std::string& text)
{
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value == 0 || value > 0x7fffffffULL)
        return std::nullopt;
    return static_cast<int>(value);
}

} // namespace

UidRange Locations::regularUids(const std::string& loginDefs)
{
    // Each key's last line with a value counts, as for the programs that read the file; its value
    // is the rest of the line, blanks around it (and a pair of quotes) taken away.
    std::optional<std::string> first, last;
    std::istringstream lines(loginDefs);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key;
        if (!(words >> key) || (key != "UID_MIN" && key != "UID_MAX"))
            continue;
        std::string value;
        std::getline(words >> std::ws, value);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
            value.pop_back();
        // A key with nothing after it is no setting: shadow's readers skip the line and keep an
        // earlier value (a pair of quotes with nothing inside is a value, and an unreadable one).
        if (value.empty())
            continue;
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        (key == "UID_MIN" ? first : last) = value;
    }
    // Each key on its own, as useradd falls back for the one it cannot read.
    const UidRange range{first ? loginDefsNumber(*first).value_or(kDefaultUids.first) : kDefaultUids.first,
                         last ? loginDefsNumber(*last).value_or(kDefaultUids.last) : kDefaultUids.last};
    return range.first > range.last ? kDefaultUids : range;
}

std::vector<std::string> Locations::components(const std::string& path)
{
    std::vector<std::string> names;
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string name = path.substr(at, end - at);
        at = end + 1;
        if (!name.empty() && name != ".")
            names.push_back(std::move(name));
    }
    return names;
}

namespace {

// The length of the valid UTF-8 sequence at `at` (overlong forms, surrogates and code points past
// U+10FFFF are none); 0 when there is none.
std::size_t utf8Length(const std::string& text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned first = byte(at);
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xbf;
    if (first >= 0xc2 && first <= 0xdf) {
        length = 2;
    } else if (first >= 0xe0 && first <= 0xef) {
        length = 3;
        low = first == 0xe0 ? 0xa0 : 0x80;
        high = first == 0xed ? 0x9f : 0xbf;
    } else if (first >= 0xf0 && first <= 0xf4) {
        length = 4;
        low = first == 0xf0 ? 0x90 : 0x80;
        high = first == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned next = byte(at + i);
        if (next < (i == 1 ? low : 0x80u) || next > (i == 1 ? high : 0xbfu))
            return 0;
    }
    return length;
}

} // namespace

std::string Locations::printable(const std::string& name)
{
    static const char digits[] = "0123456789abcdef";
    const auto escaped = [](unsigned char byte) {
        return std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
    };
    std::string out;
    out.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        const auto byte = static_cast<unsigned char>(name[at]);
        if (byte >= 0x20 && byte < 0x7f) {
            out += name[at++];
            continue;
        }
        const std::size_t length = byte < 0x80 ? 0 : utf8Length(name, at);
        // U+0080..U+009F, the C1 controls, are a valid sequence and escaped whole.
        const bool control = length == 2 && byte == 0xc2 && static_cast<unsigned char>(name[at + 1]) <= 0x9f;
        if (length == 0 || control) {
            for (std::size_t i = 0; i < std::max<std::size_t>(length, 1); ++i)
                out += escaped(static_cast<unsigned char>(name[at + i]));
            at += std::max<std::size_t>(length, 1);
            continue;
        }
        out.append(name, at, length);
        at += length;
    }
    return out;
}

std::string Locations::join(const std::string& a, const std::string& b)
{
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    std::string left = a;
    while (!left.empty() && left.back() == '/')
        left.pop_back();
    std::size_t start = 0;
    while (start < b.size() && b[start] == '/')
        ++start;
    return left + "/" + b.substr(start);
}

std::string Locations::machineRoot()
{
    std::string root = env("KEYHUB_SYSROOT");
    if (root.empty())
        return "/";
    return stripTrailingSlashes(root);
}

std::string Locations::machinePath(const std::string& absolutePath)
{
    std::string root = machineRoot();
    if (root == "/")
        return absolutePath.empty() || absolutePath[0] != '/' ? "/" + absolutePath : absolutePath;
    return join(root, absolutePath);
}

std::string Locations::homeDir()
{
    std::string home = env("HOME");
    if (!home.empty())
        return stripTrailingSlashes(home);
    struct passwd pwd;
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pwd, buf, sizeof buf, &result) == 0 && result && result->pw_dir)
        return stripTrailingSlashes(result->pw_dir);
    throw PlatformError(ENOENT, "no home folder for the current user");
}

std::string Locations::userDataDir()
{
    std::string d = env("XDG_DATA_HOME");
    return d.empty() ? join(homeDir(), ".local/share") : stripTrailingSlashes(d);
}

std::string Locations::userConfigDir()
{
    std::string d = env("XDG_CONFIG_HOME");
    return d.empty() ? join(homeDir(), ".config") : stripTrailingSlashes(d);
}

UserFolders Locations::invokingUser()
{
    UserFolders user;
    if (::geteuid() == 0) {
        for (const char* variable : {"PKEXEC_UID", "SUDO_UID"}) {
            const std::string text = env(variable);
            if (text.empty())
                continue;
            char* end = nullptr;
            errno = 0;
            const unsigned long uid = std::strtoul(text.c_str(), &end, 10);
            if (errno != 0 || *end != '\0' || text[0] == '-' || uid > 0x7fffffffUL)
                throw PlatformError(EINVAL, std::string(variable) + " holds no user id: " + text);
            if (uid == 0)
                break;
            struct passwd pwd;
            struct passwd* result = nullptr;
            char buf[4096];
            if (getpwuid_r(static_cast<uid_t>(uid), &pwd, buf, sizeof buf, &result) != 0 || !result ||
                !result->pw_dir || !*result->pw_dir)
                throw PlatformError(ENOENT, "no user with id " + text);
            user.uid = static_cast<int>(uid);
            user.home = stripTrailingSlashes(result->pw_dir);
            user.dataDir = join(user.home, ".local/share");
            return user;
        }
    }
    user.uid = static_cast<int>(::geteuid());
    user.home = homeDir();
    user.dataDir = userDataDir();
    return user;
}

std::string Locations::programFilesDir()
{
    return machinePath("/opt");
}

std::string Locations::desktopDir()
{
    std::string d = env("XDG_DESKTOP_DIR");
    return d.empty() ? join(homeDir(), "Desktop") : stripTrailingSlashes(d);
}

std::string Locations::commonStartupDir()
{
    return machinePath("/etc/xdg/autostart");
}

std::string Locations::tempDir()
{
    std::string d = env("TMPDIR");
    return d.empty() ? "/tmp" : stripTrailingSlashes(d);
}

namespace {

// The folder a fallback must be: made by this user (a name of the temporary folder checked that
// way before), a real folder, closed to others.
void checkPrivate(const std::string& dir)
{
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0)
        throw PlatformError::fromErrno("cannot examine " + dir, errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0)
        throw PlatformError(EACCES, "unsafe runtime folder " + dir);
}

// What names this machine for as long as it lives, in 8 hexadecimal digits (a socket's path in
// the folder must stay within 108 bytes): its machine id, which a change of host name leaves
// alone, else its host name.
std::string thisMachine()
{
    std::string id;
    try {
        id = Files::readPlainFile(AT_FDCWD, "/etc/machine-id", "/etc/machine-id", 4096, true);
    } catch (const PlatformError&) {
    }
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back())))
        id.pop_back();
    if (id.empty()) {
        char host[256] = {};
        id = ::gethostname(host, sizeof host - 1) == 0 ? host : "";
    }
    std::uint32_t hash = 2166136261u;
    for (const unsigned char c : id) {
        hash ^= c;
        hash *= 16777619u;
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(hash));
    return hex;
}

} // namespace

std::string Locations::runtimeDir()
{
    std::string d = env("XDG_RUNTIME_DIR");
    if (!d.empty())
        return stripTrailingSlashes(d);

    // With no login's runtime folder (a cron job, an ssh session with no login manager): a
    // folder of the user's own cache, where no other user can make or hold a name first, as one
    // can at any fixed name of the shared temporary folder. One for each machine: a home on NFS
    // is every machine's, and a socket bound on one answers no other; flock there is the
    // server's lock (or the client's alone, mounted with local_lock), one lock either way for
    // the processes of this machine, which alone use the folder. A relative folder in the
    // environment is not taken: each process would find it where it was started.
    const auto absolute = [](const char* name) {
        const std::string d = env(name);
        return d.empty() || d[0] != '/' ? std::string() : stripTrailingSlashes(d);
    };
    std::string base = absolute("XDG_CACHE_HOME");
    if (base.empty()) {
        std::string home;
        try {
            home = homeDir();
        } catch (const PlatformError&) {
        }
        struct stat st;
        if (!home.empty() && ::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            base = join(home, ".cache");
    }
    // A user with no home (a service's account) keeps its settings and its store's key where its
    // configuration folder says, a folder of its own.
    if (base.empty())
        base = absolute("XDG_CONFIG_HOME");
    if (!base.empty()) {
        const std::string dir = join(base, "keyhub/run-" + thisMachine());
        Files::makeDirectories(dir, 0700);
        checkPrivate(dir);
        return dir;
    }
    // A user with no folder of its own at all has no settings and no store either: it cannot sign,
    // so another user who makes this name first holds no signature of it up.
    const std::string dir = join(tempDir(), "keyhub-" + std::to_string(::getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw PlatformError::fromErrno("cannot create " + dir, errno);
    checkPrivate(dir);
    return dir;
}

std::vector<Account> Locations::accounts()
{
    // The iteration of the password database is one per process.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Account> out;
    ::setpwent();
    struct passwd pwd;
    struct passwd* result = nullptr;
    char buf[4096];
    while (::getpwent_r(&pwd, buf, sizeof buf, &result) == 0 && result)
        out.push_back(Account{static_cast<int>(result->pw_uid), result->pw_name ? result->pw_name : "",
                              result->pw_dir ? stripTrailingSlashes(result->pw_dir) : ""});
    ::endpwent();
    return out;
}

UidRange Locations::regularUids()
{
    std::string text;
    try {
        text = Files::readPlainFile(AT_FDCWD, kLoginDefs, kLoginDefs, kLoginDefsLimit, true);
    } catch (const PlatformError&) {
        // Missing, no plain file (a FIFO, a device) or too large: it says nothing.
    }
    return regularUids(text);
}

int Locations::firstRegularUid()
{
    return regularUids().first;
}

int Locations::lastRegularUid()
{
    return regularUids().last;
}

bool Locations::regularUid(int uid)
{
    const UidRange range = regularUids();
    return uid >= range.first && uid <= range.last;
}

} // namespace Qor::Platform
