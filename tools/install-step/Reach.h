#pragma once

#include <Qor/Platform/OpenFolder.h>

namespace Qor::InstallStep {

// Reaches a name's folder by the one walk, judging nothing: whether it is there.
class Reach : public Platform::WayJudge {
public:
    void judge(const Platform::WayStep& step) override
    {
        if (step.what == Platform::WayStep::What::Missing)
            missing = true;
    }
    bool missing = false;
};

} // namespace Qor::InstallStep
