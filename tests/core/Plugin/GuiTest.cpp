#include <Qor/ByteArray.h>
#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/CredencialPSC.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/ProcessTable.h>
#include <Qor/Platform/Registry.h>

#include <ChildProcess.h>
#include <GuiStandIn.h>
#include <GuiWords.h>
#include <LogCapture.h>
#include <StartedProcesses.h>
#include <ThrowingRunner.h>
#include <TestEnvironment.h>
#include <TestStore.h>

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <atomic>
#include <functional>
#include <future>
#include <sys/wait.h>
#include <thread>

using namespace Qor::KMS::Plugin;
using Qor::ByteArray;
using Qor::KMS::API::Compartimento;
using Qor::KMS::API::ContextoDeAssinatura;
using Qor::KMS::API::TermoDeAutorizacao;
using Qor::Test::GuiStandIn;
using namespace Qor::Test::GuiWords;
namespace Cred = Qor::KMS::API::Credenciais;
using namespace std::chrono_literals;

namespace {

// The store's installation, named by "Home" again (tests of the lookup change it).
void installStore()
{
    Qor::Test::TestStore::install();
    // The home has to be set explicitly because the tests of the program lookup delete the "Home"
    // value when they finish.
    Qor::Test::TestStore::setHome(Qor::Test::TestStore::installFolder());
}

} // namespace

TEST(Gui, EveryRequestWordWithEveryResultCode)
{
    // "configWeb" rebuilds the store's service clients.
    installStore();
    GuiStandIn gui;
    for (const Word& w : words()) {
        // kCodes and w.outcomes are parallel by index, so a table row of the wrong length has to
        // stop the test here, before w.outcomes[i] could be read past its end.
        ASSERT_EQ(std::size(kCodes), w.outcomes.size()) << w.word;
        for (std::size_t i = 0; i < std::size(kCodes); ++i) {
            const int code = kCodes[i];
            SCOPED_TRACE(w.word + " answering " + std::to_string(code));
            // The first line is the result code; data lines follow it only for code 0, the one
            // code in this loop that is sent with values to read.
            std::vector<std::string> lines{std::to_string(code)};
            if (code == 0)
                lines.insert(lines.end(), w.data.begin(), w.data.end());
            gui.answer(w.word, GuiStandIn::Answer::lines(lines));
            // Counting before the call lets the check below prove that the call sent exactly one
            // request: neither none nor a second attempt after an error code.
            const std::size_t before = gui.requests().size();

            EXPECT_EQ(w.outcomes[i], outcome(w.call));

            const auto requests = gui.requests();
            ASSERT_EQ(before + 1, requests.size());
            EXPECT_TRUE(requests.back().valid);
            EXPECT_FALSE(requests.back().viaStdin);
            EXPECT_EQ(w.word, requests.back().word);
            EXPECT_EQ(w.parameters, requests.back().parameters);
        }
        // A failed request: "8" with exit code 8, whatever the word.
        GuiStandIn::Answer failed = GuiStandIn::Answer::code(8);
        failed.exitCode = 8;
        gui.answer(w.word, failed);
        EXPECT_EQ("runtime_error: GUI process return with error code: 8", outcome(w.call)) << w.word;
    }
}

TEST(Gui, RequestLineCarriesAnyBytes)
{
    GuiStandIn gui;
    // bytesOf gives the same bytes for the same arguments, so a test can keep the string or build
    // it again for comparison.
    const std::string anyByte = bytesOf(512, 9);
    struct Case {
        std::string mensagem, titulo;
    };
    // The two-NUL title needs its explicit length, because building a std::string from the literal
    // alone would stop at the first NUL and test an empty title instead.
    const Case cases[] = {
        {"com  brancos\r\ne linhas\n", ""}, // an empty parameter: two blanks in the line
        {anyByte, std::string("\0\0", 2)},
        {"", ""},
    };
    for (const Case& c : cases) {
        Gui::alertar(c.mensagem, c.titulo);
        const GuiStandIn::Request r = gui.requests().back();
        EXPECT_EQ("alert " + b64(c.mensagem) + " " + b64(c.titulo) + " ", r.line);
        EXPECT_EQ((std::vector<std::string>{c.mensagem, c.titulo}), r.parameters);
    }
}

TEST(Gui, FirstLineMapsLikeTheStandardConversion)
{
    GuiStandIn gui;
    struct Case {
        std::string answer;
        std::string outcome;
    };
    // The first line follows std::stoi: leading blanks and a plus sign are accepted, and reading
    // stops at the first non-digit, so "5 e mais texto" is 5. 99999999999 is above the int maximum
    // of 2147483647 and ends in out_of_range. An answer of "\r\n" still holds a CR and fails in
    // the conversion, whereas "\n5\r\n" has a truly empty first line and is reported as empty
    // output, even though a 5 follows.
    const Case cases[] = {
        {" \t5\r\n", "yes"},
        {"5", "yes"},               // no line end at all
        {"+6\r\n", "no"},
        {"5 e mais texto\r\n", "yes"},
        {"4\n", "cancelled"},       // bare LF on the first line
        {"-4\r\n", "gui error"},    // a box closed without a choice
        {"99999999999\r\n", "out_of_range: stoi argument out of range"},
        {"sim\r\n", "invalid_argument: invalid stoi argument"},
        {"\r\n", "invalid_argument: invalid stoi argument"},
        {"\n5\r\n", "runtime_error: GUI process returned empty output"},
        {"", "runtime_error: GUI process returned empty output"},
        {std::string("\x01\xfe\xff garbage \x7f", 13), "invalid_argument: invalid stoi argument"},
    };
    for (const Case& c : cases) {
        gui.answer("recuperaPortal", GuiStandIn::Answer::raw(c.answer));
        EXPECT_EQ(c.outcome, outcome([] { return std::string(Gui::exibeRecuperaUsuario("ana") ? "yes" : "no"); }))
            << "answer " << c.answer;
    }
}

