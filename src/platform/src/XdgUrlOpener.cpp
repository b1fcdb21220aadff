/*
 * Starts xdg-open for acceptable links; true means that starting it raised no PlatformError, not
 * that the link was shown.
 */
#include "XdgUrlOpener.h"

#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessRunner.h>

namespace Qor::Platform {

bool XdgUrlOpener::open(const std::string& url)
{
    if (!acceptable(url))
        return false;
    try {
        ProcessRunner::system()->startDetached("xdg-open", {url});
        return true;
    } catch (const PlatformError&) {
        return false;
    }
}

} // namespace Qor::Platform
