#pragma once

#include <Qor/Export.h>

#include <string>

namespace Qor::KMS::Conf {

// Which web page, in which browser window and process, asked for a signature, and when.
// The web-log host fills it and the store keeps it as a row of the web log.
class KEYHUB_API WebLogCtx {
public:
    // The process-wide record; the argument is not used.
    static WebLogCtx& getInstance(bool = false);

    WebLogCtx();
    ~WebLogCtx();

    std::string window;    // the browser window's identifier
    std::string pid;       // the browser process id, decimal
    std::string date_time; // a Windows FILETIME count (100 ns since 1601-01-01 UTC), decimal
    std::string url;       // the page's address
};

} // namespace Qor::KMS::Conf
