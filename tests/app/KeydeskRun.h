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

} // namespace Qor::Test
