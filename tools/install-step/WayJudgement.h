#pragma once

#include <Qor/Platform/Acl.h>
#include <Qor/Platform/OpenFolder.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Qor::InstallStep {

// A way as the kernel walks it, judged step by step, whether the install writes through it (a
// folder its rules write into) or something it puts leads through it (a link's text, a program's
// run path): each folder from / down and each link (as itself, then where it leads) must be
// root's or the installing user's; a folder closed to others, its ACL naming no one else, or
// shared and sticky (/tmp) only where the install creates nothing in it, since any user could
// make first what it creates; a link must lead to something that is there, the same for every
// process. On a way something leads through, the installation folder the first step takes back
// is not judged.
class WayJudgement : public Platform::WayJudge {
public:
    enum class Purpose { Writes, Leads };

    // A way the install writes through.
    explicit WayJudgement(std::string way);
    // A way that `what` leads through ("onde leva o link …").
    WayJudgement(std::string way, std::string what, std::optional<Platform::FileIdentity> home);

    void judge(const Platform::WayStep& step) override;
    // Walks the way; the deepest folder there.
    Platform::OpenFolder walk();

    // On a way the install writes through: each folder met with its ACLs (its default ACL is
    // judged where the install creates in it), the deepest one there, and the first missing
    // folder as the way names it (through its links), which the install creates.
    std::vector<std::pair<std::string, Platform::Acl>> seen;
    std::string deepest;
    std::string firstMissing;
    bool missing = false;

private:
    // ", no caminho de …," where the way is another's.
    std::string where() const;
    // The way as the messages name it after "no caminho de".
    const std::string& shown() const;

    Purpose purpose_;
    std::string way_;
    std::string what_;
    std::optional<Platform::FileIdentity> home_;
    std::string shared_;
};

} // namespace Qor::InstallStep
