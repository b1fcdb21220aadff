#pragma once

#include <string>

namespace Qor::KMS::Setup {

// The questions and alerts of the install helper: FLTK boxes titled "QOr KMS" when a display
// can be opened, otherwise the text on standard error (an installer run by a package manager
// or over SSH has no display, and FLTK would end the process for want of one).
class Prompts {
public:
    enum class HolderChoice { End, Retry, Skip };

    // Whether a display can be asked on; decided once per process.
    static bool available();
    // Asks what to do about the programs that hold a file: end them, try again or leave the
    // file. Without a display the text goes to standard error and the answer is Skip: nothing
    // is ended that nobody agreed to.
    static HolderChoice askAboutHolders(const std::string& text);
    // An alert with one close button; waits until it is closed.
    static void alert(const std::string& text);
};

} // namespace Qor::KMS::Setup
