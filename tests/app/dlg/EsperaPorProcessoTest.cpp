// A wait on a program the test started ends as soon as the program is gone, failing the test
// with how it ended and what it wrote last, whichever wait it is: not at the run's limit.
#include "AtspiReader.h"
#include "JanelaX.h"
#include "Poll.h"
#include "ProgramaLido.h"
#include "TestStore.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Qor::Test {
namespace {

// What the wait reported while it ran: its failures, taken from the test.
struct Falhas {
    testing::TestPartResultArray lidas;
    std::vector<std::string> mensagens() const
    {
        std::vector<std::string> r;
        for (int i = 0; i < lidas.size(); ++i)
            r.push_back(lidas.GetTestPartResult(i).message());
        return r;
    }
};

// Runs the wait with its failures taken into falhas rather than the test's; what it answered.
bool colhendo(const std::function<bool()>& espera, Falhas& falhas)
{
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &falhas.lidas);
    return espera();
}

TEST(EsperaPorProcessoTest, AWaitOnAProgramGoneAtItsStartEndsAtOnceNamingHowItEnded)
{
    const struct {
        const char* caso;
        std::string programa;
        std::vector<std::string> argumentos;
        std::string fim;
        std::vector<std::string> escritos; // on either output, in either order
    } programas[] = {
        {"a janela que o programa não conhece", DIALOGO_FILHO, {"janela", "nenhuma"}, "exited with status 2",
         {"janela desconhecida: nenhuma"}},
        {"sai com 3", "/bin/sh", {"-c", "echo 'a caminho' && echo 'sem janela' >&2 && exit 3"}, "exited with status 3",
         {"a caminho", "sem janela"}},
        {"morto por um sinal", "/bin/sh", {"-c", "echo 'antes do fim' && kill -KILL $$"}, "signal 9",
         {"antes do fim"}},
    };
    const std::string titulo = "Janela que não vem";
    const struct {
        const char* nome;
        std::function<bool(ProgramaLido&)> espera;
    } esperas[] = {
        {"esperaJanela", [&](ProgramaLido& p) { return !esperaJanela(titulo, p.id()).id.empty(); }},
        {"readWindow", [&](ProgramaLido& p) { return !AtspiReader::readWindow(p.id(), titulo).empty(); }},
        {"focused",
         [&](ProgramaLido& p) {
             return pollUntil([&] { return !AtspiReader::focused(p.id(), titulo).role.empty(); });
         }},
        {"esperaLinha", [](ProgramaLido& p) { return p.esperaLinha("linha que não vem"); }},
    };
    for (const auto& programa : programas)
        for (const auto& e : esperas) {
            SCOPED_TRACE(std::string(programa.caso) + ", " + e.nome);
            ProgramaLido p(programa.programa, programa.argumentos);
            Falhas falhas;
            EXPECT_FALSE(colhendo([&] { return e.espera(p); }, falhas));
            const auto mensagens = falhas.mensagens();
            ASSERT_EQ(1u, mensagens.size());
            // The end stopped the wait, not the run's limit, the wait's own bound.
            EXPECT_EQ(std::string::npos, mensagens[0].find("a wait reached the run's limit")) << mensagens[0];
            EXPECT_NE(std::string::npos, mensagens[0].find(programa.fim)) << mensagens[0];
            for (const auto& linha : programa.escritos)
                EXPECT_NE(std::string::npos, mensagens[0].find("  " + linha + "\n")) << mensagens[0];
            // Told once: a later wait ends at once too, with no second report.
            EXPECT_FALSE(colhendo([] { return pollUntil([] { return false; }); }, falhas));
            EXPECT_EQ(1u, falhas.mensagens().size());
        }
}