TEST(Gui, ChildThatFailsIsAnErrorAndItsOutputIsNotRead)
{
    GuiStandIn gui;
    struct Case {
        const char* name;
        GuiStandIn::Answer answer;
        std::string outcome;
    };
    // Crash and exit 3 both come with a complete, valid answer, so these cases show that the exit
    // status is judged first and the OTP is never handed out. The expected 134 fits the shell
    // convention of 128 plus the signal number, here 6 for SIGABRT.
    GuiStandIn::Answer crash = GuiStandIn::Answer::lines({"0", GuiStandIn::otpLine("123456")});
    crash.crash = true;
    GuiStandIn::Answer exit8 = GuiStandIn::Answer::code(8);
    exit8.exitCode = 8;
    GuiStandIn::Answer exit3 = GuiStandIn::Answer::lines({"0", GuiStandIn::otpLine("123456")});
    exit3.exitCode = 3;
    // The text itself is only about 1 MiB, far below the limit of 67108864 bytes (64 MiB), so it
    // is the flood flag that has to carry the answer past it. Without such a limit, a child that
    // never stops writing would fill the host's memory.
    GuiStandIn::Answer flood = GuiStandIn::Answer::raw("0\r\n" + std::string(1 << 20, 'x'));
    flood.flood = true;
    // The result line may end in a bare LF, but the value lines after it may not: dropping the
    // last character of "OTP@123456" as if it were a CR would yield the code 12345. An empty line
    // has no last character to look at, which is why "0\r\n\n" ends in out_of_range rather than
    // runtime_error. The garbage starts with a fixed "x" so that its first line is neither empty
    // nor a number by chance.
    const Case cases[] = {
        {"crash", crash, "runtime_error: GUI process return with error code: 134"},
        {"endless answer", flood, "runtime_error: GUI process answer larger than 67108864 bytes"},
        {"exit 8", exit8, "runtime_error: GUI process return with error code: 8"},
        {"exit 3 after a good answer", exit3, "runtime_error: GUI process return with error code: 3"},
        {"garbage", GuiStandIn::Answer::raw(bytesOf(4096, 3).replace(0, 1, "x")), "invalid_argument: invalid stoi argument"},
        // A value line without CR would lose its last real character.
        {"bare LF", GuiStandIn::Answer::raw("0\nOTP@123456\n"), "runtime_error: GUI answer line without CR LF"},
        {"no line end", GuiStandIn::Answer::raw("0\r\nOTP@123456"), "runtime_error: GUI answer line without CR LF"},
        {"empty credential line", GuiStandIn::Answer::raw("0\r\n\n"), "out_of_range: GUI answer line without CR LF"},
    };
    for (const Case& c : cases) {
        gui.answer("signOTP", c.answer);
        EXPECT_EQ(c.outcome, outcome([] {
                      return describe(Gui::solicitaCredencialAssinaturaQrCode(ByteArray(kQr), false, false));
                  }))
            << c.name;
    }
}

TEST(Gui, FailuresAreLoggedAndPassedOn)
{
    GuiStandIn gui;
    Poco::AutoPtr<Qor::Test::LogCapture> log(
        new Qor::Test::LogCapture("Qor::KMS::Plugin::Gui::obterValorGuiViaProcesso"));
    // The same call fails in four ways, one after another, and the order matters: the captured
    // lines and priorities are compared as whole sequences at the end.
    gui.answer("alert", GuiStandIn::Answer::code(4));
    EXPECT_THROW(Gui::alertar("a", "b"), ExcecaoOperacaoCancelada);
    GuiStandIn::Answer exit8 = GuiStandIn::Answer::code(8);
    exit8.exitCode = 8;
    gui.answer("alert", exit8);
    EXPECT_THROW(Gui::alertar("a", "b"), std::runtime_error);
    gui.answer("alert", GuiStandIn::Answer::code(10));
    EXPECT_THROW(Gui::alertar("a", "b"), ExcecaoKmsPluginGui);
    gui.answer("alert", GuiStandIn::Answer::code(Gui::RESPOSTA_SEM_JANELA));
    EXPECT_THROW(Gui::alertar("a", "b"), ExcecaoSemJanela);
    log->detach();
    EXPECT_EQ((std::vector<std::string>{"[GUI] Operação cancelada pelo usuário",
                                        "Erro processando GUI: GUI process return with error code: 8",
                                        "Erro processando GUI: Erro de GUI",
                                        "[GUI] Diálogo não exibido: nenhuma janela pôde ser mostrada (sem tela: DISPLAY)"}),
              log->lines());
    // A cancellation is a normal act of the user and is logged as information, a missing window as
    // a warning; only the failed request and the GUI error are critical.
    EXPECT_EQ((std::vector<Poco::Message::Priority>{Poco::Message::PRIO_INFORMATION, Poco::Message::PRIO_CRITICAL,
                                                    Poco::Message::PRIO_CRITICAL, Poco::Message::PRIO_WARNING}),
              log->priorities());
}

