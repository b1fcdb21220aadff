// The usage restriction of keys and the web-origin restriction of compartments.

#include <Qor/KMS/OperacoesWebService.h>

#include "OperacoesWebServiceInterno.h"
#include "OrigemWeb.h"

#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/RestricaoDeUsoTexto.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Conf/WebLogCtx.h>
#include <Qor/KMS/KSP/ConfiguradorKSP.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/Clock.h>

#include <Poco/Thread.h>

#include <limits>
#include <list>
#include <mutex>

namespace Qor::KMS {

using API::Compartimento;
using Conf::VudIvaConf;
using Plugin::Gui;
using namespace interno;

namespace {

// Pages of the government's single sign-on may sign from a record older than the freshness
// bound: the identity service holds the user on its own pages meanwhile.
const char* const ORIGEM_SSO = "https://sso.acesso.gov.br";
// 0.8 seconds in 100-nanosecond intervals: how old the browser's page record may be.
constexpr std::int64_t LIMITE_FRESCOR = 8000000;

// Every refusal of verifyContextFromWeb that is thrown here carries the same message and key, so a
// caller cannot tell which check failed; the log line written before the call does. Being
// noreturn, it needs no return statement after it.
[[noreturn]] void recusaWeb()
{
    throw Conf::ExcecaoAssinarWeb("O servidor não está sincronizado com a web.", "conf.erro.web.sincronizar");
}

} // namespace

// The caller supplies the flag and the product: neither the store nor the service is consulted
// here. An unrestricted key passes in silence, a restricted one always ends in
// ExcecaoCertificadoUsoRestrito.
void OperacoesWebService::verificaRestricaoDeUso(const std::string& uuidChave, bool possuiRestricao,
                                                 const std::string& produto,
                                                 const std::string& uuidCompartimento)
{
    if (!possuiRestricao)
        return;
    Poco::Logger& log = logger("verificaRestricaoDeUso");
    const std::string compartimento = uuidCompartimento.empty() ? "desconhecido" : uuidCompartimento;
    poco_warning(log, "[OWS][restricaoDeUso] Operação bloqueada: certificado com restrição de uso. chave="
                          + uuidChave + " compartimento=" + compartimento + " produto='" + produto
                          + "' aplicacao='" + Util::aplicacaoSolicitanteOuPadrao() + "'");
    poco_error(log, "Throw: Qor::KMS::Conf::ExcecaoCertificadoUsoRestrito( "
                    "Qor::KMS::Conf::mensagemRestricaoDeUso(produto)) ");
    throw Conf::ExcecaoCertificadoUsoRestrito(Conf::mensagemRestricaoDeUso(produto),
                                              "conf.erro.certificado.usoRestrito");
}

// Compares the stored key with the service's and brings the store and the KSP in line, by which
// side holds a certificate: only local, only remote, or the same on both. True means that the
// certificate or the restriction was changed here; a change of the link's validity alone is
// written but still answers false.
bool OperacoesWebService::reconciliaRestricaoDeUso(VudIvaConf& conf, const Compartimento& compartimento,
                                                   const API::Chave& local, const API::Chave& remota)
{
    Poco::Logger& log = logger("reconciliaRestricaoDeUso");
    const bool restricoes = conf.suportaRestricaoDeUso();
    if (!restricoes) {
        // Once per process; a failed notice is tried again by the next call.
        static std::once_flag aviso;
        std::call_once(aviso, [&log] {
            poco_warning(log, "[restricaoDeUso] Colunas de restrição indisponíveis nesta instalação; "
                              "reconciliação desligada. Certificado com restrição de uso segue "
                              "utilizável localmente.");
        });
    }
    const std::string& uuid = remota.getUuid();
    // Done before the certificate cases, since each of them may return and would otherwise skip
    // it.
    if (conf.suportaValidadeVinculo() && remota.getValidadeVinculo() != local.getValidadeVinculo())
        conf.setValidadeVinculoChave(uuid, remota.getValidadeVinculo());

    const bool certificadoLocal = local.getCertificado() != nullptr;
    const bool certificadoRemoto = remota.getCertificado() != nullptr;
    if (certificadoLocal && !certificadoRemoto) {
        // Without the restriction columns the reason for the missing certificate cannot be stored,
        // so the local copy stays as it is.
        if (!restricoes)
            return false;
        poco_information(log, "[restricaoDeUso] Certificado deixou de vir do servidor; descartando a cópia local. chave="
                                  + uuid + " compartimento=" + compartimento.getUuid() + " produto='"
                                  + remota.getProdutoRestricaoUso() + "'");
        // The KSP lets go of the key before the store does. If this throws, the stored certificate
        // has not been cleared, and a later call comes through this branch again.
        KSP::ConfiguradorKSP::getInstance().removeChaves(std::list<std::string>{uuid});
        conf.limpaCertificadoChave(uuid);
        conf.setRestricaoDeUsoChave(uuid, remota.possuiRestricaoUso(), remota.getProdutoRestricaoUso());
        poco_information(log, "[restricaoDeUso] Removendo pré-autorização local nos dois escopos. chave=" + uuid);
        conf.removeTokenAssinatura(uuid);
        // The compartment's own pre-authorisation goes too, although only one key lost its
        // certificate.
        conf.removeTokenAssinaturaCompartimento(compartimento.getUuid());
        return true;
    }
    if (!certificadoLocal && certificadoRemoto) {
        if (restricoes) {
            if (local.possuiRestricaoUso()) {
                poco_information(log, "[restricaoDeUso] Restrição removida no servidor; liberando a chave " + uuid);
                conf.setRestricaoDeUsoChave(uuid, false, "");
            }
            conf.setChave(remota, compartimento.getUuid());
        } else {
            // Without the restriction columns only the certificate is attached, not the whole
            // remote key.
            conf.atribuiCertificadoAChave(remota);
        }
        // The reverse order of the removal above: the store has the certificate first, then the
        // KSP, so the KSP is not given one that the store still lacks.
        KSP::ConfiguradorKSP::getInstance().adicionaCertificado(compartimento, remota);
        return true;
    }
    // Reached when both sides have a certificate or neither has. Flag and product are compared as
    // a pair: local (true, "A") against remote (true, "B") is rewritten although both are
    // restricted.
    if (restricoes
        && (local.possuiRestricaoUso() != remota.possuiRestricaoUso()
            || local.getProdutoRestricaoUso() != remota.getProdutoRestricaoUso())) {
        conf.setRestricaoDeUsoChave(uuid, remota.possuiRestricaoUso(), remota.getProdutoRestricaoUso());
        return true;
    }
    return false;
}

void OperacoesWebService::verificaRestricaoAssinatura(const Compartimento& compartimento)
{
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    poco_information(logger("verificaRestricaoAssinatura"),
                     "[KMS] op=request_start endpoint=KMSService::getRestrictionsFromAPI compartimento="
                         + compartimento.getUuid());
    std::vector<Compartimento::restricao> restricoes =
        comTokenDoPortal(compartimento, nullptr, [&](const API::AutenticacaoQOrCloud& portal) {
            return conf.getKmsService(false)->getRestrictionsFromAPI(compartimento.getUuid(), portal);
        });
    // An empty list means no restriction, so the browser is not examined at all. A failed request
    // is not caught here and therefore never passes for an empty list.
    if (restricoes.empty())
        return;
    // The extension records the page while the request is on its way: give it a moment.
    Poco::Thread::sleep(100);
    // The clock is read after the pause, not before. With an earlier reading, a page recorded
    // during those 100 ms would lie in the future and be refused. The pause equals 1,000,000
    // intervals, well within the 8,000,000 allowed.
    verifyContextFromWeb(compartimento.getUuid(), std::move(restricoes), Platform::Clock::nowFileTime());
}

// Answers true or throws, never false. The checks run in this order: a Chrome window is found, the
// page record is fresh, the page's domain is allowed, and the record's process and window are
// those found at the start. `agora` must be in 100-nanosecond intervals, the unit of the record's
// date_time.
template <typename Restricao>
bool OperacoesWebService::verifyContextFromWeb(const std::string& uuidCompartimento,
                                               std::vector<Restricao> restricoes, std::int64_t agora)
{
    Poco::Logger& log = logger("verifyContextFromWeb");
    VudIvaConf& conf = VudIvaConf::getInstance(false);

    // The largest value marks a pid not found: if getChromePID throws, the log below shows
    // 4294967295 and an empty window; if only getWindowId throws, it shows the real pid.
    unsigned int pid = std::numeric_limits<unsigned int>::max();
    std::string janela;
    try {
        pid = Util::getChromePID();
        janela = Util::getWindowId(pid);
    } catch (const std::exception&) {
        Gui::alertar("O certificado possui restrição de uso para o seu usuário.\nUtilize o navegador "
                     "Chrome para realizar assinaturas.",
                     "Atenção!");
        poco_error(log, "Não foi ativado pelo chrome. ChromePID: " + std::to_string(pid)
                            + " currentWindow: " + janela);
        poco_error(log, "Throw: ExcecaoAssinarWeb() ");
        recusaWeb();
    }

    // One page record per process: two checks must not interleave.
    static std::mutex registroDaPagina;
    // Held until the function ends, because `pagina` refers to the shared record and its fields
    // are read down to the window comparison.
    std::lock_guard<std::mutex> trava(registroDaPagina);
    Conf::WebLogCtx& pagina = Conf::WebLogCtx::getInstance(false);
    conf.selectClosestPreviousWeblog(pagina, std::to_string(agora));

    // Empty when the address yields no origin. Such a page gets no exemption from the freshness
    // bound and can match no permission, so it is refused below at the latest.
    const std::optional<origemweb::Origem> origem = origemweb::origemDe(pagina.url);
    if (!origem || origem->texto() != ORIGEM_SSO) {
        // With agora at 100000000, a record of 92000000 is exactly 8000000 old and passes;
        // 91999999 is too old, and 100000001 lies in the future.
        const std::int64_t registro = std::stoll(pagina.date_time);
        // A record from the future is no record of this request.
        if (agora - registro > LIMITE_FRESCOR || registro > agora) {
            Gui::alertar("Para prosseguir, é necessário instalar ou ativar a extensão de "
                         "restrições(KMS extension).Após a instalação ou ativação da mesma, atualize "
                         "a página.\nSe o problema persistir, por favor, acione o suporte para obter "
                         "assistência.",
                         "Atenção!");
            poco_error(log, "Kms não sincronizado com a web. actualDatetime: " + std::to_string(agora)
                                + " ctx.date_time: " + pagina.date_time);
            poco_error(log, "Throw: ExcecaoAssinarWeb() ");
            recusaWeb();
        }
    }

    // Refusal is the default: a list without a matching allowed "domain" entry authorises no page.
    bool autorizado = false;
    for (const Restricao& restricao : restricoes) {
        // An entry that is not allowed is skipped, not taken as a veto, so one matching allowed
        // entry is enough wherever it stands in the list.
        if (restricao.type != "domain" || !restricao.allowed)
            continue;
        const std::optional<origemweb::PermissaoDeDominio> permissao =
            origemweb::PermissaoDeDominio::le(restricao.value);
        if (!permissao) {
            poco_warning(log, "Permissão de domínio ignorada: o padrão não é um nome de domínio. compartimento="
                                  + uuidCompartimento + " padrao='" + restricao.value + "'");
            continue;
        }
        if (origem && permissao->permite(*origem)) {
            autorizado = true;
            break;
        }
    }
    if (!autorizado) {
        poco_notice(log, "Não encontrou autorização no dominio: " + pagina.url);
        Gui::alertar("O seu usuário não possui permissão para assinar com o certificado neste "
                     "domínio.\nEntre em contato com o titular do certificado para autorizar a "
                     "solicitação de assinaturas para o seu usuário no dominio:\n" + pagina.url,
                     "Atenção!");
        recusaWeb();
    }

    // The single sign-on pages are exempt from the freshness bound only; this comparison and the
    // next hold for them too. The record keeps the pid as text, so both sides are compared as
    // decimal strings.
    if (std::to_string(pid) != pagina.pid) {
        poco_error(log, "Erro de sincronização entre processos. ppid_sintrg: " + std::to_string(pid)
                            + " ctx.pid: " + pagina.pid);
        recusaWeb();
    }
    // One browser process can own several windows, so an equal pid does not yet prove that the
    // record belongs to this one.
    if (janela != pagina.window) {
        poco_error(log, "Erro de sincronização entre janelas. window_string: " + janela
                            + " ctx.window: " + pagina.window);
        recusaWeb();
    }
    return true;
}

// The template's body lives in this source file, so other units can link only to the instantiation
// made here. Another restriction type needs the members type, allowed and value, and a line of its
// own.
template KEYHUB_API bool OperacoesWebService::verifyContextFromWeb<Compartimento::restricao>(
    const std::string&, std::vector<Compartimento::restricao>, std::int64_t);

} // namespace Qor::KMS
