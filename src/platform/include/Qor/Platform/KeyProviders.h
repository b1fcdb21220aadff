#pragma once

#include <Qor/Export.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Qor::Platform {

// The cryptographic providers registered on this machine: key-storage providers and legacy
// providers, each an entry of the machine registry (a registration names a module; nothing is
// loaded). This machine's own software key provider is built in and always listed first.
//
// Names compare without regard to case when registering and removing, as registry keys do;
// the listing keeps the spelling a provider was registered with. Failures throw PlatformError
// (NotFound for a provider that is not registered, the registry's codes otherwise).
class KEYHUB_API KeyProviders {
public:
    static constexpr int NotFound = 2;

    enum class Kind { KeyStorage, Legacy };

    struct KEYHUB_API Registration {
        std::string name;
        Kind kind = Kind::KeyStorage;
        // The provider's module, as registered.
        std::string image;
        // The provider type a legacy provider serves (1: RSA full); 0 for a key-storage one.
        std::uint32_t type = 0;
        bool builtIn = false;
    };

    // Registers (or registers again, replacing the entry) a provider.
    static void add(const Registration& registration);
    static void remove(const std::string& name, Kind kind);
    // The names of a kind, the built-in provider first, then the registered ones sorted
    // without regard to case.
    static std::vector<std::string> names(Kind kind);
    // Every provider of both kinds, in the same order, key-storage providers first.
    static std::vector<Registration> list();

    // A listing of every provider for a support report.
    static std::string describe();
};

} // namespace Qor::Platform