TEST(Gui, CredentialLines)
{
    GuiStandIn gui;
    struct Case {
        std::string line;
        std::string outcome;
    };
    // The failure tells what was wrong with the line: too many fields give a GUI error, too few a
    // range error, an unknown head a system error, and a value that cannot be decoded "not
    // base64". A trailing "@" counts as one more, empty field, so "TOKEN@tok@" is a token with an
    // empty second part while "TOKEN@tok" lacks it. Heads are case-sensitive, hence "pin@" is
    // unknown.
    const Case cases[] = {
        {"IND", "none"},
        {GuiStandIn::pinLine("@ ç\t\x01"), "PIN:@ ç\t\x01"},
        {"PIN@", "PIN:"},
        {"TOKEN@tok@", "TOKEN:tok/"},
        // A line with more fields than its kind has: a typed "@" may not pass for a separator.
        {"OTP@123456@extra", "gui error"},
        {"PIN@" + b64("1234") + "@", "gui error"},
        {"TOKEN@tok@uuid@", "gui error"},
        {"PSC@" + b64("1234") + "@12@34", "gui error"},
        {"IND@", "gui error"},
        {"TOKEN@tok", "range error"},
        {"PSC@" + b64("1234"), "range error"},
        {"@IND", "system error"},
        {"pin@" + b64("1234"), "system error"},
        {"", "system error"},
        {"PIN@não base64!", "not base64"},
    };
    for (const Case& c : cases) {
        gui.answer("solicitaCredencial", GuiStandIn::Answer::lines({"0", c.line}));
        EXPECT_EQ(c.outcome, outcome([] {
                      return describe(Gui::solicitaCredencial(Cred::Credencial::PIN, "t", "x", false));
                  }))
            << c.line;
    }
    // The unknown head is logged before it is raised.
    Poco::AutoPtr<Qor::Test::LogCapture> log(new Qor::Test::LogCapture("Qor::KMS::Plugin::Gui::extraiCredencial"));
    // The "@" comes first here, so the head is the empty text before it and "IND" is merely its
    // first field.
    gui.answer("solicitaCredencial", GuiStandIn::Answer::lines({"0", "@IND"}));
    EXPECT_THROW(Gui::solicitaCredencial(Cred::Credencial::PIN, "t", "x", false), Qor::ExcecaoSistema);
    log->detach();
    EXPECT_EQ(std::vector<std::string>{"Throw: Qor::ExcecaoSistema() "}, log->lines());
}

