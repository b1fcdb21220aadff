/*
 * Checks how Util names the application that asks for a signature and how it words the suggested
 * description. The fixture puts one fake in place of both the process table and the desktop, so a
 * test picks an executable name and a window title with as() and then reads what Util answers. Two
 * tables cover the answers without and with a title; the later tests cover the cut of browser
 * titles, a producer that throws, the name and title helpers, and the settings. Those settings
 * live in a singleton, so the test that changes them has to put them back.
 */
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/DesktopWindows.h>
#include <Qor/Platform/ProcessTable.h>

#include <LogCapture.h>
#include <TestStore.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using Qor::KMS::Util;
using namespace Qor::Platform;
using Qor::Test::LogCapture;

namespace {

// The host process under a chosen executable name, and a foreground window with a chosen
// title: a real desktop here has neither.
class FakeHost : public ProcessTable, public DesktopWindows {
public:
    // Read afresh at each call, so a test can change both between two questions without installing
    // the fake again.
    std::string name;
    std::string title;

    std::vector<ProcessEntry> snapshot() const override
    {
        // The one entry bears the pid of the test process, so a lookup of the current process
        // finds the chosen name whatever the test binary is called.
        return {ProcessEntry{ProcessTable::currentPid(), 1, name}};
    }
    // With no window listed here, a title can reach the code only through foregroundTitle().
    std::vector<TopLevelWindow> topLevelWindows() const override { return {}; }
    std::string foregroundTitle() const override { return title; }
};

class Host : public ::testing::Test {
protected:
    void SetUp() override
    {
        Qor::Test::TestStore::install();
        host = std::make_shared<FakeHost>();
        ProcessTable::replace(host);
        DesktopWindows::replace(host);
    }
    void TearDown() override
    {
        // Takes the fake out of both services, or tests that run later in the same binary would
        // still see its name and title.
        ProcessTable::replace(nullptr);
        DesktopWindows::replace(nullptr);
    }
    // The title defaults to empty, so as("x.exe") also clears the title an earlier case left
    // behind.
    void as(const std::string& executable, const std::string& title = "")
    {
        host->name = executable;
        host->title = title;
    }
    // The two services hold this same object, which is why as() still changes their answers after
    // SetUp.
    std::shared_ptr<FakeHost> host;
};

struct HostCase {
    const char* executable;
    const char* application;
    const char* description; // with no window title
};

} // namespace

TEST_F(Host, EveryKnownHostHasItsNameAndDefaultDescription)
{
    // The two Word rows differ only in case and give the same name, so the lookup ignores case.
    // The last two rows show the fallback: an unknown executable is its own name, and
    // "WINWORD.EXE.bak" counts as unknown because the whole name has to match, not its start.
    const HostCase cases[] = {
        {"OUTLOOK.EXE", "Microsoft Outlook", "Assinatura digital de email"},
        {"thunderbird.exe", "Mozilla Thunderbird", "Assinatura digital de email"},
        {"WINWORD.EXE", "Microsoft Word", "Assinatura digital de documento"},
        {"winword.exe", "Microsoft Word", "Assinatura digital de documento"},
        {"EXCEL.EXE", "Microsoft Excel", "Assinatura digital de planilha"},
        {"POWERPNT.EXE", "Microsoft Power Point", "Assinatura digital de apresentação"},
        {"Acrobat.exe", "Adobe Acrobat", "Assinatura digital de documento PDF"},
        {"AcroRd32.exe", "Adobe Reader", "Assinatura digital de documento PDF"},
        {"chrome.exe", "Google Chrome", "Autenticação ou assinatura em aplicação Web"},
        {"firefox.exe", "Mozilla Firefox", "Autenticação ou assinatura em aplicação Web"},
        {"iexplore.exe", "Internet Explorer", "Autenticação ou assinatura em aplicação Web"},
        {"msedge.exe", "Microsoft Edge", "Assinatura digital"},
        {"jp2launcher.exe", "Java Applet", "Autenticação ou assinatura em aplicação Web"},
        {"FoxitPDFReader.exe", "Foxit PDF Reader", "Assinatura digital"},
        {"QOr Quillet Desktop.exe", "QOr Quillet Desktop", "Assinatura digital de documento"},
        {"QOr Quillet Web PKCS1.exe", "QOr Quillet Web", "Autenticação ou assinatura em aplicação Web"},
        {"Lacuna.WebPKI.ChromeWin.exe", "Lacuna Web PKI", "Autenticação ou assinatura em aplicação Web"},
        {"soffice.bin", "LibreOffice", "Assinatura digital"},
        {"javaw.exe", "Aplicativo de assinatura java", "Assinatura digital"},
        {"QOrNativeModule.exe", "QOr Extensão Assinatura Digital", "Autenticação ou assinatura em aplicação Web"},
        {"notepad.exe", "notepad.exe", "Assinatura digital"},
        {"WINWORD.EXE.bak", "WINWORD.EXE.bak", "Assinatura digital"},
    };
    for (const HostCase& c : cases) {
        // The rows share the same assertions, so the trace is what tells which executable failed.
        SCOPED_TRACE(c.executable);
        as(c.executable);
        EXPECT_EQ(c.application, Util::aplicacaoSolicitante());
        // When nothing throws, the variant with a default must agree with the plain one.
        EXPECT_EQ(c.application, Util::aplicacaoSolicitanteOuPadrao());
        EXPECT_EQ(c.description, Util::termoDeAssinaturaSugerido());
    }
}

