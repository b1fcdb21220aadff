// A wait on a program the test started ends as soon as the program is gone, failing the test
// with how it ended and what it wrote last, whichever wait it is: not at the run's limit.
#include "AtspiReader.h"
#include "JanelaX.h"
#include "Poll.h"
#include "ProgramaLido.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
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
            const auto inicio = std::chrono::steady_clock::now();
            EXPECT_FALSE(colhendo([&] { return e.espera(p); }, falhas));
            // Far within the run's limit, the wait's own bound.
            const auto duracao = std::chrono::steady_clock::now() - inicio;
            EXPECT_LT(duracao, timeLeft() / 2)
                << std::chrono::duration_cast<std::chrono::seconds>(duracao).count() << " s";
            const auto mensagens = falhas.mensagens();
            ASSERT_EQ(1u, mensagens.size());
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

} // namespace
} // namespace Qor::Test
