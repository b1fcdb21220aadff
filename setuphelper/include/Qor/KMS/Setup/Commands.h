#pragma once

#include <string>
#include <vector>

namespace Qor::KMS::Setup {

class FileTasks;

// The install helper's command words and what each runs. Errors leave as exceptions: the
// program's entry point alone turns them into exit codes.
class Commands {
public:
    // Runs the command of the command line (arguments after the program name); an unknown
    // word, or too few arguments, runs nothing. The file tasks count what was given up on.
    static void run(const std::vector<std::string>& arguments, FileTasks& tasks);

    // The installation folder: the value "Home" of the installation key. Throws
    // winreg::RegException when it cannot be read.
    static std::string readInstallHome();
    // "/install": moves the staged files into the installation folder.
    static void runInstall(FileTasks& tasks);
};

} // namespace Qor::KMS::Setup