TEST_F(Host, TheHostsWindowTitleGivesTheDescription)
{
    struct TitleCase {
        const char* executable;
        const char* title;
        const char* description;
    };
    // Most rows keep the part before " - ". Exceptions worth knowing: a dash at the very start, as
    // in "-Proposta", does not cut; the text after "Escrever:" keeps its leading blank, hence two
    // blanks in the result; "Relatório" loses both bytes of its accented letter; Edge passes its
    // title on whole; Notepad has no title rule and keeps the default.
    const TitleCase cases[] = {
        {"WINWORD.EXE", "Contrato.docx - Word", "Assinar documento de texto: Contrato.docx"},
        {"EXCEL.EXE", "Notas.xlsx - Excel", "Assinar documento de planilha: Notas.xlsx"},
        {"POWERPNT.EXE", "Aula.pptx - PowerPoint", "Assinar documento de apresentação: Aula.pptx"},
        {"AcroRd32.exe", "edital.pdf - Adobe Acrobat Reader (64-bit)", "Assinar documento PDF: edital.pdf"},
        {"soffice.bin", "carta.odt - LibreOffice Writer", "Assinar documento de texto: carta.odt"},
        {"soffice.bin", "contas.ods - LibreOffice Calc", "Assinar documento de planilha: contas.ods"},
        {"soffice.bin", "slides.odp - LibreOffice Impress", "Assinar documento de apresentação: slides.odp"},
        {"soffice.bin", "desenho.odg - LibreOffice Draw", "Assinar documento do LibreOffice: desenho.odg"},
        // The exact spelling is needed for the document rules: the default description answers.
        {"winword.exe", "Contrato.docx - Word", "Assinatura digital de documento"},
        {"WINWORD.EXE", "Relatório Anual - Word", "Assinar documento de texto: Relatrio Anual"},
        {"OUTLOOK.EXE", "Proposta - Mensagem (HTML)", "Assinar e-mail: Proposta"},
        {"OUTLOOK.EXE", "-Proposta", "Assinar e-mail: -Proposta"},
        {"OUTLOOK.EXE", "Caixa de Entrada", "Assinatura digital de email"},
        {"thunderbird.exe", "Escrever: Relatorio", "Assinar e-mail:  Relatorio"},
        {"thunderbird.exe", "Entrada - Mozilla Thunderbird", "Assinar e-mail: Mozilla Thunderbird"},
        {"firefox.exe", "Receita Federal eCAC - Mozilla Firefox",
         "Autenticar na Secretaria da Receita Federal do Brasil(eCAC)"},
        {"chrome.exe", "sso.acesso.gov.br - Google Chrome", "Autenticar no gov.br"},
        {"msedge.exe", "Banco - Microsoft Edge", "Banco - Microsoft Edge"},
        {"javaw.exe", "PJe - Processo Judicial", "Autenticar no Conselho Nacional de Justiça(PJe)"},
        {"Lacuna.WebPKI.ChromeWin.exe", "portal esaj", "Autenticar no portal de serviço e-SAJ"},
        {"Lacuna.WebPKI.ChromeWin.exe", "portal siare", "Autenticar no SIARE"},
        {"Lacuna.WebPKI.ChromeWin.exe", "outro portal", "outro portal"},
        {"notepad.exe", "notas.txt - Bloco de Notas", "Assinatura digital"},
    };
    for (const TitleCase& c : cases) {
        // Several rows share an executable, so the trace needs the title as well.
        SCOPED_TRACE(std::string(c.executable) + " / " + c.title);
        as(c.executable, c.title);
        EXPECT_EQ(c.description, Util::termoDeAssinaturaSugerido());
    }
}

TEST_F(Host, ABrowserTitleIsCutAtOneHundredBytesAndLogged)
{
    // 150 bytes against a limit of 100: the description keeps the first 100, while the log line
    // below still carries all 150.
    const std::string title(150, 'x');
    as("firefox.exe", title);
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Util::termoDeAssinaturaSugerido"));
    EXPECT_EQ(std::string(100, 'x'), Util::termoDeAssinaturaSugerido());
    log->detach();
    const std::vector<std::string> lines = log->lines();
    // An assertion that stops the test, since the next lines index into the list.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("[KMS][CALLER] processo=firefox.exe", lines[0]);
    EXPECT_EQ("[KMS][CALLER] titulo_aba=" + title, lines[1]);
}

TEST_F(Host, ThePersonalisedDescriptionNamesItsOwnProcess)
{
    // The running process is Chrome, yet the Word rule applies: the argument picks the rule, and
    // only the title comes from the desktop. A name without a rule gives an empty text here, not
    // the default description.
    as("chrome.exe", "Contrato.docx - Word");
    EXPECT_EQ("Assinar documento de texto: Contrato.docx", Util::termoDeAssinaturaPersonalizado("WINWORD.EXE"));
    EXPECT_EQ("", Util::termoDeAssinaturaPersonalizado("notepad.exe"));
}

