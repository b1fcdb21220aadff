#include <Qor/Platform/DesktopWindows.h>

#include "Seam.h"

#include <mutex>

namespace Qor::Platform {

namespace {

// No program here shows its windows to us: every question answers "no window".
class NoDesktopWindows : public DesktopWindows {
public:
    std::vector<TopLevelWindow> topLevelWindows() const override { return {}; }
    std::string foregroundTitle() const override { return std::string(); }
};

// Never destroyed: a thread may still ask for it while the process exits.
std::shared_ptr<DesktopWindows>& g_windows = *new std::shared_ptr<DesktopWindows>;

} // namespace

DesktopWindows::~DesktopWindows() = default;

std::shared_ptr<DesktopWindows> DesktopWindows::system()
{
    std::lock_guard<std::mutex> lock(seamMutex());
    if (!g_windows)
        g_windows = std::make_shared<NoDesktopWindows>();
    return g_windows;
}

void DesktopWindows::replace(std::shared_ptr<DesktopWindows> windows)
{
    // What it replaces goes after the guard, which is held for the pointer's change only.
    std::shared_ptr<DesktopWindows> previous;
    std::lock_guard<std::mutex> lock(seamMutex());
    previous = std::move(g_windows);
    g_windows = std::move(windows);
}

} // namespace Qor::Platform
