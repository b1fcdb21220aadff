/*
 * After a signature, decides whether to start a separate GUI process that checks the account's
 * link, and does so at most once per account and local day unless a launch fails. A chain of early
 * returns comes first: dialogs ended, no support in the configuration, moment outside the validity
 * window. Only then is the day reserved and the process launched detached; a failed launch gives
 * the reservation back. Exceptions raised along the way end as warnings in the log, so they do not
 * disturb the signature.
 */
#include <Qor/KMS/Plugin/Gui.h>

#include <Qor/Exception.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Util.h>
#include <Qor/KMS/VinculoPolitica.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessRunner.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

namespace Qor::KMS::Plugin {

void Gui::checaVinculoAposAssinatura(const API::Compartimento& compartimento)
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::Plugin::Gui::checaVinculoAposAssinatura");
    const std::string falha = "VinculoPolitica: falha ao checar após a assinatura: ";
    try {
        // A host that is ending the module gets no window of ours afterwards.
        if (dialogosEncerrados())
            return;
        Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance();
        if (!conf.suportaValidadeVinculo())
            return;
        const std::string conta = conf.userNameDoCompartimento(compartimento);
        // One clock reading and its offset serve both the window test and the day, so the two
        // cannot disagree around midnight.
        const std::int64_t agora = Platform::Clock::now();
        const std::int32_t offset = Platform::Clock::utcOffset(agora);
        if (!VinculoPolitica::naJanela(conf.menorValidadeVinculo(conta), agora, offset))
            return;
        const std::string dia = VinculoPolitica::diaLocal(agora, offset);
        // Account and day are encoded one by one before they are joined, so a blank inside the
        // account cannot shift the fields.
        const std::string pedido =
            Util::base64Encoder("vinculoPolitica " + Util::base64Encoder(conta) + " " + Util::base64Encoder(dia));
        // Obtained before the reservation: if this throws, the day is still free for a later
        // signature.
        const std::string programa = getGuiAppPath();

        // One check per account and local day, whichever process signs first.
        if (!conf.reservaChecagemVinculo(conta, dia))
            return;
        log.information(VinculoPolitica::linhaChecagem("assinatura", conta, "checagem_disparada", 0));
        try {
            Platform::ProcessRunner::system()->startDetached(programa, {"/gui", pedido});
        } catch (const Platform::PlatformError& e) {
            log.warning("VinculoPolitica: falha ao lançar o processo da checagem. GetLastError=" +
                        std::to_string(e.code()));
            // A later signature of the same day may try again.
            conf.liberaChecagemVinculo(conta, dia);
        }
    } catch (const Qor::Exception& e) {
        log.warning(falha + e.fullText());
    } catch (const Poco::Exception& e) {
        log.warning(falha + e.displayText());
    } catch (const std::exception& e) {
        log.warning(falha + e.what());
    } catch (...) {
        log.warning("VinculoPolitica: falha desconhecida ao checar após a assinatura.");
    }
}

} // namespace Qor::KMS::Plugin
