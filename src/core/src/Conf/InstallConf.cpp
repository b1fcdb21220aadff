/*
 * Looks up installation settings by key in a properties file under the installation directory,
 * parsed once when the first lookup builds the single shared instance.
 */
#include <Qor/KMS/Conf/InstallConf.h>

#include <Qor/KMS/Conf/Util.h>

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Util/PropertyFileConfiguration.h>

namespace Qor::KMS::Conf {

InstallConf::InstallConf()
    : propriedades_(new Poco::Util::PropertyFileConfiguration(configPath() + "/qorkmsplugin.properties"))
{
}

InstallConf& InstallConf::getInstance()
{
    // Never destroyed: a host's thread may still use it while the process exits.
    static InstallConf* const instancia = new InstallConf;
    // If construction throws, the static stays unset and the next call tries again.
    return *instancia;
}

std::string InstallConf::configPath()
{
    return Poco::Path(Util::diretorioInstalacao()).toString();
}

std::string InstallConf::getValue(const std::string& chave)
{
    InstallConf& instancia = getInstance();
    if (!instancia.propriedades_)
        throw Poco::NullPointerException();
    // An absent key reads the same as an empty value.
    return instancia.propriedades_->getString(chave, "");
}

} // namespace Qor::KMS::Conf
