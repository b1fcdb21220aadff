/*
 * Drives a dialog that imports a certificate into a compartment, pre-authorizes its signatures,
 * revokes those pre-authorizations or opens the portal. The constructor wires the buttons, and two
 * settings decide which of them appear. The three compartment operations run inside executa, get
 * their target from escolheCompartimento and raise a flag just before calling the web service
 * layer, so that a failure is told to the user only when the operation has not done so. An
 * operation that ends the dialog first records in posterior_ what should follow, then calls
 * finalizaDlg, which ends the loop exibeDlg is waiting in.
 */
#include <Qor/KMS/Plugin/QorGerenciarCompartimentoDlg.h>

#include <Qor/Exception.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/EscolheArquivo.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/Plugin/SelecionaCompartimentoDlg.h>

#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/String.h>

#include <functional>

namespace Qor::KMS::Plugin {

namespace {

// Only the exact text "1" turns a setting on: "true", "01" or an empty value all count as off.
bool ligada(const char* chave)
{
    return Conf::InstallConf::getValue(chave) == "1";
}

Poco::Logger& log(const char* handler)
{
    return Poco::Logger::get(std::string("Qor::KMS::Plugin::QorGerenciarCompartimentoDlg::") + handler);
}

// The operations show their own messages: what they throw is logged. Whatever fails around
// them (the store, the prompts) the user would not see otherwise, so it is told too.
void executa(const char* handler, GtkWidget* janela, const std::function<void(bool& naOperacao)>& corpo)
{
    // The body raises this through its reference and nothing lowers it again, so a failure after
    // the operation has returned is also only logged.
    bool naOperacao = false;
    try {
        // A cancellation ends silently here, with neither log nor alert, whatever the flag says.
        // An exception that is not a std::exception leaves executa.
        corpo(naOperacao);
    } catch (const ExcecaoOperacaoCancelada&) {
    } catch (const std::exception& e) {
        // The pointer form of the cast gives null for a foreign exception instead of throwing, and
        // what() then supplies the text.
        const auto* qor = dynamic_cast<const Qor::Exception*>(&e);
        const std::string texto = qor ? qor->fullText() : std::string(e.what());
        log(handler).error(texto);
        if (!naOperacao)
            App::exibeAlerta(texto, "Atenção!", janela);
    }
}

} // namespace

// compartimento may be null, in which case each operation asks for one. The base constructor runs
// first and loads gerenciarCompartimento.glade, which obtemWidgets then searches.
QorGerenciarCompartimentoDlg::QorGerenciarCompartimentoDlg(std::shared_ptr<API::Compartimento> compartimento,
                                                           QorTascorDlg* janelaPrincipal)
    : QorGtkDlg("gerenciarCompartimento", Internacionalizacao::i18n("Gerenciar certificado")),
      compartimento_(std::move(compartimento)), janelaPrincipal_(janelaPrincipal)
{
    // A missing id makes obtemWidgets throw, so the layout must hold even the widgets that the
    // settings below hide.
    obtemWidgets({{"bt_importarCertificado", &btImportarCertificado_},
                  {"bt_preAutorizarCompartimento", &btPreAutorizarCompartimento_},
                  {"bt_removerPreAutorizacoes", &btRemoverPreAutorizacoes_},
                  {"bt_irParaCloud", &btIrParaCloud_},
                  {"bt_fechar", &btFechar_},
                  {"label_bt_ir", &labelBtIr_},
                  {"lb_outrasOperacoes", &lbOutrasOperacoes_},
                  {"lb_titulo_outrasOperacoes", &lbTituloOutrasOperacoes_},
                  {"box_preAutorizarCompartimento", &boxPreAutorizarCompartimento_}});

    if (ligada("HABILITA_GERENCIA_CERTIFICADO")) {
        // GTK style rules select a widget by this name, so renaming it here detaches the button
        // from any rule written for the old one.
        gtk_widget_set_name(btIrParaCloud_, "fLaranja_lBranca");
        const char* rotulo = Internacionalizacao::i18n("Ir para o !{SISTEMA_CLOUD_NOME}");
        gtk_label_set_text(GTK_LABEL(labelBtIr_), rotulo);
        // The visible text sits in a separate label, so the button's accessible name is set from
        // the same string to keep the two in step.
        atk_object_set_name(gtk_widget_get_accessible(btIrParaCloud_), rotulo);
        gtk_label_set_text(GTK_LABEL(lbOutrasOperacoes_),
                           Internacionalizacao::i18n("Acesse o !{SISTEMA_CLOUD_NOME} para outras operações como "
                                                     "alterar/recuperar senha, cadastrar novo smartphone, solicitar "
                                                     "novo certificado e etc."));
        CallbackGtk::conecta(btIrParaCloud_, "clicked", [this](GtkButton*) { callback_bt_irParaCloud(); });
    } else {
        gtk_widget_hide(lbTituloOutrasOperacoes_);
        gtk_widget_hide(lbOutrasOperacoes_);
        gtk_widget_hide(btIrParaCloud_);
    }

    gtk_widget_set_name(btRemoverPreAutorizacoes_, "fLaranja_lBranca");
    gtk_widget_set_name(btImportarCertificado_, "fLaranja_lBranca");
    gtk_widget_set_name(btFechar_, "fBranco_lPreta");

    // The setting shows the action as well as enabling it: an enabled action nobody can reach
    // would be a setting that does nothing.
    if (ligada("PRE_AUTORIZAR_COMPARTIMENTO")) {
        gtk_widget_set_name(btPreAutorizarCompartimento_, "fLaranja_lBranca");
        CallbackGtk::conecta(btPreAutorizarCompartimento_, "clicked",
                             [this](GtkButton*) { callback_bt_preAutorizarCompartimento(); });
    } else {
        gtk_widget_hide(boxPreAutorizarCompartimento_);
        gtk_widget_hide(btPreAutorizarCompartimento_);
    }

    CallbackGtk::conecta(btRemoverPreAutorizacoes_, "clicked", [this](GtkButton*) { callback_bt_removerPreAutorizacoes(); });
    // Closing this way leaves posterior_ untouched, so no follow-up is requested.
    CallbackGtk::conecta(btFechar_, "clicked", [this](GtkButton*) { finalizaDlg(); });
    CallbackGtk::conecta(btImportarCertificado_, "clicked", [this](GtkButton*) { callback_bt_importarCertificado(); });
}

QorGerenciarCompartimentoDlg::~QorGerenciarCompartimentoDlg() = default;

std::shared_ptr<API::Compartimento> QorGerenciarCompartimentoDlg::escolheCompartimento(const std::string& prompt)
{
    // A compartment given at construction wins and the prompt goes unused. Otherwise the choice is
    // returned without being stored, so the next operation asks again; callers must test for null.
    if (compartimento_)
        return compartimento_;
    return SelecionaCompartimentoDlg::selecionaCompartimento(prompt, obtemJanela());
}

std::string QorGerenciarCompartimentoDlg::escolheArquivoCertificado()
{
    // A pattern added here also needs a decision in ehArquivoLote: whatever is not csv is imported
    // as a single key file.
    return escolheArquivoAbrir("Abrir arquivo de certificado(s)",
                               {{"Cert Files (*.pfx;*.p12;*.csv)", {"*.pfx", "*.p12", "*.csv"}}});
}

// Only the last extension counts, in any case: "Lote.CSV" yields "CSV", then "csv", and is a
// batch; "lote.csv.p12" yields "p12" and is not.
bool QorGerenciarCompartimentoDlg::ehArquivoLote(const std::string& caminho)
{
    return Poco::toLower(Poco::Path(caminho).getExtension()) == "csv";
}

void QorGerenciarCompartimentoDlg::callback_bt_importarCertificado()
{
    executa("callback_bt_importarCertificado", obtemJanela(), [this](bool& naOperacao) {
        const auto compartimento = escolheCompartimento("Selecione um compartimento para importar o certificado.");
        if (!compartimento)
            return;
        const std::string caminho = escolheArquivoCertificado();
        if (caminho.empty())
            return;
        // Raised after both prompts: a failure in either of them still reaches the user as an
        // alert.
        naOperacao = true;
        const bool importado =
            ehArquivoLote(caminho)
                ? App::OperacoesWebServiceApp::importaLoteChaves(*compartimento, Poco::Path(caminho), obtemJanela())
                : App::OperacoesWebServiceApp::importarChave(*compartimento, Poco::Path(caminho), obtemJanela());
        // An import that reports false keeps the dialog open and posterior_ unchanged, so the user
        // can try again.
        if (!importado)
            return;
        log("callback_bt_importarCertificado")
            .information("Acessando a tela para importar certificado para o compartimento: '" +
                         compartimento->getUuid() + "'");
        posterior_ = Posterior::AtualizaCertificados;
        finalizaDlg();
    });
}

void QorGerenciarCompartimentoDlg::callback_bt_preAutorizarCompartimento()
{
    executa("callback_bt_preAutorizarCompartimento", obtemJanela(), [this](bool& naOperacao) {
        const auto compartimento = escolheCompartimento(
            "Selecione um compartimento para pré-autorizar assinaturas para todos os certificados do compartimento.");
        if (!compartimento)
            return;
        const API::TermoDePreAutorizacao termo("APP", "Pré-autoriza compartimento.", 1000000, 31536000);
        naOperacao = true;
        // The list shows the outcome whatever it was: the operation told the user already.
        posterior_ = Posterior::RecarregaLista;
        // Failure must close the dialog too, so everything is caught, cancellation included.
        try {
            App::OperacoesWebServiceApp::preAutorizaCompartimento(*compartimento, termo, obtemJanela());
        } catch (...) {
            log("callback_bt_preAutorizarCompartimento")
                .information("Acessando a tela para pré-autorizar assinaturas para o compartimento: '" +
                             compartimento->getUuid() + "'");
            finalizaDlg();
            // The bare throw keeps the exception's type, which executa needs to tell a
            // cancellation from an error.
            throw;
        }
        log("callback_bt_preAutorizarCompartimento")
            .information("Acessando a tela para pré-autorizar assinaturas para o compartimento: '" +
                         compartimento->getUuid() + "'");
        finalizaDlg();
    });
}

// Unlike pre-authorization, this closes the dialog and asks for a reload only when the operation
// reports success; a false result or an exception leaves it open.
void QorGerenciarCompartimentoDlg::callback_bt_removerPreAutorizacoes()
{
    executa("callback_bt_removerPreAutorizacoes", obtemJanela(), [this](bool& naOperacao) {
        Poco::Logger& l = log("callback_bt_removerPreAutorizacoes");
        const auto compartimento =
            escolheCompartimento("Selecione um compartimento para a revogação de todas as pré-autorizações.");
        if (!compartimento) {
            l.information("Acessando a tela para cancelar a seleção de compartimento para revogar pré-autorizações.");
            return;
        }
        // Logged before the call, so an attempt that throws still leaves the compartment's
        // identifier in the log.
        l.information("Acessando a tela para revogar todas as pré-autorizações para o compartimento: '" +
                      compartimento->getUuid() + "'");
        naOperacao = true;
        // The operation waits for its own task: nothing else of the shared manager is awaited.
        if (!App::OperacoesWebServiceApp::removeTodosTokensAssinatura(*compartimento, obtemJanela()))
            return;
        l.information("Acessando a tela para revogar pré-autorizações para o compartimento '" +
                      compartimento->getUuid() + "' com sucesso.");
        posterior_ = Posterior::RecarregaLista;
        finalizaDlg();
    });
}

// Needs no compartment and runs outside executa; the dialog stays open while the browser shows the
// portal.
void QorGerenciarCompartimentoDlg::callback_bt_irParaCloud()
{
    const std::string url = Conf::VudIvaConf::getInstance(false).getUrlPortal();
    log("callback_bt_irParaCloud").information("Abrindo URL do portal: '" + url + "'");
    Conf::Util::executaBrowserUrl(url);
}

} // namespace Qor::KMS::Plugin
