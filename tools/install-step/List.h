#pragma once

#include <string>
#include <vector>

namespace Qor::InstallStep {

// `keyhub-install-step lista …` (see main.cpp): the earlier list's lines kept, and this install's
// files, relative to the prefix.
int list(const std::vector<std::string>& args);

} // namespace Qor::InstallStep