TEST(Gui, SigningAnswers)
{
    GuiStandIn gui;
    const std::string qr = bytesOf(3000, 4);
    // Answer::lines is used only to render the text with its line ends; keeping the plain string
    // lets a case append a tail that breaks the format, such as a last line without LF.
    const auto crlf = [](std::initializer_list<std::string> lines) { return GuiStandIn::Answer::lines(lines).output; };
    struct Case {
        const char* name;
        std::string output;
        std::string outcome;
    };
    // The lines of a "signOnline" answer are code, description, time, credential, QR image, count
    // of signatures, then the signatures. Signatures are added to those the caller already has:
    // one old plus one new gives "2 sigs", and a count of 0 leaves "1 sigs". "IND" leaves the
    // caller's token as it was, an encoded "0" in place of the image clears the previous QR, and
    // the time "1,000" is read as 1000.
    const Case cases[] = {
        {"code path", crlf({"0", "", "1,000", "IND", b64(qr), "0"}), "|1000|token old/old-uuid|qr 3000|1 sigs"},
        {"approved", crlf({"0", "d", "0", "IND", b64("0"), "1", b64("sig")}), "d|0|token old/old-uuid|no qr|2 sigs"},
        {"missing signature", crlf({"0", "d", "0", "IND", b64("0"), "2"}) + b64("sig") + "\r", "range error"},
        // The final line end leaves an empty last line, which has not even its CR.
        {"empty count line", crlf({"0", "d", "0", "IND", b64("0")}), "out_of_range: GUI answer line without CR LF"},
        {"bad time", crlf({"0", "d", "dez", "IND", b64("0"), "0"}), "syntax error: Not a valid unsigned integer: dez"},
        {"bad signature", crlf({"0", "d", "0", "IND", b64("0"), "1", "!!"}), "not base64"},
    };
    for (const Case& c : cases) {
        gui.answer("signOnline", GuiStandIn::Answer::raw(c.output));
        // The three in-out arguments start filled, since starting empty could not show whether an
        // answer keeps, replaces or clears what the caller passed in.
        std::list<std::vector<unsigned char>> assinaturas{{1, 2, 3}};
        auto token = std::make_shared<Cred::TokenAssinatura>("old", "old-uuid", "app");
        auto previousQr = std::make_shared<ByteArray>(std::string("previous"));
        EXPECT_EQ(c.outcome, outcome([&] { return signOnline(assinaturas, token, previousQr); })) << c.name;
    }

    // "signPIN" needs four lines.
    gui.answer("signPIN", GuiStandIn::Answer::raw("0\r\n" + GuiStandIn::pinLine("1") + "\r\nd\r"));
    EXPECT_EQ("gui error", outcome(signPin));
    gui.answer("signPIN", GuiStandIn::Answer::lines({"0", "IND", "", "  12"}));
    EXPECT_EQ("none||12", outcome(signPin));

    // A line more than the kind has, however it ends, is no answer: a description that broke
    // its line would otherwise hand the next line's place to its own text.
    const std::string pin = GuiStandIn::pinLine("1");
    // The name serves twice here: it is the request word to script and it selects the call to
    // make. The extra line is refused whether it is full, unterminated ("x") or empty ("\r\n"). In
    // the case with a whole answer inside the description, reading on by position would have
    // accepted 31536000 as the time in place of the real 0.
    const Case aMais[] = {
        {"signPIN", crlf({"0", pin, "Contrato", "31536000", "0"}), "gui error"},
        {"signPIN", crlf({"0", pin, "Contrato", "0"}) + "x", "gui error"},
        {"signPIN", crlf({"0", pin, "Contrato", "0"}) + "\r\n", "gui error"},
        {"signOnline", crlf({"0", "d", "0", "IND", b64("0"), "1", b64("sig"), b64("sig")}), "gui error"},
        // A description that brings a whole answer of its own, the real lines after it.
        {"signOnline", crlf({"0", "d", "31536000", "IND", b64("0"), "0", "0", "IND", b64("0"), "0"}), "gui error"},
        {"signOTP", crlf({"0", GuiStandIn::otpLine("123456"), "OTP@654321"}), "gui error"},
        {"solicitaCredencial", crlf({"0", "IND", "IND"}), "gui error"},
    };
    for (const Case& c : aMais) {
        gui.answer(c.name, GuiStandIn::Answer::raw(c.output));
        std::list<std::vector<unsigned char>> assinaturas;
        std::shared_ptr<Cred::TokenAssinatura> token;
        std::shared_ptr<ByteArray> qr;
        // The lambdas capture the signatures, the token and the QR image by reference, so these
        // are created anew for each case and nothing carries over from one answer to the next.
        const std::function<std::string()> chamadas[] = {
            signPin,
            [&] { return signOnline(assinaturas, token, qr); },
            [] { return describe(Gui::solicitaCredencialAssinaturaQrCode(ByteArray(std::string("png")), false, false)); },
            [] { return describe(Gui::solicitaCredencial(Cred::Credencial::OTP, "t", "x", false)); },
        };
        const std::string nome = c.name;
        // The index must match the order of chamadas: signPIN is 0, signOnline 1, signOTP 2, and
        // any other name falls to 3, the plain credential request.
        const auto& chamada = chamadas[nome == "signPIN" ? 0 : nome == "signOnline" ? 1 : nome == "signOTP" ? 2 : 3];
        EXPECT_EQ(c.outcome, outcome(chamada)) << c.name << " " << c.output;
    }
    // The same answers with the right count of lines are read.
    gui.answer("signPIN", GuiStandIn::Answer::raw(crlf({"0", pin, "Contrato 31536000", "0"})));
    EXPECT_EQ("PIN:1|Contrato 31536000|0", outcome(signPin));
}

TEST(Gui, LargeAnswerIsReadWhileTheChildWrites)
{
    GuiStandIn gui;
    std::vector<std::string> lines{"0", "Contrato", "0", "IND", b64("0"), "16"};
    std::string expected;
    // A block of 65536 bytes becomes 87384 Base64 characters, so the 16 signatures make about 1.4
    // million, far more than the 64 KiB a Linux pipe holds by default. A parent that waited for
    // the child's exit before reading would block forever, with the child stuck in its write.
    for (unsigned i = 0; i < 16; ++i)
        lines.push_back(b64(bytesOf(64 * 1024, i)));
    gui.answer("signOnline", GuiStandIn::Answer::lines(lines));

    std::list<std::vector<unsigned char>> assinaturas;
    std::shared_ptr<Cred::TokenAssinatura> token;
    std::shared_ptr<ByteArray> qr;
    EXPECT_EQ("Contrato|0|no token|no qr|16 sigs", signOnline(assinaturas, token, qr));
    unsigned i = 0;
    for (const auto& a : assinaturas) {
        // Rebuilding the bytes from the running index checks the order of the signatures as well
        // as their content.
        const std::string bytes = bytesOf(64 * 1024, i++);
        EXPECT_EQ(bytes, std::string(a.begin(), a.end())) << i;
    }
}

TEST(Gui, LargeRequestsTravelOnStandardInput)
{
    GuiStandIn gui;
    // The longest request line that still goes as an argument, and one byte of message more:
    // "alert " + Base64(message) + " " + Base64("") + " ".
    const std::size_t fits = (Gui::MAIOR_PEDIDO_EM_ARGUMENTO / 4 * 3 - 8) / 4 * 3;
    for (const std::size_t size : {fits, fits + 1}) {
        const std::string message = bytesOf(size, 5);
        Gui::alertar(message, "");
        const GuiStandIn::Request r = gui.requests().back();
        EXPECT_EQ(size > fits, r.viaStdin) << size;
        EXPECT_EQ(message, r.parameters.at(0));
    }

    // A QR image far beyond Linux's 128 KiB argument limit once it is encoded twice.
    const std::string image = bytesOf(200 * 1024, 6);
    gui.answer("signOTP", GuiStandIn::Answer::lines({"0", GuiStandIn::pscLine("4321", "000111")}));
    EXPECT_EQ("PSC:4321/000111", describe(Gui::solicitaCredencialAssinaturaQrCode(ByteArray(image), true, false)));
    const GuiStandIn::Request r = gui.requests().back();
    EXPECT_TRUE(r.viaStdin);
    EXPECT_TRUE(r.valid);
    // Booleans travel as the texts "T" and "F", in the order of the call's arguments.
    EXPECT_EQ((std::vector<std::string>{image, "T", "F"}), r.parameters);
}

