#pragma once

#include <Qor/Platform/UrlOpener.h>

namespace Qor::Platform {

// Hands the link to xdg-open, as one argument and without a shell, started detached so that
// a browser it runs in the foreground neither blocks nor outlives us as a zombie.
class XdgUrlOpener : public UrlOpener {
public:
    bool open(const std::string& url) override;
};

} // namespace Qor::Platform
