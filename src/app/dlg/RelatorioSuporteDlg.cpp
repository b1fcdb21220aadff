/*
 * Shows a support report dialog and saves the report to a file. The static entry points go through
 * exibe, which builds the dialog on the GTK thread; exibeDlg then starts a background task that
 * gathers the text before or while the dialog is open. Task and dialog share one Relatorio holder,
 * whose mutex guards the text. The save button reads that holder, asks for a path and writes the
 * file, and a failure there ends in an alert with the dialog still open.
 */
#include <Qor/KMS/Plugin/RelatorioSuporteDlg.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/App/Tarefas.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/EscolheArquivo.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/QorStatusDlg.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/PrivateFiles.h>

#include <Poco/DateTimeFormatter.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Logger.h>
#include <Poco/Task.h>
#include <Poco/TaskManager.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <fstream>
#include <sstream>

namespace Qor::KMS::Plugin {

namespace {

const char* const kErroSalvar = "Não foi possível salvar o arquivo.";

// The end of a log: support reads the latest lines, and a runaway log must not make a report
// too large to send. The cut starts at a line when one begins in the kept part.
std::string finalDoArquivo(const std::string& caminho, std::size_t limite)
{
    // Binary mode keeps offsets equal to bytes, which the size arithmetic below depends on. A file
    // that cannot be opened gives an empty string, so one unreadable log does not stop the report.
    std::ifstream arquivo(caminho, std::ios::binary);
    if (!arquivo)
        return std::string();
    arquivo.seekg(0, std::ios::end);
    const std::streamoff tamanho = arquivo.tellg();
    std::streamoff inicio = 0;
    // With a limit of 100 and a file of 250 bytes, reading starts at 150; a file of 80 bytes is
    // read from 0.
    if (tamanho > static_cast<std::streamoff>(limite))
        inicio = tamanho - static_cast<std::streamoff>(limite);
    arquivo.seekg(inicio);
    std::string conteudo(static_cast<std::size_t>(tamanho - inicio), '\0');
    arquivo.read(conteudo.data(), static_cast<std::streamsize>(conteudo.size()));
    // The log may be cut short by its writer between the measurement and the read, so only the
    // bytes really read are kept. Bytes appended meanwhile are left out, because the buffer size
    // is already fixed.
    conteudo.resize(static_cast<std::size_t>(arquivo.gcount()));
    if (inicio > 0) {
        // A cut usually lands inside a line, so the text up to the first break is dropped. Without
        // a break, or with one only at the very end, the partial line stays, since dropping it
        // would leave nothing.
        const std::size_t linha = conteudo.find('\n');
        if (linha != std::string::npos && linha + 1 < conteudo.size())
            conteudo.erase(0, linha + 1);
    }
    return conteudo;
}

} // namespace

// Collects the report into the holder it shares with the dialog, which may be gone by the time
// the collection ends.
class RelatorioSuporteDlg::ColetorDeInformacoes : public Poco::Task {
public:
    // Both pointers are shared, so the task can still write its result and report progress after
    // the dialog that started it is destroyed. The strings are held by value for the same reason.
    ColetorDeInformacoes(std::shared_ptr<QorStatusDlg> dlg, std::shared_ptr<Relatorio> relatorio, std::string origem,
                         bool periodoLongo)
        : Poco::Task("RelatorioSuporteDlg"), dlg_(std::move(dlg)), relatorio_(std::move(relatorio)),
          origem_(std::move(origem)), periodoLongo_(periodoLongo)
    {
    }

