/*
 * Runs the settings store's writers and readers in a virtualised installation, in two halves. The
 * first test fills the store in an ordinary process, then starts the second as a child process
 * with KEYHUB_VIRTUALISED set, so that the child's VudIvaConf instance meets the variable from its
 * start. The child compares the database file before and after the writers, then reads back what
 * the parent stored. The halves share the uuids c-1, k-1 and t-1 and the account ana, so a change
 * in one needs the same change in the other.
 */
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/Conf/UsuarioKMS.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Platform/Clock.h>

#include "TestEnvironment.h"
#include "TestRecords.h"
#include "TestStore.h"

#include <gtest/gtest.h>

namespace API = Qor::KMS::API;
using API::Credenciais::TokenAssinatura;
using Qor::KMS::Conf::UsuarioKMS;
using Qor::KMS::Conf::VudIvaConf;
using Qor::Test::StoreRecordsTest;
using Qor::Test::TestRecords;

namespace {

using RegistrosVirtualizadoTest = StoreRecordsTest;

// A virtualised installation opens the same database read-only: the records read as stored,
// every record writer returns without error and the file stays as it was.
TEST_F(RegistrosVirtualizadoTest, WritersChangeNothingAndReadersWork)
{
    store().adicionaUsuario(UsuarioKMS("ana", API::AutenticacaoQOrCloud("a", "r", 300),
                                       {TestRecords::compartment("c-1", API::Compartimento::Tipo::PIN,
                                                                 {TestRecords::key("k-1", "um")})}));
    // The expiry an hour ahead keeps the token of k-1 valid while the child runs, which the
    // child's call to tokenAssinaturaNaoVencido relies on.
    store().tokenAssinatura("k-1", TokenAssinatura("v", "t-1", ""), Qor::Platform::Clock::now() + 3600, true);
    store().tokenAssinatura("c-1", TokenAssinatura("v", "t-2", ""), Qor::Platform::Clock::now() + 3600);
    store().insertIntoWebLog(Qor::KMS::Conf::WebLogCtx());
    EXPECT_EQ(0, Qor::Test::runTestInChild("StoreRecordsChild.VirtualisedWriters", {{"KEYHUB_VIRTUALISED", "1"}}));
}

TEST(StoreRecordsChild, VirtualisedWriters)
{
    // Started directly, this test would lack the parent's records and the variable, so it skips
    // itself.
    if (!Qor::Test::isTestChild())
        GTEST_SKIP() << "run by RegistrosVirtualizadoTest.WritersChangeNothingAndReadersWork";
    VudIvaConf& conf = VudIvaConf::getInstance();
    // Stops before the first writer if the variable had no effect, since the removals below would
    // then act on real rows.
    ASSERT_TRUE(conf.iNetCacheVirtualized());
    const std::string antes = Qor::Test::readFile(conf.dbPath());
    const std::int64_t validade = Qor::Platform::Clock::now() + 3600;
    auto compartimento = conf.obtemCompartimento("c-1", true, true);
    // front() on an empty list is undefined, so the size is asserted first.
    ASSERT_EQ(compartimento->getChaves().size(), 1u);
    auto chave = compartimento->getChaves().front();
    // An exception leaves the block at once, so a failure here also means that the calls after the
    // throwing one were not tried.
    EXPECT_NO_THROW({
        conf.adicionaUsuario(UsuarioKMS("bia", API::AutenticacaoQOrCloud("a", "r", 300)));
        conf.alteraTokenUsuario("ana", API::AutenticacaoQOrCloud("a", "outro", 300));
        conf.removeUsuario("ana");
        conf.removeTodosUsuarios();
        conf.setCompartimento(*TestRecords::compartment("c-2"), "ana");
        conf.setCompartimentoTipo(*compartimento, API::Compartimento::Tipo::OTP);
        conf.setTitularVinculoCompartimento(*compartimento);
        conf.removeCompartimento("c-1");
        conf.removeCompartimentos("ana");
        conf.setChave(*TestRecords::key("k-2", "dois"), "c-1");
        conf.setChaveAtiva("k-1", false);
        conf.setIdentificadorChave("k-1", "outro");
        conf.removeChave("k-1");
        conf.removeChaves("c-1");
        conf.atribuiCertificadoAChave(*TestRecords::key("k-1", "um"));
        conf.atualizaCertificadoChave(*TestRecords::key("k-1", "um"));
        conf.limpaCertificadoChave("k-1");
        conf.removeCadeia("k-1");
        conf.tokenAssinatura("k-1", TokenAssinatura("v", "t-3", ""), validade, true);
        conf.tokenAssinatura("c-1", TokenAssinatura("v", "t-4", ""), validade);
        conf.removeTokenAssinatura("k-1", "");
        conf.removeTokenAssinatura("k-1");
        conf.removeTokenAssinaturaCompartimento("c-1");
        conf.removeTokenAssinaturaPorUuid("t-1");
        conf.removerTokensVencidos();
        conf.setRestricaoDeUsoChave("k-1", true, "x");
        conf.setValidadeVinculoChave("k-1", 5);
        conf.marcaBaseAtualizacaoCertificados("ana");
        conf.insertIntoWebLog(Qor::KMS::Conf::WebLogCtx());
    });
    EXPECT_EQ(antes, Qor::Test::readFile(conf.dbPath()));

    // The readers work; the restriction is off in this installation; a daily claim cannot be
    // written and is not granted.
    EXPECT_EQ(conf.getListaUsuarios(), std::list<std::string>{"ana"});
    // The value the parent stored, not the "outro" passed to alteraTokenUsuario above.
    EXPECT_EQ(conf.tokenUsuario("ana").getRefreshToken(), "r");
    EXPECT_EQ(conf.getChave("k-1", true)->getCertificado()->getCadeia().size(), 2u);
    EXPECT_NE(conf.tokenAssinaturaNaoVencido("k-1", "").token, nullptr);
    EXPECT_FALSE(conf.suportaRestricaoDeUso());
    EXPECT_FALSE(conf.suportaValidadeVinculo());
    EXPECT_ANY_THROW(conf.reservaChecagemVinculo("ana", "2026-12-13"));
    Qor::KMS::Conf::WebLogCtx ctx;
    // The preset url tells a context left untouched from one overwritten with an empty string.
    ctx.url = "intocado";
    conf.selectClosestPreviousWeblog(ctx, "999999999999999999");
    EXPECT_EQ(ctx.url, "intocado");
}

} // namespace