TEST(Gui, HungDialogEndsAtTheLimit)
{
    GuiStandIn gui;
    // The limit is shared by the whole process, so it is saved here and put back at the end;
    // otherwise later tests would run with 300 ms and lose dialogs that are merely slow.
    const auto previous = Gui::limiteDialogo();
    Gui::defineLimiteDialogo(300ms);
    for (const bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "answered, then hung" : "hung");
        // A complete answer does not count while its process is still running: even after a 0 the
        // call ends as cancelled once the limit is reached.
        GuiStandIn::Answer hang = answered ? GuiStandIn::Answer::code(0) : GuiStandIn::Answer::raw("");
        hang.hang = true;
        gui.answer("alert", hang);
        // The dialog's id as it was started: on a loaded machine it may be killed before it
        // has recorded its request.
        const Qor::Test::StartedProcesses started;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(Gui::alertar("m", "t"), ExcecaoOperacaoCancelada);
        // Only the lower bound is checked, as an upper one would fail on a loaded machine.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
        EXPECT_EQ(1u, started.pids().size());
        EXPECT_EQ(std::vector<int>{}, started.stillPresent()) << "the dialog is gone, reaped";
    }
    Gui::defineLimiteDialogo(previous);
    EXPECT_EQ(previous, Gui::limiteDialogo());
}

TEST(Gui, AnswerStandsWhenTheHostTakesTheExitStatus)
{
    GuiStandIn gui;
    gui.answer("escolha", GuiStandIn::Answer::code(2));
    for (const Qor::Test::ReapingHost& h : Qor::Test::reapingHosts()) {
        // The preparation changes how the process deals with ended children, so it is done in a
        // child process and cannot disturb the tests that follow. A failed expectation in there
        // would not reach this process, which is why the verdict comes back as an exit code: 0 if
        // all three answers were read as option 2, otherwise 1.
        const int code = Qor::Test::runInChildProcess([&] {
            h.prepare();
            for (int i = 0; i < 3; ++i)
                if (Gui::escolha("Qual?", "Um", "Dois", "", "") != OPCAO_2)
                    return 1;
            return 0;
        });
        EXPECT_EQ(0, code) << h.name;
    }
}

TEST(Gui, CancelEndsEveryOpenDialog)
{
    GuiStandIn gui;
    GuiStandIn::Answer hang = GuiStandIn::Answer::raw("");
    hang.hang = true;
    gui.answer("alert", hang);
    std::string first, second;
    std::thread a([&] { first = outcome([] { Gui::alertar("1", ""); return std::string("ok"); }); });
    std::thread b([&] { second = outcome([] { Gui::alertar("2", ""); return std::string("ok"); }); });
    // Both dialogs are open at once: the bridge holds no lock.
    const auto requests = gui.waitForRequests(2);
    Gui::cancelaDialogos();
    a.join();
    b.join();
    EXPECT_EQ("cancelled", first);
    EXPECT_EQ("cancelled", second);
    // The table reports a pid of 0 for a process it does not find, so 0 means that the dialog's
    // process is gone.
    for (const auto& r : requests)
        EXPECT_EQ(0, Qor::Platform::ProcessTable::system()->find(r.pid).pid);

    // A dialog started after the cancellation runs normally.
    gui.answer("alert", GuiStandIn::Answer::code(0));
    EXPECT_NO_THROW(Gui::alertar("3", ""));
}

