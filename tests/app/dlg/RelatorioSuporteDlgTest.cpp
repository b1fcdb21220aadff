/*
 * Drives the support report dialog through GTK and checks the text it collects, what its window
 * shows and what it writes to disk. The tests begin by setting the three report switches on the
 * shared configuration, so none relies on values left by another. Those that need the window
 * directly go through comRelatorio, which stays in exibeDlg while a Ticker runs the test's script
 * and then closes the dialog. Further Tickers deal with windows opened on top, because the test
 * body is waiting inside the call that opened them.
 */
#include "DialogoFixture.h"
#include "GuiWords.h"
#include "LogCapture.h"
#include "ScopedEnv.h"
#include "TestEnvironment.h"

#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/ExibidoresGtk.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/RelatorioSuporteDlg.h>
#include <Qor/KMS/ServidorGui.h>

#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/LocalDateTime.h>
#include <Poco/TaskManager.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

using namespace Qor::KMS::Plugin;

namespace Qor::Test {
namespace {

class RelatorioSuporteDlgTest : public DialogoTest {
protected:
    void SetUp() override
    {
        DialogoTest::SetUp();
        instalaExibidoresGtk();
    }

    // Hands out the shared instance by reference, so a switch changed in one test keeps its value
    // for the next one until ajustes is called again.
    static KMS::Conf::VudIvaConf& conf() { return KMS::Conf::VudIvaConf::getInstance(false); }

    static void ajustes(bool so, bool logs, bool config)
    {
        conf().relatorioErroSO(so);
        conf().relatorioErroLogs(logs);
        conf().relatorioErroConfig(config);
    }

    // The mask drops the file type bits and keeps the permissions plus setuid, setgid and sticky,
    // so a regular file that its owner alone can read and write gives exactly 0600.
    static unsigned modo(const std::string& caminho)
    {
        struct stat st {};
        EXPECT_EQ(::stat(caminho.c_str(), &st), 0) << caminho;
        return st.st_mode & 07777;
    }

