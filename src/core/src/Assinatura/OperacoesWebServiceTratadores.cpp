// The error dialogs and clean-up handlers that the signing operations and the desktop manager
// share.

#include <Qor/KMS/OperacoesWebService.h>

#include "OperacoesWebServiceInterno.h"

#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/KSP/ConfiguradorKSP.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>

#include <Poco/URI.h>

#include <atomic>

namespace Qor::KMS {

using API::Compartimento;
using API::Credenciais::Credencial;
using Conf::VudIvaConf;
using Plugin::Gui;
using namespace interno;

namespace {

// Atomic because the setter and the handlers that read it may run on different threads. It starts
// true, so the dialogs it governs appear until someone turns them off.
std::atomic<bool> dialogosGenericos{true};

const char* const TITULO = "Atenção!";

// The help page on the host of the service this installation talks to, always over TLS.
std::string paginaDeAjuda()
{
    // Only the host, and sometimes the port, is taken from the configured address; its path and
    // query are dropped.
    Poco::URI uri(VudIvaConf::getInstance(false).getUrlWs());
    Poco::URI ajuda;
    ajuda.setScheme("https");
    ajuda.setHost(uri.getHost());
    // A port is carried over only from an https address, since the port of a plain http one cannot
    // be expected to speak TLS. An https service on 8443 gives a help page on 8443, while an http
    // service on 8080 gives one on the default port 443.
    if (uri.getScheme() == "https" && uri.getPort() != 443)
        ajuda.setPort(uri.getPort());
    ajuda.setPath("/kms/ajuda/index.jsf");
    return ajuda.toString();
}

// The compartment is gone from the account on the server: remove it here and tell the user.
void removeCompartimentoEAvisa(const Compartimento& compartimento, const char* funcao, const char* texto)
{
    poco_notice(logger(funcao), compartimento.getUuid());
    // Removed before the message is shown, so the local configuration no longer waits on the user
    // reading it. The text in `texto` must hold exactly one %s, which the holder's name fills.
    VudIvaConf::getInstance(false).removeCompartimento(compartimento);
    Gui::alertar(Internacionalizacao::i18n_args(texto, compartimento.getTitularNome()), TITULO);
}

} // namespace

// Applies to the whole process, not to the calling thread or to one operation. It silences the
// connection and TLS dialogs and the credential type notice; the server error and removed
// compartment windows do not consult it.
void OperacoesWebService::exibeDlgsErrosGenericos(bool exibir)
{
    dialogosGenericos = exibir;
}

bool OperacoesWebService::exibeDlgsErrosGenericos()
{
    return dialogosGenericos;
}

// Returns whether the caller should try the operation again. With the generic dialogs turned off
// it answers false without asking, which a caller sees just as it sees the user's cancel, so an
// unattended caller does not retry for ever on an answer nobody gave.
bool OperacoesWebService::exibeErroConexao()
{
    poco_information(logger("exibeErroConexao"), "Exibindo diálogo de erro de conexão.");
    if (!exibeDlgsErrosGenericos())
        return false;
    const Plugin::RetornoGui resposta = Gui::escolha(
        i18n("Erro de conexão com o !{SISTEMA_KMS_NOME}!\nOcorreu um erro de conexão que parece "
             "estar relacionado a uma interferência na comunicação com o !{SISTEMA_KMS_NOME}. "
             "Alguns antivírus e firewalls são conhecidos por causarem este tipo de interferência, "
             "e neste caso é necessário adicionar o !{SISTEMA_KMS_NOME} na lista de liberações "
             "(Whitelist) do seu antivírus ou firewall.\nDepois de liberado, clique em \"Tentar "
             "novamente\"; para revisar o endereço do serviço, clique em \"Editar configurações...\"."),
        i18n("Tentar novamente"), i18n("Editar configurações..."), i18n("Cancelar"), TITULO);
    // Editing the settings is not an answer of its own: once the configuration window call
    // returns, the function goes on to return true, so the next attempt can use what was changed.
    if (resposta == Plugin::OPCAO_2)
        Gui::exibeConfiguracaoWeb(true);
    // Only the third button ends the attempts; the first and second both mean another try.
    return resposta != Plugin::OPCAO_3;
}

// Unlike exibeErroConexao this gives the caller no answer to act on: it informs the user, and what
// happens to the operation stays with the caller.
void OperacoesWebService::exibeErroSSL()
{
    Poco::Logger& log = logger("exibeErroSSL");
    poco_information(log, "Exibindo diálogo de erro de SSL.");
    if (!exibeDlgsErrosGenericos())
        return;
    std::string texto =
        "Erro de conexão com o !{SISTEMA_KMS_NOME}!\nOcorreu um erro de conexão que parece estar "
        "relacionado a uma interferência na comunicação\ncom o !{SISTEMA_KMS_NOME}. Alguns antivírus "
        "e firewalls são conhecidos por causarem este tipo de\ninterferência, e neste caso é "
        "necessário adicionar o !{SISTEMA_KMS_NOME} na lista de liberações (Whitelist)\ndo seu "
        "antivírus ou firewall.";
    // The help button is offered only where the installation's customisation is "cloud"; the
    // others get the same text with a plain alert.
    if (Conf::InstallConf::getValue("CUSTOMIZACAO_ID") != "cloud") {
        Gui::alertar(i18n(texto.c_str()), TITULO);
        return;
    }
    // Appended before i18n is called, so that the placeholder in this sentence goes through it
    // together with the rest of the text.
    texto += "\nClique no botão AJUDA para acessar o FAQ do !{SISTEMA_KMS_NOME} para mais informações.";
    if (Gui::escolha(i18n(texto.c_str()), "Ajuda", "OK", "", TITULO) == Plugin::OPCAO_1) {
        const std::string url = paginaDeAjuda();
        Conf::Util::executaBrowserUrl(url);
        poco_information(log, "Acessando FAQ para ajuda com erro de SSL. URL: " + url);
    }
}

// The key's uuid alone decides what is removed; the compartment and the second argument take no
// part. The user sees no window, only the log tells of it.
void OperacoesWebService::trataChaveInexistente(const Compartimento&, const std::string&,
                                                const std::string& uuidChave)
{
    poco_error(logger("trataChaveInexistente"), "Chave não existe" + uuidChave + ". Removendo..");
    // The KSP entry goes first and the configuration's second. If the first call throws, the
    // second is not reached and the configuration still lists the key, so a later call can start
    // from it again.
    KSP::ConfiguradorKSP::getInstance().removeChave(uuidChave);
    VudIvaConf::getInstance(false).removeChave(uuidChave);
}

// Drops the stored token that the key and the application name together, without asking or telling
// the user. The key itself is left in place, unlike in trataChaveInexistente.
void OperacoesWebService::trataTokenPreAutorizacaoInexistente(const std::string& uuidChave,
                                                              const std::string& aplicacao)
{
    poco_error(logger("trataTokenPreAutorizacaoInexistente"),
               "Token de pré-autorização não existente: uuidChave: " + uuidChave
                   + " Aplicação: " + aplicacao + " Removendo...");
    VudIvaConf::getInstance(false).removeTokenAssinatura(uuidChave, aplicacao);
}

// The log line carries this function's name, passed on as text, so that the two callers of the
// shared helper can be told apart in the log.
void OperacoesWebService::tratarCompartimentoInexistente(const Compartimento& compartimento)
{
    removeCompartimentoEAvisa(
        compartimento, "tratarCompartimentoInexistente",
        "O usuário %s foi removido do seu !{SISTEMA_KMS_NOME}.\nOs certificados associados a este "
        "usuário foram desinstalados de seu computador. Caso não esteja ciente sobre a remoção de "
        "seu compartimento do !{SISTEMA_KMS_NOME}, entre em contato com o suporte.");
}

// The pointer is dereferenced unchecked, here and in the other shared_ptr overloads below, so it
// must hold a compartment.
void OperacoesWebService::tratarCompartimentoInexistente(const std::shared_ptr<Compartimento>& compartimento)
{
    tratarCompartimentoInexistente(*compartimento);
}

// Losing the authorization is handled locally like losing the compartment, with the same removal;
// only the text and the logger differ. Getting the authorization back on the server does not undo
// the removal made here.
void OperacoesWebService::tratarCompartimentoSemAutorizacao(const Compartimento& compartimento)
{
    removeCompartimentoEAvisa(
        compartimento, "tratarCompartimentoSemAutorizacao",
        "Foi revogado a autorização para solicitação de assinaturas do usuário %s no "
        "!{SISTEMA_KMS_NOME}.\nOs certificados associados a este usuário foram desinstalados de "
        "seu computador. Caso não esteja ciente sobre a revogação da autorização, entre em contato "
        "com usuário responsável pelo(s) certificado(s) ou com o suporte.");
}

void OperacoesWebService::tratarCompartimentoSemAutorizacao(const std::shared_ptr<Compartimento>& compartimento)
{
    tratarCompartimentoSemAutorizacao(*compartimento);
}

// Returning normally means "go on and try again"; giving up is reported by
// ExcecaoOperacaoCancelada. Callers therefore need no result to check, but must let that exception
// pass if the operation is to stop.
void OperacoesWebService::tratarErroServidor()
{
    switch (Gui::escolha(i18n("Ocorreu um erro no servidor do !{SISTEMA_KMS_NOME}.\nTente realizar a "
                              "operação novamente, caso o problema persistir, entre em contato com "
                              "o suporte.\n\nDeseja tentar novamente?"),
                         "Sim", "Enviar relatório de suporte", "Cancelar", "Erro no servidor")) {
    case Plugin::OPCAO_1:
        return;
    // Asking for the support report also returns normally, so the caller cannot tell it from "Sim"
    // and carries on in the same way.
    case Plugin::OPCAO_2:
        Gui::exibeErroGenerico();
        return;
    // Covers the cancel button and any other result the window may give, so an unexpected answer
    // stops the operation instead of repeating it.
    default:
        throw Plugin::ExcecaoOperacaoCancelada();
    }
}

// Switches the compartment between PIN and OTP after the service showed that the type held here is
// wrong. Each call flips the type, so a second call for the same refusal would put the wrong one
// back: call it once per refusal and then ask for the credential anew.
void OperacoesWebService::tratarTipoCredencialIncorreta(Compartimento& compartimento, bool exibirAviso)
{
    Poco::Logger& log = logger("tratarTipoCredencialIncorreta");
    poco_information(log, "Iniciando tratamento de tipo de credencial incorreta para o compartimento: "
                              + compartimento.getUuid());
    // Has to run before setTipo, because the text is chosen by the old type: a compartment still
    // marked PIN is told that it now uses a password generated by the phone. Suppressing the
    // notice does not suppress the conversion.
    if (exibirAviso && exibeDlgsErrosGenericos())
        Gui::alertar(compartimento.getTipo() == Credencial::PIN
                         ? i18n("A autenticação de sua conta do !{SISTEMA_KMS_NOME} para realização\n"
                                "de assinaturas foi alterado para senha gerada por celular.")
                         : i18n("A autenticação de sua conta do !{SISTEMA_KMS_NOME} para realização\n"
                                "de assinaturas foi alterada para autenticação via senha simples."),
                     TITULO);
    // OTP becomes PIN, and anything else becomes OTP.
    const Credencial::Tipo novo = compartimento.getTipo() == Credencial::OTP ? Credencial::PIN : Credencial::OTP;
    compartimento.setTipo(novo);
    poco_information(log, "Convertendo tipo de credencial. Compartimento: " + compartimento.getUuid()
                              + " Novo tipo: " + nomeDoTipo(novo));
    // The type is changed in the caller's object above and in the configuration here. With only
    // the first, the old type would come back when the compartment is next read from the
    // configuration.
    VudIvaConf::getInstance(false).setCompartimentoTipo(compartimento, novo);
    poco_information(log, "Tratamento de tipo de credencial incorreta finalizado para o compartimento: "
                              + compartimento.getUuid());
}

void OperacoesWebService::tratarTipoCredencialIncorreta(const std::shared_ptr<Compartimento>& compartimento,
                                                        bool exibirAviso)
{
    poco_information(logger("tratarTipoCredencialIncorreta"),
                     "Iniciando tratamento de tipo de credencial incorreta para o compartimento: "
                         + compartimento->getUuid());
    tratarTipoCredencialIncorreta(*compartimento, exibirAviso);
}

} // namespace Qor::KMS
