/*
 * Exercises the tables that turn exceptions into results at an entry point. The first test maps
 * exception classes to return codes, the second uses a table without results that translates, logs
 * or lets pass, and the third checks the shared apiBoundary rule together with what it logs. In
 * these tables the order of rows matters: a derived class has to come before its base.
 */
#include <Qor/ApiBoundary.h>
#include <Qor/Boundary.h>
#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Excecoes.h>

#include "LogCapture.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace API = Qor::KMS::API;
using Qor::Boundary;

namespace {

// A return-code boundary as an entry point declares it.
using Codigos = Boundary<int>;
// The timeout row stands before the ExcecaoApi row, which would also match a timeout and would
// give 5 or -5 instead of 7.
const Codigos kCodigos{
    Codigos::on<API::ExcecaoTimeout>(7),
    Codigos::on<Qor::ExcecaoApi>([](const Qor::ExcecaoApi& e, const char* onde) {
        // The -5 shows up in the test if the action receives a wrong name or a wrong message.
        return std::string(onde) == "entrada" && e.message() == "msg" ? 5 : -5;
    }),
    Codigos::on<std::logic_error>([](const std::logic_error&) { return 3; }),
    Codigos::otherwise(1),
};

} // namespace

TEST(Boundary, EachExceptionClassGivesItsRowsResult)
{
    struct Caso {
        const char* nome;
        std::function<int()> chamada;
        int esperado;
    };
    const Caso casos[] = {
        {"no failure", [] { return 0; }, 0},
        {"derived row before its base", []() -> int { throw API::ExcecaoTimeout("m", "k"); }, 7},
        {"action reads the exception and the name",
         []() -> int { throw API::ExcecaoConexao("msg", "k"); }, 5},
        {"a class derived from the row's", []() -> int { throw std::invalid_argument("x"); }, 3},
        {"no row of its own", []() -> int { throw std::runtime_error("x"); }, 1},
        {"not even a std::exception", []() -> int { throw 42; }, 1},
    };
    for (const auto& caso : casos)
        EXPECT_EQ(caso.esperado, kCodigos.call("entrada", caso.chamada)) << caso.nome;
}

TEST(Boundary, WithoutResultsRowsTranslateLogOrLetThrough)
{
    using Traducao = Boundary<void>;
    // Counts the runs of the runtime_error row, to show that its action ran although the exception
    // went on.
    int registradas = 0;
    const Traducao tabela{
        Traducao::passes<std::out_of_range>(),
        Traducao::on<std::logic_error>([](const std::logic_error& e) {
            throw Qor::ExcecaoSistema(e.what());
        }),
        Traducao::on<std::runtime_error>([&](const std::runtime_error&) { ++registradas; }),
    };

    // With no failure, the call hands back the function's own result.
    EXPECT_EQ(9, tabela.call("f", [] { return 9; }));
    EXPECT_THROW(tabela.call("f", [] { throw std::out_of_range("x"); }), std::out_of_range);
    EXPECT_THROW(tabela.call("f", [] { throw std::invalid_argument("x"); }), Qor::ExcecaoSistema);
    // A row that only logs lets the original go on.
    EXPECT_THROW(tabela.call("f", [] { throw std::range_error("x"); }), std::range_error);
    EXPECT_EQ(1, registradas);
    // Nothing matches: unchanged.
    EXPECT_THROW(tabela.call("f", [] { throw 42; }), int);
}

TEST(Boundary, ServiceCallsLetApiErrorsThroughAndLogTheRestAsSystemErrors)
{
    const char* const onde = "Qor::Test::Boundary::servico";
    // Attached to the logger named by onde, the same name given to each call below, so the lines
    // captured are those of this boundary.
    Poco::AutoPtr<Qor::Test::LogCapture> log(new Qor::Test::LogCapture(onde));
    const auto& regra = Qor::apiBoundary();

    EXPECT_THROW(regra.call(onde, [] { throw API::ExcecaoTimeout("m", "k"); }),
                 API::ExcecaoTimeout);
    // Caught by hand because the contents matter: the outer message is generic, and the original
    // is kept as the nested exception.
    try {
        regra.call(onde, [] { throw Qor::Exception("interna"); });
        ADD_FAILURE() << "no exception";
    } catch (const Qor::ExcecaoSistema& e) {
        EXPECT_EQ("Erro inesperado", e.message());
        ASSERT_NE(nullptr, e.nested());
        EXPECT_EQ("interna", e.nested()->message());
    }
    EXPECT_THROW(regra.call(onde, [] { throw Poco::IOException("poco"); }), Qor::ExcecaoSistema);
    EXPECT_THROW(regra.call(onde, [] { throw std::runtime_error("std"); }), Qor::ExcecaoSistema);
    // Detached before the lines are read, so that nothing more is added to them.
    log->detach();

    const auto linhas = log->lines();
    // Four calls but three lines: the timeout passed through without being logged. ASSERT stops
    // here on another count, since the lines are indexed next.
    ASSERT_EQ(3u, linhas.size());
    EXPECT_NE(std::string::npos, linhas[0].find("interna"));
    EXPECT_NE(std::string::npos, linhas[1].find("poco"));
    EXPECT_EQ("std", linhas[2]);
}
