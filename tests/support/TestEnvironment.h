#pragma once

#include <string>

namespace Qor::Test {

// A private machine for one test process: a temporary folder holding a home, the XDG data,
// config and runtime folders, a temporary folder and a machine root, with HOME, XDG_*, TMPDIR
// and KEYHUB_SYSROOT pointing into it. The test main sets one up before any test runs and
// removes it at exit (KEYHUB_KEEP_TEST_DIRS=1 keeps it for a look).
class TestEnvironment {
public:
    TestEnvironment();
    ~TestEnvironment();
    TestEnvironment(const TestEnvironment&) = delete;
    TestEnvironment& operator=(const TestEnvironment&) = delete;

    const std::string& root() const { return root_; }
    std::string home() const { return root_ + "/home"; }
    std::string sysroot() const { return root_ + "/sysroot"; }
    std::string tmp() const { return root_ + "/tmp"; }

    // The environment of the running test process.
    static TestEnvironment& current();

private:
    std::string root_;
    bool owned_ = true;
};

// Runs a command line through the shell and returns its exit status; the output goes to the
// test's own output. For test set-up with command-line tools (openssl, pkcs11-tool).
int run(const std::string& commandLine);

// Runs a command line through the shell and returns what it printed on standard output.
// Throws std::runtime_error when it exits non-zero.
std::string capture(const std::string& commandLine);

// The words of a program's message on one line, one space after each, whatever width the
// program folded it to.
std::string oneLine(const std::string& text);

// The bytes in lowercase hexadecimal, as openssl and the service print digests.
std::string hex(const std::string& bytes);

// Reads and writes whole files as bytes.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// An empty folder of that name in the test's temporary folder (emptied when it exists).
std::string freshFolder(const std::string& name);

} // namespace Qor::Test
