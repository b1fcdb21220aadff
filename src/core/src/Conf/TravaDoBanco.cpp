/*
 * Holds a named lock for the object's lifetime, or carries on without it after a warning.
 */
#include <Qor/KMS/Conf/TravaDoBanco.h>

#include <Qor/Platform/NamedLock.h>
#include <Qor/Platform/PlatformError.h>

#include <Poco/Logger.h>

namespace Qor::KMS::Conf {

TravaDoBanco::TravaDoBanco(Poco::Logger& log)
{
    try {
        auto trava = Platform::NamedLock::open("keyhub.criacao-banco");
        trava->lock();
        // Stored only once lock() has returned, so the destructor unlocks nothing that was not
        // taken.
        trava_ = std::move(trava);
    } catch (const Platform::PlatformError& e) {
        poco_warning(log, std::string("Trava de criação do banco indisponível: ") + e.what());
    }
}

TravaDoBanco::~TravaDoBanco()
{
    if (trava_)
        trava_->unlock();
}

} // namespace Qor::KMS::Conf
