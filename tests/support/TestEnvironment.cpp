/*
 * Builds a temporary folder tree for the test process and points the environment at it, so that
 * code reading HOME, the XDG folders or TMPDIR stays inside. A process that inherits
 * KEYHUB_TEST_ROOT joins that tree and does not remove it. The file and command helpers below
 * serve test set-up, and freshFolder works in the current environment's temporary folder.
 */
#include "TestEnvironment.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace Qor::Test {

namespace {
// The first environment built registers itself here; a later one leaves the pointer alone while
// the first lives.
TestEnvironment* g_current = nullptr;
}

TestEnvironment::TestEnvironment()
{
    // A child of runTestInChild works in its parent's machine, environment already set.
    const char* inherited = std::getenv("KEYHUB_TEST_ROOT");
    // A joined tree belongs to the parent, so owned_ is false and the destructor leaves the folder
    // in place.
    if (inherited && *inherited) {
        root_ = inherited;
        owned_ = false;
        if (!g_current)
            g_current = this;
        return;
    }
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/keyhub-test-XXXXXX";
    // mkdtemp replaces the six X characters in the string's own buffer, so templ holds the real
    // path afterwards.
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed for " + templ);
    root_ = templ;

    for (const char* sub : {"home", "home/.local/share", "home/.config", "home/.cache", "runtime",
                            "tmp", "sysroot"})
        fs::create_directories(root_ + "/" + sub);
    // The XDG runtime folder has to be accessible to its owner alone, whatever the umask gave it.
    chmod((root_ + "/runtime").c_str(), 0700);

    setenv("HOME", home().c_str(), 1);
    setenv("XDG_DATA_HOME", (home() + "/.local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home() + "/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home() + "/.cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
    setenv("TMPDIR", tmp().c_str(), 1);
    setenv("KEYHUB_SYSROOT", sysroot().c_str(), 1);
    unsetenv("KEYHUB_VIRTUALISED");
    unsetenv("KEYHUB_ELEVATE");
    // Every test reads local time in one zone, whatever the machine or the caller set.
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ now.
    tzset();

    if (!g_current)
        g_current = this;
}

TestEnvironment::~TestEnvironment()
{
    if (g_current == this)
        g_current = nullptr;
    if (!owned_)
        return;
    const char* keep = std::getenv("KEYHUB_KEEP_TEST_DIRS");
    if (keep && std::string(keep) == "1")
        return;
    // The error code form does not throw on a failed removal, which in a destructor would end the
    // process.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

TestEnvironment& TestEnvironment::current()
{
    if (!g_current)
        throw std::logic_error("no test environment: link keyhub_testsupport's main");
    return *g_current;
}

int run(const std::string& commandLine)
{
    int status = std::system(commandLine.c_str());
    if (status == -1)
        return -1;
    // A command ended by a signal is reported the way shells do: signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string capture(const std::string& commandLine)
{
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run: " + commandLine);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("command failed: " + commandLine);
    return out;
}

// Goes through unsigned char, since a negative index would follow from a signed byte above 127.
// The byte 0xAF gives d[10] and d[15], "af".
std::string hex(const std::string& bytes)
{
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string oneLine(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    for (std::string word; in >> word;)
        line += word + " ";
    // The last word is followed by a space too, so text to compare with needs one as well.
    return line;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << bytes;
}

std::string freshFolder(const std::string& name)
{
    const std::string folder = TestEnvironment::current().tmp() + "/" + name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

} // namespace Qor::Test
