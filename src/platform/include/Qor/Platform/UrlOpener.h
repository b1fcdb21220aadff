#pragma once

#include <Qor/Export.h>

#include <memory>
#include <string>

namespace Qor::Platform {

// Opens a link in the user's browser or mail program.
class KEYHUB_API UrlOpener {
public:
    virtual ~UrlOpener();

    // Only http, https and mailto links are opened; anything else (file:, javascript:, a text
    // that could pass for an option, control characters) is refused. False when refused or
    // when the opener cannot be started.
    virtual bool open(const std::string& url) = 0;

    // Whether a link is one that open() would hand on.
    static bool acceptable(const std::string& url);

    // The process-wide opener (xdg-open), unless a test replaced it.
    static std::shared_ptr<UrlOpener> system();
    // Replaces the process-wide opener (tests); nullptr restores the real one.
    static void replace(std::shared_ptr<UrlOpener> opener);
};

} // namespace Qor::Platform
