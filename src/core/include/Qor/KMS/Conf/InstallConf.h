#pragma once

#include <Qor/Export.h>

#include <Poco/AutoPtr.h>

#include <string>

namespace Poco::Util {
class PropertyFileConfiguration;
}

namespace Qor::KMS::Conf {

// The installation properties "qorkmsplugin.properties" of the installation folder: edition
// data that the installer writes and nothing changes. Loaded once per process.
class KEYHUB_API InstallConf {
public:
    // The value of the key, "" when the file has none. A missing or unreadable file throws
    // Poco's file exception, and the next call tries to load it again.
    static std::string getValue(const std::string& chave);
    // The installation folder, as Poco::Path writes it.
    static std::string configPath();

private:
    InstallConf();
    static InstallConf& getInstance();

    Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> propriedades_;
};

} // namespace Qor::KMS::Conf