    // Shows the dialog the way the main window does, and runs the script once it is on screen
    // (after the collection ended); the script closes it.
    static void comRelatorio(bool mensagemErro, const std::function<void(RelatorioSuporteDlg&)>& roteiro)
    {
        RelatorioSuporteDlg dlg("App Desktop", true, mensagemErro);
        bool rodou = false;
        Ticker passo([&] {
            // The order matters: the window is asked for only once the dialog is open. The flag is
            // raised before the script runs, since scripts iterate the main loop themselves and a
            // tick arriving meanwhile would start the script a second time.
            if (rodou || !dlg.aberto() || !gtk_widget_get_mapped(dlg.obtemJanela()))
                return;
            rodou = true;
            roteiro(dlg);
            // Reached even when an ASSERT fails in the script, because that returns from the
            // script's lambda alone; without this call exibeDlg would keep waiting.
            dlg.finalizaDlg();
        });
        dlg.exibeDlg(nullptr, false, false);
        // If the dialog closed before the script could start, none of the script's expectations
        // would have run and the test would pass without checking them.
        EXPECT_TRUE(rodou);
    }
};

TEST_F(RelatorioSuporteDlgTest, WithEveryReportSettingOffTheReportHoldsThreeLines)
{
    ajustes(false, false, false);
    const std::string texto = RelatorioSuporteDlg::coletaInformacoes("App Desktop", true);
    std::vector<std::string> linhas;
    std::istringstream in(texto);
    for (std::string l; std::getline(in, l);)
        linhas.push_back(l);
    // Fatal on purpose: the lines below index up to linhas[2], which would be out of range in a
    // shorter report.
    ASSERT_EQ(linhas.size(), 3u) << texto;
    EXPECT_EQ(linhas[0].rfind("App: ", 0), 0u);
    EXPECT_NE(linhas[0].find(" - App Desktop"), std::string::npos);
    EXPECT_EQ(linhas[1], "Version: 4.10.0");
    EXPECT_EQ(linhas[2], "Custom: cloud");
}

TEST_F(RelatorioSuporteDlgTest, EachRecentLogGoesInWithItsLastMebibyteOnly)
{
    ajustes(false, true, false);
    const std::string pasta = conf().logPath();
    // With an empty folder the log would be written to the root of the file system, so the test
    // stops here.
    ASSERT_FALSE(pasta.empty());
    Poco::File(pasta).createDirectories();
    // Three MiB of numbered lines: the report keeps the end, whole lines only.
    std::string grande;
    for (int i = 0; grande.size() < 3 * 1024 * 1024; ++i)
        grande += "linha " + std::to_string(i) + " do log grande\n";
    writeFile(pasta + "/grande.log", grande);
    // The text ends in a newline, so the search starts one character before it and finds the end
    // of the previous line. With "a\nb\n" (size 4) it starts at 2, finds 1 and yields "b\n".
    const std::string ultima = grande.substr(grande.rfind('\n', grande.size() - 2) + 1);

    const std::string texto = RelatorioSuporteDlg::coletaInformacoes("App Desktop", true);
    EXPECT_NE(texto.find("\nLOGS:\n"), std::string::npos);
    EXPECT_NE(texto.find(ultima), std::string::npos);
    EXPECT_EQ(texto.find("linha 0 do log grande"), std::string::npos);
    // Searches backwards from the last line to the nearest log header, which is the one this log
    // belongs to. Its content then starts after the newline that ends the header line; the + 1
    // skips the newline the match itself begins with.
    const std::size_t inicio = texto.rfind("\nLOG: ", texto.find(ultima));
    ASSERT_NE(inicio, std::string::npos);
    const std::size_t conteudo = texto.find('\n', inicio + 1) + 1;
    // Only this log's part: the tests run before may have left recent logs of their own.
    const std::size_t seguinte = texto.find("\nLOG: ", conteudo);
    EXPECT_LE((seguinte == std::string::npos ? texto.size() : seguinte) - conteudo, RelatorioSuporteDlg::limiteLog);
    EXPECT_EQ(texto.compare(conteudo, 6, "linha "), 0) << "the cut starts at a line";
}

TEST_F(RelatorioSuporteDlgTest, TheSavedReportIsReadableByItsOwnerAloneAndAFailedSaveIsAnAlert)
{
    ajustes(false, false, true);
    const std::string pasta = freshFolder("relatorio");
    const std::string alvo = pasta + "/relatorio.txt";
    // A file that was there before, readable by everyone.
    writeFile(alvo, "antigo");
    // Starting from 0644 makes the later 0600 check prove that saving also narrows the mode of a
    // file that already exists.
    ASSERT_EQ(::chmod(alvo.c_str(), 0644), 0);
    // The parent folder is never created, so the save has nowhere to put the file.
    const std::string inalcancavel = pasta + "/nao-existe/relatorio.txt";

    bool alertou = false;
    Ticker fechaAlerta([&] {
        GtkWidget* alerta = GtkTest::findWindow("Atenção!");
        if (!alerta || !gtk_widget_get_mapped(alerta) || alertou)
            return;
        // Set before drawing and closing, so later ticks leave the alert alone. The script reads
        // it right after salvaEm returns, which means the alert must have been shown within that
        // call.
        alertou = true;
        GtkTest::waitDrawn(alerta);
        GtkTest::screenshot("relatorio-falha-ao-salvar");
        gtk_window_close(GTK_WINDOW(alerta));
    });
    std::string relatorio;
    comRelatorio(false, [&](RelatorioSuporteDlg& dlg) {
        GtkTest::waitDrawn(dlg.obtemJanela());
        GtkTest::screenshot("relatorio-suporte");
        EXPECT_FALSE(gtk_widget_get_visible(GtkTest::widget(dlg.builder(), "bt_erro_continua")));
        EXPECT_TRUE(gtk_widget_get_visible(GtkTest::widget(dlg.builder(), "bt_salvar")));
        // Kept outside the script because the dialog is a local of comRelatorio and is gone by the
        // time the file is compared.
        relatorio = dlg.relatorio();
        dlg.salvaEm(alvo);
        EXPECT_FALSE(alertou);
        dlg.salvaEm(inalcancavel);
        EXPECT_TRUE(alertou);
        EXPECT_TRUE(dlg.aberto()) << "the dialog stays usable after a failed save";
    });
    // The report's text is decomposed, as the service's support tools read it.
    EXPECT_NE(relatorio.find(KMS::Conf::Util::convert_codePage_to_utf8("\nCONFIGURAÇÃO:\n")), std::string::npos);
    EXPECT_EQ(readFile(alvo), "Diagnóstico: \n" + relatorio + "\n");
    EXPECT_EQ(modo(alvo), 0600u);
    EXPECT_FALSE(Poco::File(inalcancavel).exists());
}

TEST_F(RelatorioSuporteDlgTest, SavingProposesTheDaysReportName)
{
    ajustes(false, false, true);
    std::string proposto;
    Ticker cancela([&] {
        GtkWidget* seletor = GtkTest::findWindow("Salvar relatorio");
        // The proposed name doubles as the "already handled" mark. A null name becomes "?", which
        // still ends the wait in the script and then fails the final comparison.
        if (!seletor || !gtk_widget_get_mapped(seletor) || !proposto.empty())
            return;
        gchar* nome = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(seletor));
        proposto = nome ? nome : "?";
        g_free(nome);
        gtk_dialog_response(GTK_DIALOG(seletor), GTK_RESPONSE_CANCEL);
    });
    comRelatorio(false, [&](RelatorioSuporteDlg& dlg) {
        GtkTest::sendKey(GtkTest::widget(dlg.builder(), "bt_salvar"), GDK_KEY_space);
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return !proposto.empty(); }));
        EXPECT_TRUE(dlg.aberto()) << "a cancelled save leaves the dialog open";
    });
    EXPECT_EQ(proposto, "relatorio-kms-" + Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y-%m-%d") + ".txt");
}

