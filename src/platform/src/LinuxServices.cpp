// The Linux implementation of each platform service.
#include "Seam.h"

#include "AesGcmDataProtection.h"
#include "LinuxSystemInfo.h"
#include "PosixProcessRunner.h"
#include "ProcProcessTable.h"
#include "SqliteRegistry.h"
#include "XdgUrlOpener.h"

namespace Qor::Platform {

// Each use defines the explicit specialisation of makeSystemService for one service, which returns
// a new implementation object on every call. The implementation must derive from the service and
// be constructible without arguments, or the line does not compile.
#define QOR_PLATFORM_SERVICE(SERVICE, IMPLEMENTATION)                                            \
    template <>                                                                                  \
    std::shared_ptr<SERVICE> makeSystemService<SERVICE>()                                        \
    {                                                                                            \
        return std::make_shared<IMPLEMENTATION>();                                               \
    }

// One line for each service: a second for the same one would define its specialisation twice.
QOR_PLATFORM_SERVICE(DataProtection, AesGcmDataProtection)
QOR_PLATFORM_SERVICE(ProcessRunner, PosixProcessRunner)
QOR_PLATFORM_SERVICE(ProcessTable, ProcProcessTable)
QOR_PLATFORM_SERVICE(Registry, SqliteRegistry)
QOR_PLATFORM_SERVICE(SystemInfo, LinuxSystemInfo)
QOR_PLATFORM_SERVICE(UrlOpener, XdgUrlOpener)

#undef QOR_PLATFORM_SERVICE

} // namespace Qor::Platform