// A program that runs, or that the test ended itself, ends no wait and fails nothing.
TEST(EsperaPorProcessoTest, AProgramThatRunsOrWasEndedOnPurposeEndsNoWait)
{
    ProgramaLido p("/bin/sh", {"-c", "echo pronto && exec sleep 600"});
    ASSERT_TRUE(p.esperaLinha("pronto"));
    Falhas falhas;
    EXPECT_FALSE(colhendo([] { return pollUntil([] { return false; }, std::chrono::milliseconds(300)); }, falhas));
    p.encerra();
    EXPECT_FALSE(colhendo([] { return pollUntil([] { return false; }, std::chrono::milliseconds(300)); }, falhas));
    EXPECT_FALSE(colhendo([&] { return p.esperaLinha("linha que não vem"); }, falhas));
    EXPECT_TRUE(falhas.mensagens().empty()) << falhas.mensagens().front();
}

// A window child that ends by itself while the test goes on (killed, crashed, its own exit,
// stopped) fails the test, naming that end and what it wrote last: at the next read of its
// window, which answers nothing, or, where the test reads no more, when the test ends it.
TEST(EsperaPorProcessoTest, AChildThatEndedByItselfFailsTheTestAtTheNextReadOrWhenEnded)
{
    const struct {
        const char* fim;
        std::string relato;
    } fins[] = {
        {"KILL", "was ended by signal 9"},
        {"SEGV", "was ended by signal 11"},
        {"SAIDA", "exited with status 3"},
        {"STOP", "was stopped by signal 19"},
    };
    // The installation the window reads.
    TestStore::install();
    for (const auto& f : fins)
        for (const bool lendo : {true, false}) {
            SCOPED_TRACE(std::string(f.fim) + (lendo ? ", lida depois" : ", encerrada depois"));
            ProgramaLido filho(DIALOGO_FILHO, {"janela", "login"});
            ASSERT_FALSE(AtspiReader::readWindow(filho.id(), "").empty());
            falhaDoFilho(f.fim);
            Falhas falhas;
            if (lendo) {
                EXPECT_TRUE(colhendo([&] { return AtspiReader::readWindow(filho.id(), "").empty(); }, falhas));
                EXPECT_TRUE(colhendo([&] { return AtspiReader::focused(filho.id(), "").role.empty(); }, falhas));
            }
            colhendo(
                [&] {
                    filho.encerra();
                    return true;
                },
                falhas);
            const auto mensagens = falhas.mensagens();
            ASSERT_EQ(1u, mensagens.size());
            EXPECT_NE(std::string::npos, mensagens[0].find(f.relato)) << mensagens[0];
        }
}

// A wait that reaches the run's limit names the state of the process it hung on: a process that
// runs (hung, or slow) is not taken for one gone. Run in a child of its own with a short limit.
TEST(EsperaPorProcessoTest, AWaitThatReachesTheRunsLimitNamesTheStateOfWhatItHungOn)
{
    const std::string nome = "EsperaPorProcessoTest.AWaitThatReachesTheRunsLimitNamesTheStateOfWhatItHungOn";
    if (isTestChild()) {
        ProgramaLido p("/bin/sh", {"-c", "echo pronto && exec sleep 600"});
        ASSERT_TRUE(p.esperaLinha("pronto"));
        EXPECT_FALSE(pollUntil([] { return false; }));
        return;
    }
    // The margin every wait leaves (a minute), and a few seconds.
    ProgramaLido teste(std::filesystem::read_symlink("/proc/self/exe"), {"--gtest_filter=" + nome},
                       {{"KEYHUB_TEST_CHILD", "1"}, {"KEYHUB_TEST_LIMIT_SECONDS", "66"}, {"KEYHUB_TEST_ROOT", ""}});
    EXPECT_EQ(1, teste.esperaFim());
    teste.encerra();
    std::string saida;
    for (const auto& l : teste.linhasDaSaida())
        saida += l + "\n";
    EXPECT_NE(std::string::npos, saida.find("a wait reached the run's limit\nthe process ")) << saida;
    EXPECT_NE(std::string::npos, saida.find("that the wait hangs on is still running (sleeping: waiting for something), "
                                            "writing last:\n  pronto\n"))
        << saida;
}

