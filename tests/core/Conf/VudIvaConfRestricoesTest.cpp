/*
 * Tests the usage restriction of a key, the validity date of its link, and the per-account marks
 * for daily checks and the certificate base. Most tests use the fixture's store in one process;
 * the last has child processes compete for one claim, each through its own VudIvaConf instance. A
 * claim is one setting per account holding the last day granted, which is why a new day replaces
 * the old one and a release has to name the stored day.
 */
#include <Qor/KMS/Conf/VudIvaConf.h>

#include "ChildProcess.h"
#include "TestRecords.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace API = Qor::KMS::API;
using Qor::KMS::Conf::VudIvaConf;
using Qor::Test::StoreRecordsTest;
using Qor::Test::TestRecords;

namespace {

using RestricoesTest = StoreRecordsTest;

TEST_F(RestricoesTest, UsageRestrictionOfAKey)
{
    ASSERT_TRUE(store().suportaRestricaoDeUso());
    ASSERT_TRUE(store().suportaValidadeVinculo());
    store().setChave(*TestRecords::key("k-1", "um", false), "c-1");

    struct Caso {
        bool restrito;
        const char* produto;
        const char* armazenado;
    };
    // The second case runs on the key the first one restricted: lifting the restriction also
    // clears the stored product, although a name is passed.
    for (const Caso& caso : {Caso{true, "Produto X", "Produto X"}, Caso{false, "Produto X", ""}}) {
        store().setRestricaoDeUsoChave("k-1", caso.restrito, caso.produto);
        const VudIvaConf::RestricaoDeUso lida = store().restricaoDeUsoChave("k-1");
        EXPECT_EQ(lida.possuiRestricao, caso.restrito);
        EXPECT_EQ(lida.produto, caso.armazenado);
    }
    const VudIvaConf::RestricaoDeUso desconhecida = store().restricaoDeUsoChave("nao-existe");
    EXPECT_FALSE(desconhecida.possuiRestricao);
    EXPECT_EQ(desconhecida.produto, "");

    store().setValidadeVinculoChave("k-1", 1950000000);
    EXPECT_EQ(store().getChave("k-1", false)->getValidadeVinculo(), 1950000000);
}

TEST_F(RestricoesTest, EarliestLinkValidityOfAnAccount)
{
    auto chave = [](const char* uuid, std::int64_t validade, bool restrito) {
        auto c = TestRecords::key(uuid, uuid, false);
        c->setValidadeVinculo(validade);
        c->setPossuiRestricaoUso(restrito);
        return c;
    };
    store().setCompartimento(*TestRecords::compartment("c-1", API::Compartimento::Tipo::PIN,
                                                       {chave("k-1", 2000000000, false), chave("k-2", 0, false),
                                                        chave("k-3", 1500000000, true)}),
                             "ana");
    // k-3 has the earliest date, 1500000000, but is restricted, and k-2 has 0, which counts as no
    // date; that leaves k-1 with 2000000000.
    EXPECT_EQ(store().menorValidadeVinculo("ana"), 2000000000);
    store().setCompartimento(*TestRecords::compartment("c-2", API::Compartimento::Tipo::OTP, {chave("k-4", 1800000000, false)}),
                             "ana");
    store().setCompartimento(*TestRecords::compartment("c-3", API::Compartimento::Tipo::OTP, {chave("k-5", 1600000000, false)}),
                             "bia");
    // ana now has 2000000000 and 1800000000 in two compartments and gets the lower one; bia's
    // 1600000000 does not count for her.
    EXPECT_EQ(store().menorValidadeVinculo("ana"), 1800000000);
    EXPECT_EQ(store().menorValidadeVinculo("bia"), 1600000000);
    // An account with no keys gives 0, not an error.
    EXPECT_EQ(store().menorValidadeVinculo("ninguem"), 0);
}

TEST_F(RestricoesTest, DailyClaimsAndTheBaseMarker)
{
    EXPECT_TRUE(store().reservaChecagemVinculo("ana", "2026-12-13"));
    EXPECT_FALSE(store().reservaChecagemVinculo("ana", "2026-12-13"));
    EXPECT_TRUE(store().reservaChecagemVinculo("bia", "2026-12-13")) << "each account claims for itself";
    store().liberaChecagemVinculo("ana", "2026-12-12"); // another day: the claim stays
    EXPECT_FALSE(store().reservaChecagemVinculo("ana", "2026-12-13"));
    store().liberaChecagemVinculo("ana", "2026-12-13");
    EXPECT_TRUE(store().reservaChecagemVinculo("ana", "2026-12-13"));
    EXPECT_TRUE(store().reservaChecagemVinculo("ana", "2026-12-14"));
    // An empty day is refused even though carla holds no claim.
    EXPECT_FALSE(store().reservaChecagemVinculo("carla", ""));
    EXPECT_EQ(store().getConfigStr("vinculo_politica.checagem.ana"), "2026-12-14");

    EXPECT_FALSE(store().possuiBaseAtualizacaoCertificados("ana"));
    store().marcaBaseAtualizacaoCertificados("ana");
    EXPECT_TRUE(store().possuiBaseAtualizacaoCertificados("ana"));
    EXPECT_FALSE(store().possuiBaseAtualizacaoCertificados("bia"));
}

// Eight processes claim the same account's day at once: exactly one of them gets it.
TEST_F(RestricoesTest, AmongManyProcessesExactlyOneClaimsTheDay)
{
    // The second day repeats the race with a day already stored for the account, so the winning
    // claim has to replace a value.
    for (const char* dia : {"2026-12-20", "2026-12-21"}) {
        // Each child returns 1 for granted and 0 for refused; one 1 and seven 0s account for all
        // eight, so a child that ended with another code shows up in the counts.
        const std::vector<int> codigos = Qor::Test::runInChildProcesses(8, [dia](int) {
            return VudIvaConf::getInstance().reservaChecagemVinculo("concorrida", dia) ? 1 : 0;
        });
        EXPECT_EQ(std::count(codigos.begin(), codigos.end(), 1), 1) << dia;
        EXPECT_EQ(std::count(codigos.begin(), codigos.end(), 0), 7) << dia << ": a claim failed with an error";
        EXPECT_EQ(store().getConfigStr("vinculo_politica.checagem.concorrida"), dia);
    }
}

} // namespace
