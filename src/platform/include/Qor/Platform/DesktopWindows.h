#pragma once

#include <Qor/Export.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Qor::Platform {

// A top-level window: its handle and the process that owns it.
struct TopLevelWindow {
    std::uint64_t handle = 0;
    int pid = 0;
};

// The top-level windows of the user's desktop. This system has no window of another program
// to ask about, so the real service answers "no window" and callers use their own fallback.
class KEYHUB_API DesktopWindows {
public:
    virtual ~DesktopWindows();

    // The top-level windows in the desktop's order.
    virtual std::vector<TopLevelWindow> topLevelWindows() const = 0;
    // The title of the window in the foreground (UTF-8); empty when there is none.
    virtual std::string foregroundTitle() const = 0;

    // The process-wide service, unless a test replaced it.
    static std::shared_ptr<DesktopWindows> system();
    // Replaces the process-wide service (tests); nullptr restores the real one.
    static void replace(std::shared_ptr<DesktopWindows> windows);
};

} // namespace Qor::Platform
