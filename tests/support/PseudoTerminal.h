#pragma once

#include <string>

namespace Qor::Test {

// A pseudo-terminal pair, closed when it goes: what a program run from a shell has as its
// standard streams.
class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // The terminal's side (a program's standard stream) and the side that plays the user.
    int terminal() const { return terminal_; }
    int user() const { return user_; }
    // What the program wrote to the terminal so far, without waiting for more.
    std::string written();

private:
    int user_ = -1;
    int terminal_ = -1;
};

} // namespace Qor::Test