TEST(AplicacaoSolicitante, AFailingProducerGivesTheDefaultAfterAWarning)
{
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Util::aplicacaoSolicitanteOuPadrao"));
    // An int is not a std::exception, so this reaches the catch-all branch, which has no message
    // to quote.
    EXPECT_EQ("Não informada.", Util::aplicacaoSolicitanteOuPadrao([]() -> std::string { throw 42; }));
    EXPECT_EQ("Não informada.",
              Util::aplicacaoSolicitanteOuPadrao([]() -> std::string { throw std::runtime_error("sem tabela"); }));
    EXPECT_EQ("Word", Util::aplicacaoSolicitanteOuPadrao([] { return std::string("Word"); }));
    log->detach();
    // Two lines for three calls: the producer that succeeds logs nothing.
    const std::vector<std::string> expected = {
        "Não foi possível obter a aplicação: exceção desconhecida.",
        "Não foi possível obter a aplicação: sem tabela",
    };
    EXPECT_EQ(expected, log->lines());
    EXPECT_EQ(Poco::Message::PRIO_WARNING, log->priorities().at(0));
}

TEST(AplicacaoSolicitante, TitleFilterAndProcessNames)
{
    // The filter works in place and keeps printable ASCII. The two bytes of the accented letter,
    // the tab and 0x7F go; the blank (0x20) and the tilde (0x7E), the two ends of that range,
    // stay.
    std::string title = "Relat\xC3\xB3rio\tAnual\x7F ~";
    Qor::KMS::filtroCaracterEspecial(title);
    EXPECT_EQ("RelatrioAnual ~", title);

    // The name is lowered as well as cut. ".EXE" has nothing before the extension, so it is
    // lowered but not cut to an empty name.
    EXPECT_EQ("winword", Qor::KMS::semExtensaoExe("WINWORD.EXE"));
    EXPECT_EQ(".exe", Qor::KMS::semExtensaoExe(".EXE"));
    EXPECT_EQ("soffice.bin", Qor::KMS::semExtensaoExe("soffice.bin"));

    // Case does not matter and the extension may be missing, as "iexplore" shows. The match is on
    // the whole name: "chromium.exe" does not pass for Chrome.
    for (const char* browser : {"chrome.exe", "FIREFOX.EXE", "iexplore", "msedge.exe", "Lacuna.WebPKI.ChromeWin.exe",
                                "QOr Quillet Web PKCS1.exe", "QOrNativeModule.exe"})
        EXPECT_TRUE(Qor::KMS::ehProcessoNavegador(browser)) << browser;
    for (const char* other : {"jp2launcher.exe", "chromium.exe", "WINWORD.EXE", ""})
        EXPECT_FALSE(Qor::KMS::ehProcessoNavegador(other)) << other;
}

TEST_F(Host, TheSettingsSwitchTheTitleRulesOff)
{
    auto& conf = Qor::KMS::Conf::VudIvaConf::getInstance();
    // Its destructor runs however the test is left. Without it the switches would stay off in the
    // singleton and the title tests would fail if they ran afterwards.
    struct Restore {
        ~Restore()
        {
            auto& c = Qor::KMS::Conf::VudIvaConf::getInstance();
            c.autoPreencherDescricao(true);
            c.autoPreencherDescricaoArquivo(true);
            c.autoPreencherDescricaoEMail(true);
        }
    } restore;

    // The file switch stops the document rules only; the mail title below is still used.
    conf.autoPreencherDescricaoArquivo(false);
    as("WINWORD.EXE", "Contrato.docx - Word");
    EXPECT_EQ("Assinatura digital de documento", Util::termoDeAssinaturaSugerido());
    as("OUTLOOK.EXE", "Proposta - Mensagem (HTML)");
    EXPECT_EQ("Assinar e-mail: Proposta", Util::termoDeAssinaturaSugerido());

    // The Outlook name and title from the step above still stand, so only the switch has changed.
    conf.autoPreencherDescricaoEMail(false);
    EXPECT_EQ("Assinatura digital de email", Util::termoDeAssinaturaSugerido());

    // The file switch goes back on first, so that the general switch alone explains the default
    // description for Word.
    conf.autoPreencherDescricaoArquivo(true);
    conf.autoPreencherDescricao(false);
    as("WINWORD.EXE", "Contrato.docx - Word");
    EXPECT_EQ("Assinatura digital de documento", Util::termoDeAssinaturaSugerido());
    // The personalised text has no default to fall back on, so it comes back empty.
    EXPECT_EQ("", Util::termoDeAssinaturaPersonalizado("WINWORD.EXE"));
    // A browser's page title is its description whatever the setting says.
    as("firefox.exe", "Banco - Mozilla Firefox");
    EXPECT_EQ("Banco - Mozilla Firefox", Util::termoDeAssinaturaSugerido());
}