    void runTask() override
    {
        const App::Progresso progresso(dlg_);
        try {
            progresso.iniciaEtapa("Coletando informações de suporte.");
            // Gathering happens outside the lock, so a reader in relatorio() waits only for the
            // short move below and not for the file reads.
            std::string texto = coletaInformacoes(origem_, periodoLongo_);
            {
                std::lock_guard<std::mutex> l(relatorio_->mutex);
                relatorio_->texto = std::move(texto);
            }
            // Completion is signalled after the text is stored, so whoever waits for it finds the
            // report in place.
            progresso.encerra(true);
        } catch (const std::exception& e) {
            Poco::Logger::get("Qor::KMS::Plugin::RelatorioSuporteDlg::ColetorDeInformacoes::runTask").error(e.what());
            // A Qor::Exception carries a fuller text than what(); other exceptions fall back to
            // what(). The holder is left untouched on failure, so the dialog still opens and can
            // save.
            const Qor::Exception* qor = dynamic_cast<const Qor::Exception*>(&e);
            progresso.concluiEtapa(false, "Erro: " + (qor ? qor->fullText() : std::string(e.what())));
            // The status dialog is optional: exibeDlg also starts the task when none could be
            // created.
            if (dlg_)
                dlg_->concluiOperacao(false);
        }
    }

private:
    std::shared_ptr<QorStatusDlg> dlg_;
    std::shared_ptr<Relatorio> relatorio_;
    std::string origem_;
    bool periodoLongo_;
};

RelatorioSuporteDlg::RelatorioSuporteDlg(const std::string& origem, bool periodoLongo, bool exibeMensagemErro)
    : QorGtkDlg("relatorioErro", Internacionalizacao::i18n("Relatório de suporte")), origem_(origem),
      periodoLongo_(periodoLongo), relatorio_(std::make_shared<Relatorio>())
{
    obtemWidgets({{"label_mensagem_principal", &labelMensagemPrincipal_},
                  {"label_instrucoes", &labelInstrucoes_},
                  {"label_orientacoes_suporte", &labelOrientacoesSuporte_},
                  {"bt_cancelar", &btCancelar_},
                  {"bt_erro_continua", &btErroContinua_},
                  {"bt_salvar", &btSalvar_}});
    // The handlers capture this, so the dialog object must exist for as long as the widgets can
    // emit signals.
    CallbackGtk::conecta(btCancelar_, "clicked", [this](GtkButton*) { finalizaDlg(); });
    CallbackGtk::conecta(btErroContinua_, "clicked", [this](GtkButton*) { continua(); });
    CallbackGtk::conecta(btSalvar_, "clicked", [this](GtkButton*) { salvaRelatorio(); });
    // The mail client opens through the system's handler of the address, not the toolkit's.
    CallbackGtk::conecta(
        labelOrientacoesSuporte_, "activate-link",
        [](GtkLabel*, gchar* uri) -> gboolean {
            // Returning TRUE tells GTK the link was handled, which keeps its default handler from
            // opening it a second time.
            Conf::Util::executaBrowserUrl(uri);
            return TRUE;
        },
        TRUE);
    gtk_widget_set_name(btCancelar_, "fBranco_lPreta");
    gtk_widget_set_name(btErroContinua_, "fLaranja_lBranca");
    gtk_widget_set_name(btSalvar_, "fCinzaEscuro_lBranca");
    // Without the error message there is no first step to confirm, so the dialog starts in the
    // state that continua() otherwise leads to.
    if (!exibeMensagemErro) {
        gtk_widget_hide(labelMensagemPrincipal_);
        modoSuporte();
    }
}

RelatorioSuporteDlg::~RelatorioSuporteDlg() = default;

// Switches to the second step, with contact guidance and the save button. Both the constructor and
// continua() use it, so it must not depend on which widgets were visible before.
void RelatorioSuporteDlg::modoSuporte()
{
    gtk_widget_hide(labelInstrucoes_);
    gtk_widget_hide(btErroContinua_);
    // Set as markup because the text holds an anchor; a click on it raises the activate-link
    // signal connected in the constructor.
    gtk_label_set_markup(
        GTK_LABEL(labelOrientacoesSuporte_),
        Internacionalizacao::i18n(
            "Caso esteja com erro no uso do aplicativo, verifique a sua conexão com a Internet. É possível gerar um "
            "relatório com informações do problema para avaliação da nossa equipe de suporte. Para isso, é necessário "
            "encaminhar o relatório para o endereço <a href=\"mailto:!{E_MAIL_SUPORTE}\">!{E_MAIL_SUPORTE}</a> para "
            "abertura de um chamado. Recomendamos descrever, se possível, outras informações que possam ajudar na "
            "análise."));
    gtk_widget_show(labelOrientacoesSuporte_);
    gtk_widget_show(btSalvar_);
    gtk_widget_grab_focus(btSalvar_);
}

void RelatorioSuporteDlg::continua()
{
    gtk_label_set_text(GTK_LABEL(labelMensagemPrincipal_), Internacionalizacao::i18n("Não foi possível concluir a operação."));
    modoSuporte();
    // GTK does not shrink a window by itself when widgets are hidden. Asking for 1 by 1 makes it
    // fall back to the smallest size its content allows.
    gtk_window_resize(GTK_WINDOW(obtemJanela()), 1, 1);
}

void RelatorioSuporteDlg::exibeDlg(GtkWidget* pai, bool manterAcima, bool fechavel)
{
    std::shared_ptr<QorStatusDlg> dlg = QorStatusDlg::cria("Coletando informações", true);
    // Created with a bare new because a Poco task manager takes ownership of the tasks it starts;
    // nothing here may delete it.
    auto* coletor = new ColetorDeInformacoes(dlg, relatorio_, origem_, periodoLongo_);
    if (dlg)
        App::executaEEspera(coletor, dlg);
    else
        // Nothing shows the collection: the report dialog opens at once and the holder outlives
        // it when the collector is still running.
        Gui::getTaskManager().start(coletor);
    QorGtkDlg::exibeDlg(pai, manterAcima, fechavel);
}

// Returns a copy taken under the lock. While the collector is still running, the copy lacks its
// result, and a report saved then holds little beyond its heading.
std::string RelatorioSuporteDlg::relatorio() const
{
    std::lock_guard<std::mutex> l(relatorio_->mutex);
    return relatorio_->texto;
}

// Builds the report from a fixed header and up to three sections, each switched on by its own
// configuration flag. It uses no dialog state, which lets the collector call it from its own
// thread.
std::string RelatorioSuporteDlg::coletaInformacoes(const std::string& origem, bool periodoLongo)
{
    Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance(false);
    std::string texto = "App: " + Util::aplicacaoSolicitante() + " - " + origem + "\n";
    texto += "Version: " + Conf::InstallConf::getValue("QOR_GERENCIADOR_KMS_VERSAO") + "\n";
    texto += "Custom: " + Conf::InstallConf::getValue("CUSTOMIZACAO_ID") + "\n";
    if (conf.relatorioErroSO())
        texto += Conf::Util::obtemInformacoesSO();
    if (conf.relatorioErroLogs()) {
        texto += "\nLOGS:\n";
        const std::string pasta = conf.logPath();
        Poco::Timestamp limite;
        // The long period is 12 hours and the short one 60 seconds. At 15:00 they admit files
        // changed after 03:00 and after 14:59.
        limite -= periodoLongo ? Poco::Timespan(0, 12, 0, 0, 0) : Poco::Timespan(60, 0);
        if (!pasta.empty() && Poco::File(pasta).isDirectory()) {
            for (Poco::DirectoryIterator it(pasta), fim; it != fim; ++it) {
                // Subdirectories are not entered, and links are skipped so that the report holds
                // only files that really lie in the log folder.
                if (!it->isFile() || it->isLink())
                    continue;
                const Poco::Timestamp modificado = it->getLastModified();
                // The age test is on the file, not on its lines: a log touched within the period
                // contributes its whole tail, older entries included.
                if (modificado <= limite)
                    continue;
                // The heading shows the modification time in UTC, as Poco formats a Timestamp, so
                // it can differ from the user's clock. Each file is limited separately by
                // limiteLog, so the total grows with the number of recent logs.
                texto += "\nLOG: " + Poco::DateTimeFormatter::format(modificado, "%f/%o/%Y - %H:%M:%S\n") +
                         finalDoArquivo(it->path(), limiteLog) + "\n";
            }
        }
    }
    if (conf.relatorioErroConfig())
        texto += "\nCONFIGURAÇÃO:\n" + conf.obtemConfiguracaoParaDiagnostico();
    return Conf::Util::convert_codePage_to_utf8(texto);
}

// Writes the report or throws ExcecaoSistema with the general message. Platform errors are logged
// here with path and cause, because the exception passed on no longer carries them.
void RelatorioSuporteDlg::gravaRelatorio(const std::string& caminho) const
{
    const std::string texto = "Diagnóstico: \n" + relatorio() + "\n";
    try {
        // The report holds logs and settings: only its owner may read it, even when the file
        // was there before with a wider mode.
        Platform::PrivateFiles::secure(caminho);
        std::ofstream arquivo(caminho, std::ios::out | std::ios::trunc);
        if (!arquivo)
            throw ExcecaoSistema(kErroSalvar, 0);
        arquivo << texto;
        // Closing flushes the buffer, so a full disk may show only now. Testing the stream after
        // the close catches that as well as a failed write.
        arquivo.close();
        if (!arquivo)
            throw ExcecaoSistema(kErroSalvar, 0);
    } catch (const Platform::PlatformError& e) {
        Poco::Logger::get("Qor::KMS::Plugin::RelatorioSuporteDlg::salvaRelatorio")
            .error(std::string(kErroSalvar) + " " + caminho + ": " + e.what());
        throw ExcecaoSistema(kErroSalvar, 0);
    }
}

void RelatorioSuporteDlg::salvaRelatorio()
{
    // The local date is used so that the name matches the user's calendar, and year-first order
    // makes reports sort by age.
    const std::string nome =
        "relatorio-kms-" + Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y-%m-%d") + ".txt";
    std::string caminho;
    try {
        caminho = escolheArquivoSalvar("Salvar relatorio", nome);
    } catch (const std::exception& e) {
        Poco::Logger::get("Qor::KMS::Plugin::RelatorioSuporteDlg::salvaRelatorio").error(e.what());
        App::exibeAlerta(kErroSalvar, "Atenção!", obtemJanela());
        return;
    }
    // An empty path means no file was chosen; nothing is written and the dialog stays open.
    if (!caminho.empty())
        salvaEm(caminho);
}

void RelatorioSuporteDlg::salvaEm(const std::string& caminho)
{
    try {
        gravaRelatorio(caminho);
    } catch (const Qor::Exception& e) {
        Poco::Logger::get("Qor::KMS::Plugin::RelatorioSuporteDlg::salvaRelatorio").error(e.fullText());
        // The dialog stays usable: the user may pick another place.
        App::exibeAlerta(kErroSalvar, "Atenção!", obtemJanela());
    }
}

namespace {

// Errors are logged and go no further, so a caller already handling a failure does not get a
// second one from the report. The lambda captures by reference, which relies on executa returning
// only after it has run.
void exibe(const std::string& origem, bool periodoLongo, bool exibeMensagemErro, GtkWidget* pai)
{
    try {
        // The whole dialog lives on the GTK thread; a task waits until it was closed.
        ThreadGtk::executa([&] {
            RelatorioSuporteDlg dlg(origem, periodoLongo, exibeMensagemErro);
            dlg.exibeDlg(pai, false, false);
        });
    } catch (const std::exception& e) {
        Poco::Logger::get("Qor::KMS::Plugin::RelatorioSuporteDlg::callback_exibeRelatorioErroThreadPrincipal")
            .error(e.what());
    }
}

} // namespace

// Opens on the error message; the support guidance and the save button follow once the user
// continues.
void RelatorioSuporteDlg::exibeRelatorioErro(const std::string& origem, bool periodoLongo, GtkWidget* pai)
{
    exibe(origem, periodoLongo, true, pai);
}

void RelatorioSuporteDlg::exibeRelatorioSuporte(const std::string& origem, bool periodoLongo, GtkWidget* pai)
{
    exibe(origem, periodoLongo, false, pai);
}

} // namespace Qor::KMS::Plugin