// The module's end (C_Finalize) ends the dialogs open and every one asked for afterwards, until
// the module starts again: threads that ask again and again after their dialog was ended, a
// thread whose in-process dialog ends after the end began and then asks for the error box, and
// every kind of request, start no dialog process.
TEST(Gui, TheModulesEndEndsEveryDialogOpenOrOnItsWayUntilTheModuleStartsAgain)
{
    GuiStandIn gui;
    GuiStandIn::Answer hang = GuiStandIn::Answer::raw("");
    hang.hang = true;
    gui.answerAny(hang);
    Qor::Test::StartedProcesses started;
    // The destructor runs however the test ends. Without it a failure would leave dialogs closed
    // for the process, and later tests would see their requests refused.
    struct Restaura {
        ~Restaura()
        {
            Gui::defineAtendente(nullptr);
            Gui::reabreDialogos();
        }
    } restaura;
    // These two promises fix the order of events: atendido tells that the in-process dialog is
    // open, and solto keeps it open until the module's end is over.
    std::promise<void> atendido, solto;
    std::shared_future<void> soltura = solto.get_future().share();
    // The answer "8" with exit code 8 is a failed request, so escolha throws and its thread goes
    // on to ask for the error box, which is the late request this test is after.
    Gui::defineAtendente([&](const std::string&, std::string& resposta, int& saida) {
        atendido.set_value();
        soltura.wait();
        resposta = "8";
        saida = 8;
        return true;
    });
    std::string erroDepois;
    std::thread emProcesso([&] {
        try {
            Gui::escolha("Qual?", "Um", "Dois", "", "");
        } catch (const std::exception&) {
            erroDepois = outcome([] { Gui::exibeErroGenerico(); return std::string("box"); });
        }
    });
    atendido.get_future().wait();
    // The answerer is removed only after it has been entered: the call already inside carries on,
    // while the requests of the threads below go to the dialog program. Were it still set, a
    // second request would call set_value on a promise already fulfilled, which throws.
    Gui::defineAtendente(nullptr);

    std::atomic<bool> encerrado{false}, parar{false};
    std::atomic<int> recusadosDepois{0};
    std::vector<std::thread> insistentes;
    for (int i = 0; i < 4; ++i)
        insistentes.emplace_back([&] {
            while (!parar) {
                // The flag is read before the dialog is asked for, so a refusal counts only if its
                // request began after the end. A dialog that was open when the end came also
                // returns "cancelled", but with depois still false, and is not counted.
                const bool depois = encerrado;
                if (outcome([] { Gui::alertar("de novo", ""); return std::string("ok"); }) == "cancelled" && depois)
                    ++recusadosDepois;
            }
        });
    gui.waitForRequests(2);
    Gui::encerraDialogos();
    encerrado = true;
    // The count is taken once encerraDialogos has returned; any process started from here on would
    // make the later comparisons fail.
    const std::size_t iniciados = started.pids().size();
    // The in-process dialog is let go only now, which guarantees that its thread asks for the
    // error box after the end.
    solto.set_value();
    emProcesso.join();
    // Every thread asked again after the end, more than once.
    EXPECT_TRUE(Qor::Test::pollUntil([&] { return recusadosDepois >= 40; }));
    parar = true;
    for (std::thread& t : insistentes)
        t.join();
    EXPECT_EQ("cancelled", erroDepois);
    EXPECT_EQ(iniciados, started.pids().size());
    EXPECT_TRUE(started.stillPresent().empty());

    // The version check yields "cancelled" whether it throws or returns quietly, so for that case
    // the proof lies in the unchanged count of started processes after the loop.
    const struct {
        const char* name;
        std::function<std::string()> call;
    } cases[] = {
        {"alert", [] { Gui::alertar("m", "t"); return std::string("ok"); }},
        {"error box", [] { Gui::exibeErroGenerico(); return std::string("ok"); }},
        {"credential", [] { return describe(Gui::solicitaCredencial(Cred::Credencial::PIN, "PIN", "", false)); }},
        {"new login", [] { return std::string(Gui::exibeRecuperaUsuario("ana") ? "yes" : "no"); }},
        {"version check in a manager of its own", [] { Gui::verificaNovaVersaoGerenciador(true, false); return std::string("cancelled"); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ("cancelled", outcome(c.call)) << c.name;
    EXPECT_EQ(iniciados, started.pids().size());

    // Started again, the module asks the user again.
    Gui::reabreDialogos();
    // The scripted answer is still the hanging one, so it has to be replaced before the next
    // dialog, which would otherwise wait for the time limit.
    gui.answerAny(GuiStandIn::Answer::code(0));
    EXPECT_EQ("ok", outcome([] { Gui::alertar("3", ""); return std::string("ok"); }));
}

// A dialog's start that hangs (its program on a file system that does not answer) holds the
// module's end up for a bounded time only: the host's unload goes on while that start still
// hangs, and the dialog is refused once the start comes back.
TEST(Gui, TheModulesEndDoesNotWaitForeverForAStartThatHangs)
{
    GuiStandIn gui;
    std::promise<void> naPartida, solta;
    std::shared_future<void> soltura = solta.get_future().share();
    std::atomic<bool> partiu{false};
    // The runner is replaced for the whole process by one whose start blocks until solta is
    // fulfilled and then fails. The exchange on partiu lets only the first start fulfil naPartida,
    // as a second set_value would throw.
    Qor::Platform::ProcessRunner::replace(std::make_shared<Qor::Test::ThrowingRunner>([&] {
        if (!partiu.exchange(true))
            naPartida.set_value();
        soltura.wait();
        throw std::runtime_error("start that came back too late");
    }));
    struct Restaura {
        ~Restaura()
        {
            Qor::Platform::ProcessRunner::replace(nullptr);
            Gui::reabreDialogos();
        }
    } restaura;
    std::string resultado;
    std::thread pedinte([&] { resultado = outcome([] { Gui::alertar("m", ""); return std::string("ok"); }); });
    naPartida.get_future().wait();

    auto encerrando = std::async(std::launch::async, [] { Gui::encerraDialogos(); });
    // The 60 seconds are only the test's patience: what counts is that the end returns while the
    // start is still blocked, since solta is not fulfilled until the next line.
    const bool voltou = encerrando.wait_for(60s) == std::future_status::ready;
    // The release and the join come before the expectations, so that a failing run ends too: a
    // joinable std::thread ends the program when destroyed, and the future of std::async waits for
    // its task in its destructor.
    solta.set_value();
    pedinte.join();
    EXPECT_TRUE(voltou);
    // Either error is accepted, the refusal or the late failure of the start; what must not happen
    // is that the dialog counts as shown.
    EXPECT_NE("ok", resultado);
}

TEST(Gui, ConcurrentDialogsAnswerTheirOwnCallers)
{
    GuiStandIn gui;
    const std::string release = gui.dir() + "/release";
    GuiStandIn::Answer one = GuiStandIn::Answer::code(1);
    // Both dialogs hold their answer back until this file exists, so they are certain to overlap
    // however the threads are scheduled.
    one.waitFor = release;
    GuiStandIn::Answer two = GuiStandIn::Answer::code(2);
    two.waitFor = release;
    // The number ties the answer to the first or the second "escolha" request. That is why the
    // second thread is started only after the first request has arrived: otherwise the two callers
    // could swap answers and the test would fail by chance.
    gui.answer("escolha", 1, one);
    gui.answer("escolha", 2, two);
    RetornoGui first{}, second{};
    std::thread a([&] { first = Gui::escolha("a", "1", "2", "", ""); });
    gui.waitForRequests(1);
    std::thread b([&] { second = Gui::escolha("b", "1", "2", "", ""); });
    gui.waitForRequests(2);
    Qor::Test::writeFile(release, "");
    a.join();
    b.join();
    EXPECT_EQ(OPCAO_1, first);
    EXPECT_EQ(OPCAO_2, second);
}

TEST(Gui, PerguntaSimOuNao)
{
    GuiStandIn gui;
    // The question is an "escolha" with two options, where 1 means yes and 2 means no. A box
    // closed without a choice (-4) and a cancellation (4) raise errors and are not taken for a
    // "no".
    const struct {
        int code;
        std::string outcome;
    } cases[] = {{1, "yes"}, {2, "no"}, {-4, "gui error"}, {4, "cancelled"}};
    for (const auto& c : cases) {
        gui.answer("escolha", GuiStandIn::Answer::code(c.code));
        EXPECT_EQ(c.outcome, outcome([] { return std::string(Gui::perguntaSimOuNao("Continuar?", "") ? "yes" : "no"); }));
        // An empty option or title of "escolha" is sent as "_", unlike the empty title of "alert",
        // which stays empty.
        EXPECT_EQ((std::vector<std::string>{"Continuar?", "Sim", "Não", "_", "_"}), gui.requests().back().parameters);
    }
}

TEST(Gui, LoginRenewalCanBeTurnedOffForTheProcess)
{
    // In a child process: the switch stays on for the rest of a process's life.
    EXPECT_EXIT(
        {
            GuiStandIn gui;
            gui.answer("recuperaPortal", GuiStandIn::Answer::code(5));
            const bool before = Gui::exibeRecuperaUsuario("ana");
            Gui::desabilitaLogin();
            const bool after = Gui::exibeRecuperaUsuario("ana") || Gui::exibeRecuperaUsuario("bia");
            std::exit(before && !after && gui.requests().size() == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Gui, ManagerIsFoundInTheInstallationFolder)
{
    auto registry = Qor::Platform::Registry::system();
    // The doubled backslashes are part of the key's text: each "\\\\" in the source is two
    // characters, and the expected error message below repeats them.
    const std::string key = "SOFTWARE\\\\Velmora\\\\Velmora PSC";
    const auto hklm = Qor::Platform::RegistryHive::LocalMachine;
    struct Case {
        std::string home;
        std::string path;
    };
    // A trailing slash in the home is not doubled in the path, and "$" characters are removed:
    // "/opt/$key$hub$" becomes "/opt/keyhub".
    const Case cases[] = {
        {"/opt/keyhub", "/opt/keyhub/keydesk"},
        {"/opt/keyhub/", "/opt/keyhub/keydesk"},
        {"/opt/$key$hub$", "/opt/keyhub/keydesk"},
    };
    for (const Case& c : cases) {
        registry->setValue(hklm, key, "Home", Qor::Platform::RegistryValue::string(c.home));
        // An empty path drops the one that was kept, which makes the next getGuiAppPath look in
        // the registry again.
        setGuiAppPath("");
        const std::string& path = getGuiAppPath();
        EXPECT_EQ(c.path, path);
        // Kept: a later change of the registry is not seen.
        registry->setValue(hklm, key, "Home", Qor::Platform::RegistryValue::string("/elsewhere"));
        // Comparing addresses shows that the second call returned the same stored string and did
        // not build a new one.
        EXPECT_EQ(&path, &getGuiAppPath());
    }

    // An empty "Home" has to fail like one that cannot be read; accepted as it stands, it would
    // give a path that starts at the root folder.
    registry->setValue(hklm, key, "Home", Qor::Platform::RegistryValue::string(""));
    setGuiAppPath("");
    Poco::AutoPtr<Qor::Test::LogCapture> log(new Qor::Test::LogCapture("getGuiAppPath"));
    const std::string expected = "Erro carregando GUI: Não foi possivel acessar Home em: "
                                 "HKEY_LOCAL_MACHINE\\SOFTWARE\\\\Velmora\\\\Velmora PSC\nReinstale o Qor Kms Cloud.";
    try {
        getGuiAppPath();
        ADD_FAILURE() << "no error";
    } catch (const ExcecaoKmsPluginGui& e) {
        EXPECT_EQ(expected, e.message());
    }
    log->detach();
    EXPECT_EQ(std::vector<std::string>{expected}, log->lines());
    // Nothing was kept: the next call looks again.
    registry->setValue(hklm, key, "Home", Qor::Platform::RegistryValue::string("/opt/again"));
    EXPECT_EQ("/opt/again/keydesk", getGuiAppPath());
    // The value and the kept path are both removed, because either one would lead a later test to
    // a program in "/opt/again".
    registry->deleteValue(hklm, key, "Home");
    setGuiAppPath("");
}

TEST(Gui, StandInFoundThroughTheInstallation)
{
    GuiStandIn gui;
    gui.registerAsInstallation();
    // The kept path has to be cleared after registering, or the lookup through the installation
    // would not take place.
    setGuiAppPath("");
    gui.answer("escolha", GuiStandIn::Answer::code(3));
    EXPECT_EQ(OPCAO_3, Gui::escolha("m", "1", "2", "3", "t"));
    EXPECT_EQ(gui.program(), getGuiAppPath());
    Qor::Platform::Registry::system()->deleteValue(Qor::Platform::RegistryHive::LocalMachine,
                                                   "SOFTWARE\\\\Velmora\\\\Velmora PSC", "Home");
}

TEST(Gui, ConfirmedConnectionSettingsRebuildTheServiceClients)
{
    installStore();
    GuiStandIn gui;
    auto& conf = Qor::KMS::Conf::VudIvaConf::getInstance(false);
    const auto kms = conf.getKmsService(false);
    const auto portal = conf.getPortalWs(false);

    // The cancelled dialog comes first, while the clients are still the original ones, and proves
    // that settings the user did not confirm leave both in place.
    gui.answer("configWeb", GuiStandIn::Answer::code(4));
    EXPECT_THROW(Gui::exibeConfiguracaoWeb(true), ExcecaoOperacaoCancelada);
    EXPECT_EQ(kms, conf.getKmsService(false));
    EXPECT_EQ(portal, conf.getPortalWs(false));

    gui.answer("configWeb", GuiStandIn::Answer::code(0));
    Gui::exibeConfiguracaoWeb(false);
    EXPECT_EQ(std::vector<std::string>{"F"}, gui.requests().back().parameters);
    EXPECT_NE(kms, conf.getKmsService(false));
    EXPECT_NE(portal, conf.getPortalWs(false));
}

// A process that answers its own requests gets each request as the dialog program would, and
// its answer goes through the same reading (codes, credential lines, exit codes); one it
// declines goes to the dialog program.
TEST(Gui, ProcessAnswererTakesTheRequestOrLeavesItToTheProgram)
{
    GuiStandIn gui;
    gui.answer("escolha", GuiStandIn::Answer::code(2));
    std::vector<std::string> pedidos;
    struct Restaura {
        ~Restaura() { Gui::defineAtendente(nullptr); }
    } restaura;
    // "failed request" and "no window" give the same text "8" and differ only in their exit code,
    // which therefore decides between a failure and a cancellation. In the case without an exit
    // code the text has to carry that meaning by itself.
    const struct {
        const char* name;
        bool answers;
        std::string text;
        int exitCode;
        std::function<std::string()> call;
        std::string outcome;
    } cases[] = {
        {"choice", true, "3", 0, [] { return std::to_string(Gui::escolha("Qual?", "Um", "Dois", "Três", "")); }, "3"},
        {"credential", true, "0\r\nPIN@" + b64("1234") + "\r\n", 0,
         [] { return describe(Gui::solicitaCredencial(Cred::Credencial::PIN, "PIN", "Digite", false)); },
         describe(std::make_shared<Cred::PIN>("1234"))},
        {"cancelled", true, "4", 0, [] { return describe(Gui::solicitaCredencial(Cred::Credencial::PIN, "PIN", "", false)); },
         "cancelled"},
        {"failed request", true, "8", 8, [] { Gui::alertar("m", "t"); return std::string("ok"); }, kFailedRequest},
        // No window could show: a user who could not be asked, never the answer of a failure.
        {"no window", true, "8", Gui::SAIDA_SEM_JANELA,
         [] { return describe(Gui::solicitaCredencial(Cred::Credencial::PIN, "PIN", "", false)); }, "cancelled"},
        // The same told by the answer alone: a host that reaps its children left no exit code.
        {"no window, no exit code", true, "9", Qor::Platform::RunningProcess::UnknownExitCode,
         [] { return describe(Gui::solicitaCredencial(Cred::Credencial::PIN, "PIN", "", false)); }, "cancelled"},
        {"declined", false, "", 0, [] { return std::to_string(Gui::escolha("Qual?", "Um", "Dois", "", "")); }, "2"},
    };
    for (const auto& c : cases) {
        // The text and the exit code are filled in even when the answerer declines, so the
        // "declined" case also shows that they are then ignored: the result 2 comes from the
        // dialog program.
        Gui::defineAtendente([&](const std::string& pedido, std::string& resposta, int& saida) {
            pedidos.push_back(pedido);
            resposta = c.text;
            saida = c.exitCode;
            return c.answers;
        });
        EXPECT_EQ(c.outcome, outcome(c.call)) << c.name;
    }
    // One request per case is recorded, the declined one included, since the answerer sees a
    // request before deciding. The count is asserted before indexing.
    ASSERT_EQ(pedidos.size(), 7u);
    EXPECT_EQ(pedidos[0], request("escolha", {"Qual?", "Um", "Dois", "Três", "_"}));
    // Of the seven requests, only the declined one may have reached the dialog program.
    ASSERT_EQ(gui.requests().size(), 1u);
    EXPECT_EQ(gui.requests()[0].word, "escolha");
}