// The same from outside, through the fault hook, in window tests of each kind: every run fails,
// naming the end, well within its limit.
TEST(EsperaPorProcessoTest, AWindowTestWhoseChildEndsAtAnyMomentFailsNamingTheEnd)
{
    const std::string voltaDoTab = "CadaJanela/VoltaDoTabTest.GoesRoundThroughEveryControlAndText/";
    const struct {
        std::string teste, falha, relato;
    } casos[] = {
        // Closed, after "janela destruída", where the test reads the tree once more and ends it.
        {"CadaJanela/FechaSemQueixaTest.OpenedWalkedAndClosedWhileReadTheToolkitComplainsOfNothing/7", "linha 1 SEGV",
         "was ended by signal 11"},
        // Between the keys of a walk through a window with one combo box.
        {voltaDoTab + "7", "tecla 3 KILL", "was ended by signal 9"},
        // Before its first read.
        {voltaDoTab + "3", "leitura 1 SAIDA", "exited with status 3"},
        // The main window, stopped mid-walk.
        {voltaDoTab + "0", "tecla 2 STOP", "was stopped by signal 19"},
    };
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    for (const auto& c : casos) {
        SCOPED_TRACE(c.teste + ", " + c.falha);
        // A machine of its own (an empty root makes one). Its run ends before this one's, so
        // a wait of it that the end did not stop reaches its own limit and says so.
        const auto limite = std::chrono::duration_cast<std::chrono::seconds>(timeLeft());
        ProgramaLido teste(self, {"--gtest_filter=" + c.teste},
                           {{"KEYHUB_TEST_FIM_DO_FILHO", c.falha}, {"KEYHUB_TEST_ROOT", ""},
                            {"KEYHUB_TEST_LIMIT_SECONDS", std::to_string(limite.count())}});
        const int codigo = teste.esperaFim();
        teste.encerra();
        std::string saida;
        for (const auto& l : teste.linhasDaSaida())
            saida += l + "\n";
        EXPECT_EQ(1, codigo) << saida;
        EXPECT_NE(std::string::npos, saida.find("that the wait hangs on " + c.relato)) << saida;
        EXPECT_NE(std::string::npos, saida.find("[  FAILED  ] 1 test")) << saida;
        // The end stopped the wait: it did not last until the run's limit.
        EXPECT_EQ(std::string::npos, saida.find("a wait reached the run's limit")) << saida;
    }
}

// A dialog process of keyhub's bridge that ends before its window shows (killed, or its own end
// on a signal it has no handler for), while the test waits for that window: the test fails at
// once, naming the end or the exit the bridge read, not at the run's limit.
TEST(EsperaPorProcessoTest, ADialogOfTheBridgeEndedBeforeItsWindowShowsFailsTheTestAtOnce)
{
    const std::string teste = "AssinaturaPontaAPontaTest.TooManyPreAuthorisationsClosedChoiceCancelsThePinSignature";
    const struct {
        const char* falha;
        const char* sinal; // the end, as the watch or the bridge tells it
        const char* saida;
    } casos[] = {
        {"dialogo 1 KILL", "was ended by signal 9", "error code: 137"},
        {"dialogo 2 SAIDA", "was ended by signal 10", "error code: 138"},
    };
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    for (const auto& c : casos) {
        SCOPED_TRACE(c.falha);
        const auto limite = std::chrono::duration_cast<std::chrono::seconds>(timeLeft());
        ProgramaLido filho(self, {"--gtest_filter=" + teste},
                           {{"KEYHUB_TEST_FIM_DO_FILHO", c.falha}, {"KEYHUB_TEST_ROOT", ""},
                            {"KEYHUB_TEST_LIMIT_SECONDS", std::to_string(limite.count())}});
        const int codigo = filho.esperaFim();
        filho.encerra();
        std::string saida;
        for (const auto& l : filho.linhasDaSaida())
            saida += l + "\n";
        EXPECT_EQ(1, codigo) << saida;
        EXPECT_NE(std::string::npos, saida.find("that the wait hangs on ")) << saida;
        // Seen by the watch first, or reaped by the bridge first, which logs the exit it read.
        EXPECT_TRUE(saida.find(c.sinal) != std::string::npos || saida.find(c.saida) != std::string::npos) << saida;
        EXPECT_EQ(std::string::npos, saida.find("a wait reached the run's limit")) << saida;
    }
}

} // namespace
} // namespace Qor::Test
