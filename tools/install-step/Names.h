#pragma once

#include "InstallRules.h"
#include "Takeover.h"

#include <string>

namespace Qor::InstallStep {

// Judges what stands at every name the install reads or writes below `root` (see Names.cpp);
// what the takeover removes is not judged.
void judgeNames(const std::string& root, const std::string& homeRelative, const InstallRules& rules,
                const Takeover& takeover);

} // namespace Qor::InstallStep
