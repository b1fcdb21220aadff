#pragma once

#include "InstallRules.h"

#include <optional>
#include <set>
#include <string>

namespace Qor::InstallStep {

// The one prefix: the install writes where the build was configured to, and copies programs
// built for it. Each program keeps the prefix it was built for (the uninstaller's, keyhub's data
// folder, the run paths and the links' texts are counted from it) and the installation folder
// (Home, where keyhub reads its data), in a record the build puts in every program and library
// it makes (the top CMakeLists.txt): a build configured again and not built since still holds
// programs of the earlier prefix or folder.
class BuiltPrefix {
public:
    // What starts a record in a program: the prefix, a NUL and the installation folder relative to
    // the prefix follow in hexadecimal digits.
    static const char* const kMarker;

    // Every record of the prefix in the file's bytes (one, unless the program was put together
    // from parts built apart).
    static std::set<std::string> recordsIn(const std::string& bytes);

    // Refuses, saying the commands that install it, an install at another prefix than the one
    // configured (`prefix` as the rules have it) and programs built for another one than that,
    // or for another installation folder than `home` (relative to the prefix, as the rules have
    // it). `build`: the build folder, as the commands name it.
    static void judge(const std::string& prefix, const std::string& configured, const std::string& home,
                      const InstallRules& rules, const std::string& build);
};

} // namespace Qor::InstallStep
