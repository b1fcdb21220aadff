/*
 * Builds the error ladders for import, pre-authorization and revocation, each a list that pairs a
 * test on the exception with the handler that answers it. A handler may alert the user over the
 * operation's parent window, and the Desfecho it returns tells whether to repeat the step, pass
 * the error on or give up. Handlers keep no state of their own: window, log and credential come
 * from the Situacao they are given.
 */
#include <Qor/KMS/App/CascataDeErros.h>

#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/Portal/Excecoes.h>

namespace Qor::KMS::App::cascata {

namespace {

using escada::Desfecho;
using escada::eh;

void* janelaDe(const escada::Situacao& s)
{
    // The cast is unchecked, so these ladders must run on this namespace's Situacao; a plain
    // escada::Situacao has no janelaPai to read.
    return static_cast<const Situacao&>(s).janelaPai;
}

// A new credential from the operation's own prompt; none ends the operation quietly. A step
// taken before any credential was asked has none to replace.
Desfecho novaCredencial(escada::Situacao& s)
{
    if (s.credencial == nullptr || !s.pedeCredencial)
        return Desfecho::Repassar;
    std::shared_ptr<API::Credenciais::Credencial> nova = s.pedeCredencial();
    if (!nova)
        return Desfecho::Desistir;
    *s.credencial = std::move(nova);
    // The replacement was stored through s.credencial, so the owner of that pointer sees it when
    // the step repeats.
    return Desfecho::Repetir;
}

// The login service still renews the account's login: the user hears it is slow and may try
// again; the operation ends.
Desfecho loginDemorado(escada::Situacao& s, const std::exception& e)
{
    poco_warning(s.log, "[OWS] " + s.operacao + " - " + escada::textoDe(e));
    exibeAlerta(e.what(), "Atenção!", janelaDe(s));
    return Desfecho::Repassar;
}

} // namespace

// The base is filled by position: a field added or moved in escada::Situacao shifts the values
// given here.
Situacao::Situacao(Poco::Logger& log, API::Compartimento& compartimento, std::string operacao, void* janela)
    : escada::Situacao{log, compartimento, std::move(operacao), {}, {}, {}, nullptr, nullptr, {}, 1}, janelaPai(janela)
{
    // The window is captured by value, so the function does not depend on this object's lifetime.
    revogaTodos = revogaOuDesiste([janela](const API::Compartimento& c) {
        return OperacoesWebServiceApp::removeTodosTokensAssinatura(c, janela);
    });
}

std::function<bool(const API::Compartimento&)> revogaOuDesiste(std::function<bool(const API::Compartimento&)> revoga)
{
    // A false from revoga becomes a cancellation exception, so the returned function either gives
    // true or throws.
    return [revoga = std::move(revoga)](const API::Compartimento& c) {
        if (!revoga(c))
            throw Plugin::ExcecaoOperacaoCancelada();
        return true;
    };
}

const std::vector<escada::Degrau>& importacao()
{
    // Built on the first call and shared by later ones, so the returned reference stays valid
    // while the program runs.
    static const std::vector<escada::Degrau> degraus = escada::escada({
        {eh<Portal::ExcecaoPortalDemorado>, loginDemorado},
        {escada::ehRecusaDefinitiva, escada::recusaDefinitiva},
        {eh<API::ExcecaoAutenticacao>,
         [](escada::Situacao& s, const std::exception&) {
             exibeAlerta("Erro de autenticação, tente novamente.", "Erro!", janelaDe(s));
             return novaCredencial(s);
         }},
    });
    return degraus;
}

const std::vector<escada::Degrau>& preAutorizacao()
{
    static const std::vector<escada::Degrau> degraus = escada::escada({
        {eh<Portal::ExcecaoPortalDemorado>, loginDemorado},
        {escada::ehExcedidoMaxPreAuth, escada::excedidoMaxPreAuth},
        {escada::ehRecusaDefinitiva, escada::recusaDefinitiva},
        {eh<API::ExcecaoAutenticacao>,
         [](escada::Situacao& s, const std::exception& e) {
             poco_notice(s.log, escada::textoDe(e));
             exibeAlerta("Erro de autenticação.\n" + escada::textoDe(e), "Erro de autenticação", janelaDe(s));
             // Repeats with s.credencial untouched, unlike the other two ladders, which ask for a
             // new credential first.
             return Desfecho::Repetir;
         }},
    });
    return degraus;
}

const std::vector<escada::Degrau>& revogacao()
{
    static const std::vector<escada::Degrau> degraus = escada::escada({
        {eh<Portal::ExcecaoPortalDemorado>, loginDemorado},
        {escada::ehRecusaDefinitiva, escada::recusaDefinitiva},
        {eh<API::ExcecaoAutenticacao>,
         [](escada::Situacao& s, const std::exception& e) {
             exibeAlerta(escada::mensagemDe(e), "Erro!", janelaDe(s));
             return novaCredencial(s);
         }},
    });
    return degraus;
}

} // namespace Qor::KMS::App::cascata
