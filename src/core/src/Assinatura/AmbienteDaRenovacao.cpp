// What a renewal's own process gets of its starter's environment.

#include <Qor/KMS/OperacoesWebService.h>

#include <iterator>

namespace Qor::KMS {

namespace {

// Every variable the renewal's own process reads, by whom; a host's other variables are the
// host's own business and stay out of it.
const char* const kAmbienteDaRenovacao[] = {
    // Where the user's store, log, runtime locks and temporary files are (Platform::Locations).
    "HOME",
    "XDG_DATA_HOME",
    "XDG_CONFIG_HOME",
    "XDG_RUNTIME_DIR",
    "TMPDIR",
    // The machine root (installation, CA bundle) and the read-only mode of a virtualised
    // installation, as the platform layer takes them (a test machine sets both).
    "KEYHUB_SYSROOT",
    "KEYHUB_VIRTUALISED",
    // The log's local time.
    "TZ",
    // The system proxy, which the HTTPS client (libcurl) takes from the environment.
    "https_proxy",
    "HTTPS_PROXY",
    "http_proxy",
    "all_proxy",
    "ALL_PROXY",
    "no_proxy",
    "NO_PROXY",
    // The options of a diagnostic build's sanitizer runtime.
    "ASAN_OPTIONS",
    "LSAN_OPTIONS",
    "UBSAN_OPTIONS",
    "TSAN_OPTIONS",
};

} // namespace

std::vector<std::string> OperacoesWebService::ambienteDaRenovacao()
{
    return std::vector<std::string>(std::begin(kAmbienteDaRenovacao), std::end(kAmbienteDaRenovacao));
}

} // namespace Qor::KMS
