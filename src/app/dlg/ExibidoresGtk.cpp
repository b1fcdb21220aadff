/*
 * Connects the program's dialog hooks to their GTK implementations. One installer fills the
 * App::Exibidores set; the other two work on the ServidorGui::Janelas set by reading the current
 * one, replacing entries and storing it back. Hooks that build a dialog here do so inside
 * ThreadGtk::executa and bring the outcome out through captured locals, while the rest delegate to
 * functions of the dialog classes.
 */
#include <Qor/KMS/Plugin/ExibidoresGtk.h>

#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/Plugin/ChecagemVinculo.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/GtkAssinaturaPinDlg.h>
#include <Qor/KMS/Plugin/GtkAssinaturaPushOtp.h>
#include <Qor/KMS/Plugin/GtkAssinaturaQrCode.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/QorAcessoUsuarioDlg.h>
#include <Qor/KMS/Plugin/QorConfiguracoesWeb.h>
#include <Qor/KMS/Plugin/QorMensagens.h>
#include <Qor/KMS/Plugin/QorRedirecionaWebDlg.h>
#include <Qor/KMS/Plugin/QorSolicitaCredencialDlg.h>
#include <Qor/KMS/Plugin/QorStatusDlg.h>
#include <Qor/KMS/Plugin/QorTascorDlg.h>
#include <Qor/KMS/Plugin/RelatorioSuporteDlg.h>
#include <Qor/KMS/Plugin/SolicitaInformacaoDlg.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>
#include <Qor/KMS/ServidorGui.h>

#include <Poco/Logger.h>

