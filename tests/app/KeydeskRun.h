#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Qor::Test {

// One run of the manager program (the build's keydesk) in the test's machine: what it wrote on
// standard output, its exit code and its log file.
struct KeydeskRun {
    int pid = 0;
    int exitCode = -1;
    std::string output;
    std::string log;
    // The mode the log names ("[CLI] modo=..."); empty when no mode ran.
    std::string mode() const;
};

// Runs it to its end (a bounded wait); `input`, when given, is its standard input.
KeydeskRun runKeydesk(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt);
// The log file of a process of the store's user, by its pid; empty when there is none.
std::string keydeskLog(int pid);
std::string keydeskBinary();

// The X window titled "KeyHub" (the main window) that the process shows; empty when none
// showed within the limit.
std::string mainWindowOf(int pid);
// Closes the window as a user does: the window manager's close key on it, through the shared
// display's focus (only from a test that runs alone, as the keys of JanelaX.h).
bool closeWindow(const std::string& window);

} // namespace Qor::Test
