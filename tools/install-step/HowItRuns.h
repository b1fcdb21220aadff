#pragma once

#include "InstallRules.h"

#include <string>
#include <vector>

namespace Qor::InstallStep {

// How the install is run: the umask, CMAKE_INSTALL_MODE (the environment's and the variable's),
// the folders' modes, CMAKE_INSTALL_LOCAL_ONLY and the component, judged before anything is
// created.
void judgeRun(const std::vector<std::string>& modes, const std::string& permissions, const std::string& localOnly,
              const std::string& component);
// The place every rule writes into, refused when CMake or a later rule would read DESTDIR and the
// prefix otherwise or refuse them half-way. `prefix` as the top folder's rules have it.
std::string rootOf(const std::string& destdir, const std::string& prefix, const InstallRules& rules);
// Refuses an installed name longer than the system's path limit (`names`: those the rules do
// not name).
void judgeLength(const std::string& destdir, const std::string& prefix, const InstallRules& rules,
                 const std::vector<std::string>& names);

} // namespace Qor::InstallStep
