/*
 * Logs an account in at the portal and brings its compartments and keys from the key service into
 * the local configuration and key cache. A login by password or refresh token first obtains a
 * portal token, stores it in the token cache and the account row, and then joins the common path:
 * list the compartments, store the new ones, refresh the keys of them all. Both listings go
 * through one paging helper that limits what the service's total can demand. Login failures are
 * reported through the progress dialog or an alert and then rethrown, while a failed key refresh
 * is logged and ends there. The configuration singleton is the state shared by these steps, so the
 * account has to be stored before its compartments.
 */
#include <Qor/KMS/App/OperacoesWebServiceApp.h>

#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/App/AtualizacaoCacheChaves.h>
#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/UsuarioKMS.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/Portal/ClientePortal.h>
#include <Qor/Portal/Excecoes.h>

#include <Poco/Logger.h>
#include <Poco/Task.h>

#include <glib.h>

#include <algorithm>

namespace Qor::KMS::App {

using Conf::VudIvaConf;

namespace {

// Page sizes of the listings: the service pages them, the manager wants them whole.
constexpr unsigned int kPaginaChaves = 10;
constexpr unsigned int kPaginaCompartimentos = 25;
// The service's total decides when paging stops. A total no account reaches (or a negative
// one read as unsigned) would mean billions of requests and offsets that wrap: it is capped,
// and an empty page ends the listing whatever the total says.
constexpr unsigned int kTotalMaximo = 100000;

// Requests page after page from offset 0 until the offset reaches the last total the service
// reported; `pagina` reads one page at the offset, writes the total and says whether the page
// held anything. A cancelled task stops before the next request. Returns the last total.
template <typename Pagina>
unsigned int paginando(unsigned int tamanho, Poco::Task* tarefa, Pagina&& pagina)
{
    // With pages of 25 and a total of 60 the offsets read are 0, 25 and 50; then 50 + 25 reaches
    // 60 and the loop ends. A total of 0 still costs one request, because the total is known only
    // after the first page.
    unsigned int total = 0;
    for (unsigned int inicio = 0;; inicio += tamanho) {
        if (tarefa != nullptr && tarefa->isCancelled())
            throw Plugin::ExcecaoOperacaoCancelada();
        // The total is overwritten by each page, so a listing that grows or shrinks while it is
        // being read moves the stopping point with it.
        const bool cheia = pagina(inicio, &total);
        // Capped before the comparison below, so the sum there cannot wrap: a total of -1 arrives
        // as 4294967295 and becomes 100000, which with pages of 10 makes 99990 the last offset
        // requested.
        total = std::min(total, kTotalMaximo);
        if (!cheia || inicio + tamanho >= total)
            return total;
    }
}

// The level test saves the logging call, not the building of the text: callers concatenate their
// message before they get here.
void informa(const char* logger, const std::string& texto)
{
    Poco::Logger& log = Poco::Logger::get(logger);
    if (log.information())
        log.information(texto);
}

void erro(const char* logger, const std::string& texto)
{
    Poco::Logger& log = Poco::Logger::get(logger);
    if (log.error())
        log.error(texto);
}

// The portal token in this process's cache and the account row: a new account gets its row,
// a known one its new token.
void guardaConta(const std::string& usuario, const API::AutenticacaoQOrCloud& token)
{
    // The cache is updated before the configuration is touched, so if storing the row throws, this
    // process already holds the new token.
    OperacoesWebService::atualizarTokenCache(usuario, token);
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    if (conf.existeUsuario(usuario))
        conf.alteraTokenUsuario(usuario, token);
    else
        conf.adicionaUsuario(Conf::UsuarioKMS(usuario, token, {}));
}

// The length is passed explicitly, so GLib does not have to look for the terminator. The result is
// a new buffer owned by the caller: it is copied into the string first and must be released with
// g_free, not free or delete.
std::string escapaMarkup(const std::string& texto)
{
    gchar* escapado = g_markup_escape_text(texto.c_str(), static_cast<gssize>(texto.size()));
    std::string r(escapado);
    g_free(escapado);
    return r;
}

} // namespace

// Returns the converted token after storing it for the account. Every failure caught here is
// rethrown once it has been reported, so callers must not show the same alert again, and nothing
// that follows the call in them runs. The specific handlers have to stay ahead of the
// std::exception one, which would otherwise take exceptions derived from it.
API::AutenticacaoQOrCloud OperacoesWebServiceApp::loginPortal(const std::string& usuario,
                                                              const std::string& senha,
                                                              const StatusDlgPtr& dlg)
{
    const char* logger = "Qor::KMS::App::OperacoesWebServiceApp::loginPortal";
    // Declared outside the try block because the handlers use it too.
    const Progresso progresso(dlg);
    informa(logger, "Realizando login no portal para o usuário: " + usuario);
    try {
        VudIvaConf& conf = VudIvaConf::getInstance(false);
        progresso.iniciaEtapa(Internacionalizacao::i18n("Logando usuário no !{SISTEMA_CLOUD_NOME}."));
        informa(logger, "[Cloud] op=request_start endpoint=PortalWS::autorizarUsuarioESenhaOAuth user=" + usuario);
        const Portal::OAuthAutenticacao oauth = conf.getPortalWs(false)->autorizarUsuarioESenhaOAuth(usuario, senha);
        progresso.concluiEtapa(true, Internacionalizacao::i18n("Usuário autenticado."));
        const API::AutenticacaoQOrCloud token = OperacoesWebService::convertAuthQOrCloud(oauth);
        // Reached only when the portal accepted the password and the answer was converted, so a
        // refused login leaves the cached token and the account row as they were.
        guardaConta(usuario, token);
        return token;
    } catch (const Portal::ExcecaoPortalTooManyAttempts&) {
        progresso.concluiEtapa(false, " Excesso de tentativas falhas.");
        exibeAlerta("Não foi possível acessar sua conta.\nUsuário temporariamente bloqueado.\nVocê falhou "
                    "muitas vezes a tentar realizar o login e por segurança a sua conta foi temporariamente "
                    "bloqueada.\nTente novamente mais tarde ou contate um administrador.",
                    "Usuário temporariamente bloqueado.");
        throw;
    } catch (const Web::ExcecaoConexao& e) {
        erro(logger, e.message());
        progresso.encerra(false);
        exibeAlerta("Erro de conexão, verifique a conectividade da sua internet.", "Atenção!");
        throw;
    } catch (const Portal::ExcecaoPortalSenhaIncorreta& e) {
        erro(logger, "ExcecaoPortalSenhaIncorreta: " + e.message());
        progresso.encerra(false);
        // The text mentions the "Esqueceu sua senha?" option only when a link for it is
        // configured; otherwise it sends the user to the administrator of the configured system
        // name.
        const std::string mensagem =
            !Conf::InstallConf::getValue("LINK_ESQUECEU_SENHA").empty()
                ? "Senha incorreta!\n\nTente novamente ou clique em \"Esqueceu sua senha?\" para redefini-la."
                : "Senha incorreta!\n\nTente novamente ou entre em contato com o administrador do "
                      + Conf::InstallConf::getValue("SISTEMA_KMS_NOME") + " para redefini-la.";
        exibeAlerta(mensagem, "Senha incorreta!");
        throw;
    } catch (const Portal::ExcecaoPortalUsuarioInexistente& e) {
        erro(logger, "ExcecaoPortalUsuarioInexistente: " + e.message());
        progresso.encerra(false);
        exibeAlerta("Usuário inexistente!\n\nVerifique o login e senha e tente novamente.", "Usuário inexistente!");
        throw;
    } catch (const std::exception& e) {
        // Anything not recognised above gets no alert here: its text goes to the progress step,
        // and with a null dialog the rethrown exception is what the caller has to report from.
        progresso.concluiEtapa(false, std::string("Erro: ") + e.what());
        throw;
    }
}

// Needs no account storing of its own, since loginPortal has done it by the time it returns. If
// loginPortal throws, no compartment is requested.
void OperacoesWebServiceApp::loginKMS(const std::string& usuario, const std::string& senha,
                                      const StatusDlgPtr& dlg)
{
    informa("Qor::KMS::App::OperacoesWebServiceApp::loginKMS",
            "Iniciando login KMS com usuário e senha para: " + usuario);
    const API::AutenticacaoQOrCloud token = loginPortal(usuario, senha, dlg);
    loginKMS(usuario, token, dlg);
}

// The common end of the logins. It does not write the account row itself; the overloads that take
// a password or a token alone, and the refresh token login, do that before calling it.
void OperacoesWebServiceApp::loginKMS(const std::string& usuario, const API::AutenticacaoQOrCloud& token,
                                      const StatusDlgPtr& dlg)
{
    const char* logger = "Qor::KMS::App::OperacoesWebServiceApp::loginKMS";
    informa(logger, "Iniciando login KMS para o usuário: " + usuario);
    try {
        informa(logger, "Token do portal obtido para '" + usuario
                            + "'. Prosseguindo para obter compartimentos e chaves.");
        const Compartimentos compartimentos = obterCompartimentos(token, dlg);
        VudIvaConf& conf = VudIvaConf::getInstance(false);
        // Compartments already stored for the account are not written again. With A and B stored
        // and B and C returned, only C is written, the keys of B and C are refreshed, and A stays
        // stored because nothing is removed here.
        const std::list<std::string> guardados = conf.getUuidCompartimentosUsuario(usuario);
        for (const auto& c : compartimentos)
            if (std::find(guardados.begin(), guardados.end(), c->getUuid()) == guardados.end())
                conf.setCompartimento(*c, usuario);
        // A std::exception raised while reading keys does not come back from this call, so the
        // login counts as done once the compartments are stored, even if the key cache could not
        // be refreshed.
        atualizaCacheChaves(compartimentos, dlg);
    } catch (const std::exception& e) {
        Progresso(dlg).concluiEtapa(false, std::string("Erro: ") + e.what());
        throw;
    }
}

// For callers that hold a token but not the user name. The name is asked of the portal with the
// access token, so the token must carry one; a login that has just a refresh token goes through
// loginKMSRefreshToken.
void OperacoesWebServiceApp::loginKMS(const API::AutenticacaoQOrCloud& token, const StatusDlgPtr& dlg)
{
    const char* logger = "Qor::KMS::App::OperacoesWebServiceApp::loginKMS";
    const Progresso progresso(dlg);
    informa(logger, "Iniciando login KMS com token do portal.");
    progresso.iniciaEtapa("Obtendo dados do usuário.");
    informa(logger, "[Cloud] op=request_start endpoint=PortalWS::recuperaUserName");
    // There is no handler around this request: a failure goes straight to the caller, before any
    // account is stored.
    const std::string usuario =
        VudIvaConf::getInstance(false).getPortalWs(false)->recuperaUserName(token.getAccessToken());
    progresso.concluiEtapa(true, "Dados do usuário " + usuario + " obtido.");
    // Without the account row the compartments stored next would belong to no account: no
    // portal token could be renewed for their keys, and the account would not be listed.
    guardaConta(usuario, token);
    loginKMS(usuario, token, dlg);
}

void OperacoesWebServiceApp::loginKMSRefreshToken(const std::string& usuario, const std::string& refreshToken,
                                                  const StatusDlgPtr& dlg)
{
    informa("Qor::KMS::App::OperacoesWebServiceApp::loginKMS", "Iniciando login KMS com token do portal para: " + usuario);
    // Built from the refresh token alone the login has no access token: it is renewed before
    // the first request.
    const API::AutenticacaoQOrCloud token = OperacoesWebService::convertAuthQOrCloud(
        VudIvaConf::getInstance(false).getPortalWs(false)->renovaAccessToken(refreshToken));
    // The renewed token is stored, not the one received. A failed renewal throws earlier and
    // leaves the account untouched.
    guardaConta(usuario, token);
    loginKMS(usuario, token, dlg);
}

// Renews the portal token in the cache and the account row and stops there: compartments and keys
// are not read again.
API::AutenticacaoQOrCloud OperacoesWebServiceApp::reautenticaUsuario(const std::string& usuario,
                                                                     const std::string& senha,
                                                                     const StatusDlgPtr& dlg)
{
    return loginPortal(usuario, senha, dlg);
}

// Works through the compartments one at a time and gives up at the first exception. Those already
// reconciled keep their new keys, the remaining ones keep what the cache had, and the caller is
// not told.
void OperacoesWebServiceApp::atualizaCacheChaves(const Compartimentos& compartimentos, const StatusDlgPtr& dlg)
{
    const char* logger = "Qor::KMS::App::OperacoesWebServiceApp::atualizaCacheChaves";
    const Progresso progresso(dlg);
    informa(logger, "Iniciando atualização do cache de chaves para todos os compartimentos.");
    try {
        progresso.iniciaEtapa("");
        std::size_t i = 0, total = 0;
        for (const auto& compartimento : compartimentos) {
            // The counter is incremented inside the text, so the first of three compartments shows
            // as 1 of 3 before its keys are requested.
            progresso.alteraTextoEtapa("Obtendo certificados de " + std::to_string(++i) + " de "
                                       + std::to_string(compartimentos.size()) + " compartimentos");
            // Without a task the paging cannot be cancelled. obterChaves throws instead of
            // returning the pages read so far, so a listing interrupted by an error never reaches
            // the reconciliation below.
            const Chaves chaves = obterChaves(compartimento, nullptr);
            atualizaChavesCompartimento(compartimento, chaves);
            // Counts the keys the service listed, not the ones that changed in the cache.
            total += chaves.size();
        }
        progresso.concluiEtapa(true, "Obtidos " + std::to_string(total) + " chave(s)/certificado(s).");
    } catch (const std::exception& e) {
        erro(logger, e.what());
        progresso.concluiEtapa(false, "Erro ao obter certificados.");
    }
}

// Uses the given token for all pages and does not renew it; a refusal leaves as an exception and
// the pages already read are discarded. Callers that want renewal wrap the whole call, as
// obterTodosCompartimentos does.
Compartimentos OperacoesWebServiceApp::obterCompartimentos(const API::AutenticacaoQOrCloud& token,
                                                           const StatusDlgPtr& dlg)
{
    const char* logger = "Qor::KMS::App::OperacoesWebServiceApp::obterCompartimentos";
    const Progresso progresso(dlg);
    progresso.iniciaEtapa("Obtendo compartimentos do usuário.");
    auto servico = VudIvaConf::getInstance(false).getKmsService(false);
    Compartimentos todos;
    std::list<std::string> descartados;
    informa(logger, "[KMS] op=request_start endpoint=KMSService::obterCompartimentos");
    const unsigned int total = paginando(kPaginaCompartimentos, nullptr, [&](unsigned int inicio, unsigned int* t) {
        // The list of dropped compartments grows across pages, so its size before the request
        // shows whether this page added to it. A page whose 25 entries were all dropped comes back
        // empty but raises the size from 0 to 25, and paging goes on.
        const std::size_t antes = descartados.size();
        Compartimentos pagina = servico->obterCompartimentos(token, inicio, kPaginaCompartimentos, t, &descartados);
        // Compartments dropped for their state still count as read.
        const bool vazia = pagina.empty() && descartados.size() == antes;
        // Splicing moves the nodes without copying and leaves the page empty, which is why
        // emptiness is tested before it.
        todos.splice(todos.end(), pagina);
        // The helper caps the total only after this function returns, so the progress text applies
        // the cap itself. With a total of 60 it reads 25, 50 and then 60 of 60, the last held down
        // from 75.
        const unsigned int total = std::min(*t, kTotalMaximo);
        progresso.alteraTextoEtapa("Obtido " + std::to_string(std::min(inicio + kPaginaCompartimentos, total))
                                   + " de " + std::to_string(total) + " compartimento(s).");
        return !vazia;
    });
    informa(logger, "[KMS] op=response_ok endpoint=KMSService::obterCompartimentos compartimentos="
                        + std::to_string(todos.size()) + " x_total_count=" + std::to_string(total)
                        + " status_invalidos=" + std::to_string(descartados.size()));
    progresso.concluiEtapa(true, "Obtido " + std::to_string(todos.size()) + " compartimento(s).");
    // Comes after paging has finished, so the user gets one alert for the whole listing and none
    // when it fails.
    alertaStatusInvalidos(descartados);
    return todos;
}

// Cancellation is checked between pages and ends in an exception, so the caller gets the whole
// listing or none of it.
Chaves OperacoesWebServiceApp::obterChaves(const std::shared_ptr<API::Compartimento>& compartimento,
                                           Poco::Task* tarefa)
{
    const char* logger = "Qor::KMS::App::OperacoesWebServiceApp::obterChaves";
    informa(logger, "[KMS] op=request_start endpoint=KMSService::obterChaves compartimento=" + compartimento->getUuid());
    auto servico = VudIvaConf::getInstance(false).getKmsService(false);
    Chaves todas;
    const unsigned int total = paginando(kPaginaChaves, tarefa, [&](unsigned int inicio, unsigned int* t) {
        // A token renewed by another thread between pages is picked up.
        Chaves pagina = OperacoesWebService::comTokenDoPortal(
            *compartimento, nullptr, [&](const API::AutenticacaoQOrCloud& portal) {
                // The page is added to the result only after comTokenDoPortal returns, so
                // repeating this request at the same offset would not duplicate keys.
                return servico->obterChaves(compartimento, portal, inicio, kPaginaChaves, t);
            });
        const bool vazia = pagina.empty();
        todas.splice(todas.end(), pagina);
        return !vazia;
    });
    informa(logger, "[KMS] op=response_ok endpoint=KMSService::obterChaves compartimento=" + compartimento->getUuid()
                        + " chaves=" + std::to_string(todas.size()) + " x_total_count=" + std::to_string(total));
    return todas;
}

// Repeats until the listing succeeds, the user declines to recover the account, or another error
// occurs. The task is checked at the start of each attempt, but the listing itself receives none,
// so its paging does not stop for a cancellation.
Compartimentos OperacoesWebServiceApp::obterTodosCompartimentos(const std::string& usuario, Poco::Task* tarefa)
{
    const char* logger = "Qor::KMS::App::OperacoesWebServiceApp::obterTodosCompartimentos";
    informa(logger, "Obtendo todos os compartimentos para o usuário: " + usuario);
    for (;;) {
        try {
            if (tarefa != nullptr && tarefa->isCancelled())
                throw Plugin::ExcecaoOperacaoCancelada();
            // A refusal part-way reads the listing again from its first page.
            return OperacoesWebService::comTokenDoPortal(usuario, tarefa, [](const API::AutenticacaoQOrCloud& portal) {
                return obterCompartimentos(portal, nullptr);
            });
        } catch (const API::ExcecaoPortalToken& e) {
            erro(logger, e.fullText());
            // A false answer ends the loop by rethrowing the token error; a true one leads to a
            // new attempt.
            if (!Plugin::Gui::exibeRecuperaUsuario(usuario))
                throw;
            // Drops the cached token so that the next attempt does not begin with the one just
            // refused.
            OperacoesWebService::invalidarTokenCache(usuario);
        } catch (const std::exception& e) {
            erro(logger, e.what());
            erro(logger, "[KMS] op=response_error endpoint=KMSService::obterCompartimentos user=" + usuario
                             + " error=\"" + e.what() + "\"");
            throw;
        }
    }
}

// The exception pointer handed to the reconciliation is not looked at afterwards, so callers learn
// the outcome from the boolean alone; an exception thrown by the call still reaches them.
bool atualizaChavesCompartimento(const std::shared_ptr<API::Compartimento>& compartimento,
                                 const Chaves& chavesObtidas)
{
    std::exception_ptr semTroca;
    return reconciliaChaves(compartimento, chavesObtidas, kReconciliacaoLogin, semTroca);
}

void alertaStatusInvalidos(const std::list<std::string>& compartimentos)
{
    if (compartimentos.empty())
        return;
    std::string detalhe;
    // Each entry is preceded by a line break, so the log shows the count and then one entry per
    // line. In the dialog one more break is added, which leaves a blank line before the list.
    for (const std::string& linha : compartimentos)
        detalhe += "\n" + linha;
    const std::string n = std::to_string(compartimentos.size());
    erro("alertaStatusInvalidos", "[KMS][obterCompartimentos] compartimentos com status invalido=" + n + detalhe);
    std::string mensagem = "Eles não serão exibidos na lista de certificados. Verifique se há uma versão mais "
                           "recente do aplicativo";
    const std::string email = Conf::InstallConf::getValue("E_MAIL_SUPORTE");
    if (!email.empty()) {
        // The address goes into both the target and the visible text of a link, where a raw
        // ampersand or quote would break the markup.
        const std::string e = escapaMarkup(email);
        mensagem += " ou entre em contato com o suporte pelo e-mail <a href=\"mailto:" + e + "\">" + e + "</a>.";
    } else {
        mensagem += " ou entre em contato com o suporte.";
    }
    // The message already contains a link, so it cannot be escaped as a whole; the entries are
    // escaped on their own, because characters such as an ampersand in them would be read as
    // markup.
    exibeInformativo("Não foi possível reconhecer o estado de " + n + " compartimento(s) da sua conta.",
                     "Compartimento com estado desconhecido", true, mensagem + "\n" + escapaMarkup(detalhe));
}

} // namespace Qor::KMS::App
