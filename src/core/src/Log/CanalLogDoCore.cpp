#include <Qor/KMS/CanalLogDoCore.h>

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Platform/ForkHandlers.h>

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>

namespace Qor::KMS {

void CanalLogDoCore::log(const Poco::Message& msg)
{
    Conf::VudIvaConf::registraLogDeOutroModulo(msg.getSource(), msg.getText(), msg.getPriority(),
                                               msg.getSourceFile(), msg.getSourceLine());
}

void setupCoreLogChannel()
{
    // Poco's registry of loggers is guarded by a lock a fork leaves as it finds it.
    const Platform::ForkHandlers::Section secao;
    if (Conf::VudIvaConf::ehRaizDoLogDoCore(Poco::Logger::root()))
        return;
    Poco::AutoPtr<CanalLogDoCore> canal(new CanalLogDoCore);
    Poco::Logger::setChannel("", canal);
    Poco::Logger::setLevel("", Conf::VudIvaConf::nivelLog());
}

} // namespace Qor::KMS
