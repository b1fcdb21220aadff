#pragma once

#include <string>
#include <vector>

namespace Qor::InstallStep {

// `keyhub-install-step guarda …` (see main.cpp): the install's first step.
int guard(const std::vector<std::string>& args);

} // namespace Qor::InstallStep