TEST_F(RelatorioSuporteDlgTest, TheErrorModeLeadsToTheSupportMode)
{
    ajustes(false, false, false);
    comRelatorio(true, [&](RelatorioSuporteDlg& dlg) {
        GtkWidget* continua = GtkTest::widget(dlg.builder(), "bt_erro_continua");
        GtkWidget* salvar = GtkTest::widget(dlg.builder(), "bt_salvar");
        GtkWidget* orientacoes = GtkTest::widget(dlg.builder(), "label_orientacoes_suporte");
        EXPECT_TRUE(gtk_widget_get_visible(continua));
        EXPECT_FALSE(gtk_widget_get_visible(salvar));
        EXPECT_FALSE(gtk_widget_get_visible(orientacoes));
        GtkTest::waitDrawn(dlg.obtemJanela());
        GtkTest::screenshot("relatorio-erro");
        gtk_button_clicked(GTK_BUTTON(continua));
        // Lets the events pending after the click be handled before the visibility of the widgets
        // is read.
        GtkTest::drain();
        EXPECT_FALSE(gtk_widget_get_visible(continua));
        EXPECT_TRUE(gtk_widget_get_visible(salvar));
        EXPECT_TRUE(gtk_widget_get_visible(orientacoes));
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(GtkTest::widget(dlg.builder(), "label_mensagem_principal"))),
                     "Não foi possível concluir a operação.");
        EXPECT_NE(std::string(gtk_label_get_text(GTK_LABEL(orientacoes))).find("suporte@keyhub.example"),
                  std::string::npos);
        // A widget that has just been shown has no real size until the next layout pass, so the
        // screenshot waits for the save button to get its width.
        GtkTest::iterateUntil([&] { return gtk_widget_get_allocated_width(salvar) > 1; });
        GtkTest::waitDrawn(dlg.obtemJanela());
        GtkTest::screenshot("relatorio-erro-continua");
        EXPECT_FALSE(dlg.relatorio().empty()) << "collected before the dialog showed";
    });
}

