// The phone notification that announces a confirmation, sent while the user is asked for it.

#include <Qor/KMS/OperacoesWebService.h>

#include "OperacoesWebServiceInterno.h"

#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/EscadaDeErros.h>
#include <Qor/KMS/Plugin/Gui.h>

#include <Poco/AutoPtr.h>
#include <Poco/Task.h>
#include <Poco/TaskManager.h>

namespace Qor::KMS {

using namespace interno;

namespace {

// A task of the shared manager, so that the end of the manager or of the module (which cancel
// and join its tasks) never leaves it running.
class NotificacaoDoCelular : public Poco::Task {
public:
    NotificacaoDoCelular(const API::Compartimento& compartimento, const API::Credenciais::Semantica& semantica)
        : Poco::Task("NotificacaoDoCelular"), compartimento_(compartimento), semantica_(semantica)
    {
    }

    void runTask() override
    {
        Poco::Logger& log = logger("notificaCelularEmSegundoPlano");
        // Nobody waits for it: a new login its renewal would need is never asked for here.
        const Plugin::Gui::Desistencia desistencia([] { return true; });
        try {
            const auto servico = Conf::VudIvaConf::getInstance(false).getKmsService(false);
            OperacoesWebService::comTokenDoPortal(compartimento_, this, [&](const API::AutenticacaoQOrCloud& portal) {
                servico->notificarCelular(compartimento_, semantica_, std::string(), portal);
            });
            poco_information(log, "[KMS] celular notificado. compartimento=" + compartimento_.getUuid());
        } catch (const std::exception& e) {
            poco_warning(log, "[KMS] celular não notificado. compartimento=" + compartimento_.getUuid()
                                  + " detalhe=" + escada::textoDe(e));
        } catch (...) {
            poco_warning(log, "[KMS] celular não notificado. compartimento=" + compartimento_.getUuid());
        }
    }

private:
    const API::Compartimento compartimento_;
    const API::Credenciais::Semantica semantica_;
};

} // namespace

void OperacoesWebService::notificaCelularEmSegundoPlano(const API::Compartimento& compartimento,
                                                        const API::Credenciais::Semantica& semantica)
{
    poco_information(logger("notificaCelularEmSegundoPlano"),
                     "[KMS] op=request_start endpoint=KMSService::notificarCelular compartimento="
                         + compartimento.getUuid());
    try {
        Plugin::Gui::iniciaTarefa(new NotificacaoDoCelular(compartimento, semantica));
    } catch (const std::exception& e) {
        poco_warning(logger("notificaCelularEmSegundoPlano"),
                     "[KMS] notificação do celular não iniciada: " + escada::textoDe(e));
    }
}

} // namespace Qor::KMS