namespace Qor::KMS::Plugin {

namespace {

// Obtains the credential for pre-authorising a key and never returns null: a user who gives up
// causes ExcecaoOperacaoCancelada. A PIN compartment gets the PIN dialog. Other types get the
// push/OTP dialog first, and the QR code dialog only if the first one ended without a credential
// but left a QR code behind.
std::shared_ptr<API::Credenciais::Credencial>
credencialPreAutorizacaoChave(const API::Compartimento& compartimento, API::TermoDePreAutorizacao& termo,
                              void* janelaPai)
{
    // The hook's type has no GTK in it, so the cast is unchecked: callers must pass a GtkWidget or
    // null.
    GtkWidget* pai = static_cast<GtkWidget*>(janelaPai);
    std::shared_ptr<API::Credenciais::Credencial> credencial;
    if (compartimento.getTipo() == API::Credenciais::Credencial::PIN) {
        const std::shared_ptr<API::Chave> chave = Conf::VudIvaConf::getInstance(false).getChave(termo.uuidChave(), true);
        ThreadGtk::executa([&] {
            // The typed PIN is wiped with the dialog, once copied.
            GtkAssinaturaPinDlg dlg(chave, termo, DLG_PRE_AUTORIZACAO);
            dlg.exibeDlg(pai, true, false);
            // An empty PIN is how a dismissed dialog shows itself; credencial then stays null and
            // the exception is thrown after the lambda has returned.
            if (!dlg.pin.empty())
                credencial = std::make_shared<API::Credenciais::PIN>(dlg.pin);
        });
        if (!credencial)
            throw ExcecaoOperacaoCancelada();
        return credencial;
    }
    std::shared_ptr<ByteArray> qrCode;
    credencial = GtkAssinaturaPushOtp::exibePreAutorizacao(compartimento, termo, qrCode, nullptr);
    poco_information(Poco::Logger::get("Qor::KMS::App::OperacoesWebServiceApp::preAutorizaPc"),
                     "[OTP] preAutorizaPc: dialogo OTP fechado.");
    // A credential wins over a QR code, even if both were produced.
    if (credencial)
        return credencial;
    if (qrCode && !qrCode->empty()) {
        ThreadGtk::executa([&] {
            GtkAssinaturaQrCode dlg(*qrCode, compartimento.getTipo() == API::Credenciais::Credencial::PSC, true);
            credencial = dlg.obtemCredencial(pai);
        });
    }
    if (!credencial)
        throw ExcecaoOperacaoCancelada();
    return credencial;
}

} // namespace

// Starts from an empty set, so an entry not assigned here keeps its default, and returns whatever
// defineExibidores hands back.
App::Exibidores instalaExibidoresGtk()
{
    App::Exibidores e;
    e.alerta = [](const std::string& mensagem, const std::string& titulo, void* janelaPai) {
        QorMensagens::exibeAlerta(mensagem, titulo, static_cast<GtkWidget*>(janelaPai));
    };
    e.informativo = &QorMensagens::exibeInformativo;
    e.credencial = [](API::Credenciais::Credencial::Tipo tipo, const std::string& titulo, const std::string& texto,
                      void* janelaPai, bool textoCompleto) {
        return QorSolicitaCredencialDlg::obtemCredencial(tipo, titulo, texto, static_cast<GtkWidget*>(janelaPai),
                                                         textoCompleto);
    };
    e.status = [](const std::string& titulo) -> App::StatusDlgPtr { return QorStatusDlg::cria(titulo, true); };
    e.preAutorizacaoChave = &credencialPreAutorizacaoChave;
    e.informacao = [](const std::string& titulo, const std::string& mensagem, const std::string& valorInicial,
                      bool oculto) { return SolicitaInformacaoDlg::solicita(titulo, mensagem, valorInicial, oculto); };
    return App::defineExibidores(std::move(e));
}

// Starts from the set already installed, so entries not assigned below keep their earlier value.
void instalaJanelasGui()
{
    ServidorGui::Janelas j = ServidorGui::janelas();
    j.alerta = [](const std::string& mensagem, const std::string& titulo) { QorMensagens::exibeAlerta(mensagem, titulo); };
    j.escolha = [](const std::string& mensagem, const std::string& botao1, const std::string& botao2,
                   const std::string& botao3, const std::string& titulo) {
        return QorMensagens::exibeEscolha(mensagem, botao1, botao2, botao3, titulo);
    };
    // The type crosses this interface as an int and is cast back unchecked, so it must be a valid
    // Credencial::Tipo value.
    j.credencial = [](int tipo, const std::string& titulo, const std::string& texto, bool textoCompleto) {
        return QorSolicitaCredencialDlg::obtemCredencial(static_cast<API::Credenciais::Credencial::Tipo>(tipo), titulo,
                                                         texto, nullptr, textoCompleto);
    };
    j.redireciona = [](const std::string& tituloJanela, const std::string& cabecalho, const std::string& texto,
                       const std::string& rotuloBotao, const std::string& url) {
        QorRedirecionaWebDlg::exibeRedireciona(tituloJanela, cabecalho, texto, rotuloBotao, url);
    };
    // Returns null when no PIN was typed, and in that case termo and tempo are left as they came.
    // Otherwise the description and the pre-authorisation seconds chosen in the dialog go back
    // through those references.
    j.assinaturaPin = [](const API::Chave& chave, API::TermoDeAutorizacao& termo, unsigned int& tempo,
                         int tipoDialogo) {
        ServidorGui::CredencialPtr pin;
        ThreadGtk::executa([&] {
            // The dialog wants a shared pointer while the hook receives a reference, so it works
            // on its own copy of the key.
            GtkAssinaturaPinDlg dlg(std::make_shared<API::Chave>(chave), termo, tipoDialogo);
            dlg.exibeDlg(nullptr, true, false);
            // Leaves only the inner lambda; the hook itself goes on and returns the null pin.
            if (dlg.pin.empty())
                return;
            pin = std::make_shared<API::Credenciais::PIN>(dlg.pin);
            termo.setDescricao(dlg.descricao);
            tempo = dlg.segundosPreAutorizacao;
        });
        return pin;
    };
    // Returns nothing: the outcome comes back through the reference parameters, which are passed
    // straight on.
    j.assinaturaOnline = [](const API::Compartimento& compartimento, const API::ContextoDeAssinatura& contexto,
                            API::TermoDeAutorizacao& termo, unsigned int& tempo,
                            std::list<std::vector<unsigned char>>& assinaturas,
                            std::shared_ptr<API::Credenciais::TokenAssinatura>& token,
                            std::shared_ptr<ByteArray>& qrCode, int tipoDialogo) {
        GtkAssinaturaPushOtp::exibeAssinatura(compartimento, contexto, termo, tempo, assinaturas, token, qrCode,
                                              tipoDialogo);
    };
    j.assinaturaQrCode = [](const ByteArray& qrCode, bool psc, bool preAutorizacao) {
        ServidorGui::CredencialPtr credencial;
        ThreadGtk::executa([&] {
            GtkAssinaturaQrCode dlg(qrCode, psc, preAutorizacao);
            credencial = dlg.obtemCredencial(nullptr);
        });
        return credencial;
    };
    j.relatorioErro = [](const std::string& origem) { RelatorioSuporteDlg::exibeRelatorioErro(origem, false); };
    j.reautenticacao = [](const std::string& usuario) { return QorAcessoUsuarioDlg::exibeReautenticacao(usuario); };
    j.configuracoesWeb = [](bool soPrimeiraPagina) {
        ThreadGtk::executa([&] {
            QorConfiguracoesWeb dlg(soPrimeiraPagina);
            dlg.exibeDlg(nullptr, true, false);
        });
    };
    // Has to come before the next call, which reads the installed set and adds its own entry.
    // Storing j afterwards would overwrite that entry with the older one held in j.
    ServidorGui::defineJanelas(std::move(j));
    instalaChecagemVinculo();
}

// Replaces just the vinculoPolitica entry, so it can also be called alone without disturbing the
// other hooks.
void instalaChecagemVinculo()
{
    ServidorGui::Janelas j = ServidorGui::janelas();
    j.vinculoPolitica = [](const std::string& conta, const std::string& dia) {
        // A request nobody waits for must not open a login of its own.
        Gui::desabilitaLogin();
        // Adapts the key cache refresh to the callback the check expects, limited to the one
        // account it asks about. The result's own display decision is handed over as data, so the
        // check decides when to show the alert about changed certificates.
        ChecagemVinculo::checaAposAssinatura(conta, dia, [](const std::string& c) {
            const ResultadoAtualizacao r =
                QorTascorDlg::atualizaCacheChaves(nullptr, nullptr, AtualizacaoCertificados::checagem_vinculo, {c});
            // Filled by position: the first two values are both flags, so swapping them would
            // still compile.
            return ChecagemVinculo::Atualizacao{r.houveAlteracao, r.decisao.exibir, r.estadoContas};
        });
    };
    ServidorGui::defineJanelas(std::move(j));
}

} // namespace Qor::KMS::Plugin