// Virtualised no progress shows the collection: the dialog opens at once and may close before
// the collector ends, which then fills the holder it shares, not the dialog.
TEST_F(RelatorioSuporteDlgTest, VirtualisedTheCollectorOutlivesTheClosedDialog)
{
    // The settings are the installation's own, opened before the mode changes.
    ajustes(true, true, true);
    ScopedEnv virtualizado("KEYHUB_VIRTUALISED", "1");
    Poco::AutoPtr<LogCapture> coletor(new LogCapture("Qor::KMS::Plugin::RelatorioSuporteDlg::ColetorDeInformacoes::runTask"));
    // The empty script closes the dialog as soon as its window is mapped, without waiting for the
    // report.
    comRelatorio(false, [](RelatorioSuporteDlg&) {});
    // The capture may be detached only after the task manager is empty; a line logged later by the
    // collector would otherwise be missed and the empty list below would prove nothing.
    EXPECT_TRUE(GtkTest::iterateUntil([] { return Gui::getTaskManager().count() == 0; }));
    coletor->detach();
    EXPECT_EQ(std::vector<std::string>{}, coletor->lines());

    // Kept open, the dialog saves what the collector gathered.
    const std::string alvo = TestStore::installFolder() + "/relatorio-virtualizado.txt";
    // Removes a copy left by an earlier run, which could otherwise satisfy the checks on content
    // and mode even if nothing were saved now.
    if (Poco::File(alvo).exists())
        Poco::File(alvo).remove(false);
    comRelatorio(false, [&](RelatorioSuporteDlg& dlg) {
        // In this mode the window can be up before the text is ready, so the script waits for it.
        // On a timeout it returns without saving, and the checks on the file fail.
        ASSERT_TRUE(GtkTest::iterateUntil([&] { return !dlg.relatorio().empty(); }));
        dlg.salvaEm(alvo);
    });
    std::ifstream lido(alvo);
    std::stringstream texto;
    texto << lido.rdbuf();
    EXPECT_EQ(0u, texto.str().rfind("Diagnóstico: \nApp: ", 0)) << texto.str().substr(0, 200);
    EXPECT_NE(std::string::npos, texto.str().find(KMS::Conf::Util::convert_codePage_to_utf8("\nCONFIGURAÇÃO:\n")));
    EXPECT_EQ(0600u, modo(alvo));
    Poco::File(alvo).remove(false);
}

// "/gui diag" as the manager answers it: the box first, then the report in its error mode; a
// request without its origin fails only after the box.
TEST_F(RelatorioSuporteDlgTest, GuiDiagShowsTheBoxThenTheReport)
{
    ajustes(false, false, false);
    instalaJanelasGui();
    std::vector<std::string> vistas;
    Ticker fecha([&] {
        for (const char* titulo : {"Atenção!", "Relatório de suporte"}) {
            GtkWidget* janela = GtkTest::findWindow(titulo);
            // Comparing with the last title seen keeps a window that is still closing from being
            // counted twice. A box that came back after the report would still be added as a third
            // entry and break the expected order.
            if (!janela || !gtk_widget_get_mapped(janela) || (!vistas.empty() && vistas.back() == titulo))
                continue;
            vistas.push_back(titulo);
            GtkTest::waitDrawn(janela);
            GtkTest::screenshot("diag-" + std::to_string(vistas.size()));
            gtk_window_close(GTK_WINDOW(janela));
        }
    });
    const auto diag = KMS::ServidorGui::responde(GuiWords::request("diag", {"Assinatura"}));
    // The answer's first character repeats the exit code: "0" with 0 here, "8" with 8 for the
    // request without origin.
    EXPECT_EQ(diag.texto.substr(0, 1), "0");
    EXPECT_EQ(diag.codigoSaida, 0);
    EXPECT_EQ(vistas, (std::vector<std::string>{"Atenção!", "Relatório de suporte"}));

    // Emptied so that the last comparison covers the second request alone.
    vistas.clear();
    const auto semOrigem = KMS::ServidorGui::responde(GuiWords::b64("diag"));
    EXPECT_EQ(semOrigem.texto.substr(0, 1), "8");
    EXPECT_EQ(semOrigem.codigoSaida, 8);
    EXPECT_EQ(vistas, std::vector<std::string>{"Atenção!"});
}

} // namespace
} // namespace Qor::Test
