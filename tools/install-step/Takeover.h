#pragma once

#include <Qor/Platform/OpenFolder.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Qor::InstallStep {

// What the takeover of an earlier installation folder does or would do.
struct Takeover {
    // Entries of other users, removed by their name; and root's with ACLs and more than one name,
    // removed by their name too, so that no file outside is changed through them.
    std::vector<std::string> others;
    std::vector<std::string> writable;
    std::vector<std::string> linked;
    std::vector<std::string> acls;
    std::set<std::pair<unsigned long long, unsigned long long>> removed;

    // Takes everything below the folder (`path` its name); with `act` false it only says what it
    // would do, refusing what it cannot take.
    void takeBelow(Platform::OpenFolder& folder, const std::string& path, bool act);
};

} // namespace Qor::InstallStep
