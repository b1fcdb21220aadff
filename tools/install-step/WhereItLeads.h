#pragma once

#include "InstallRules.h"

#include <Qor/Platform/OpenFolder.h>

#include <optional>
#include <string>

namespace Qor::InstallStep {

// Every link the install puts must lead, as the kernel reads its text from the folder it lands
// in, to a file the install puts in place, and every run path to a folder the install copies
// into; `home`: the earlier installation folder, which the first step takes back.
void judgeWhereItLeads(const std::string& root, const InstallRules& rules,
                       std::optional<Platform::FileIdentity> home);

} // namespace Qor::InstallStep
