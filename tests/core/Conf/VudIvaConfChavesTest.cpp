/*
 * Follows a user key through the store: saving, reading with or without its chain, saving again,
 * enabling, renaming, listing and removal. Keys are saved under the uuid of a compartment that
 * need not be stored itself, but the general listing shows only keys whose compartment is. A
 * signature token belongs to one key and either names an application or leaves that name empty,
 * and it goes away with its key.
 */
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Platform/Clock.h>

#include "TestRecords.h"

#include <gtest/gtest.h>

namespace API = Qor::KMS::API;
using Qor::KMS::Conf::Util;
using Qor::Test::StoreRecordsTest;
using Qor::Test::TestRecords;

namespace {

using ChavesTest = StoreRecordsTest;

TEST_F(ChavesTest, AKeyIsStoredWithCertificateAndRequestInTheirOwnColumns)
{
    auto chave = TestRecords::key("k-1", "assinatura");
    chave->setRequisicao(API::Requisicao(TestRecords::request()));
    chave->setValidadeVinculo(1900000000);
    // Saved as disabled, which lets the end of the test tell existing apart from being active.
    chave->setHabilitado(false);
    store().setChave(*chave, "c-1");

    // The binary values are held as base64 text, each in a column of its own.
    EXPECT_EQ(text("SELECT certificado_der FROM chave_usuario WHERE uuid='k-1'"),
              Util::base64Encoder(chave->getCertificado()->getEncoded()));
    EXPECT_EQ(text("SELECT requisicao FROM chave_usuario WHERE uuid='k-1'"),
              Util::base64Encoder(chave->getRequisicao()->getEncoded()));
    EXPECT_EQ(text("SELECT chave_publica_der FROM chave_usuario WHERE uuid='k-1'"),
              Util::base64Encoder(chave->getChavePublica()));

    // The flag changes nothing but the chain: 0 certificates without it and 2 with it. Everything
    // else must read the same both ways.
    for (bool comCadeia : {false, true}) {
        auto lida = store().getChave("k-1", comCadeia);
        EXPECT_EQ(lida->getIdentificador(), "assinatura");
        EXPECT_EQ(lida->getChavePublica(), chave->getChavePublica());
        ASSERT_NE(lida->getCertificado(), nullptr);
        EXPECT_EQ(lida->getCertificado()->getEncoded(), chave->getCertificado()->getEncoded());
        EXPECT_EQ(lida->getCertificado()->getCadeia().size(), comCadeia ? 2u : 0u);
        EXPECT_EQ(lida->getRequisicao(), nullptr) << "the readers never fill the request";
        // The key was saved under c-1, yet this reader does not attach the compartment.
        EXPECT_EQ(lida->getCompartimento(), nullptr);
        EXPECT_FALSE(lida->isHabilitado());
        EXPECT_EQ(lida->getValidadeVinculo(), 1900000000);
    }
    EXPECT_TRUE(store().existeChave("k-1"));
    EXPECT_FALSE(store().getChaveAtiva("k-1"));
}

TEST_F(ChavesTest, AStoredKeyKeepsItsRestrictionTokensAndLinksWhenStoredAgain)
{
    auto chave = TestRecords::key("k-1", "um");
    chave->setPossuiRestricaoUso(true);
    chave->setProdutoRestricaoUso("Produto A");
    store().setChave(*chave, "c-1");
    store().tokenAssinatura("k-1", API::Credenciais::TokenAssinatura("v", "t-1", ""),
                            Qor::Platform::Clock::now() + 600, true);

    // The second save carries both a new name and a different restriction. Only the name is taken
    // over; the restriction stays as first stored.
    chave->setPossuiRestricaoUso(false);
    chave->setProdutoRestricaoUso("Produto B");
    chave->setIdentificador("renomeada");
    store().setChave(*chave, "c-1");

    auto lida = store().getChave("k-1", true);
    EXPECT_EQ(lida->getIdentificador(), "renomeada");
    EXPECT_TRUE(lida->possuiRestricaoUso());
    EXPECT_EQ(lida->getProdutoRestricaoUso(), "Produto A");
    // Still found, so the second save did not delete and recreate the key in a way that would drop
    // its tokens.
    EXPECT_TRUE(store().existeTokenAssinatura("k-1", ""));
    EXPECT_EQ(lida->getCertificado()->getCadeia().size(), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chave_usuario"), 1);
}

// A key that is not stored reads as a disabled key with only its uuid, never as an enabled one.
TEST_F(ChavesTest, AnUnknownKeyIsNotEnabled)
{
    // Asking for the chain too makes no difference: an unknown uuid raises no error here, so
    // callers must check existeChave to tell it from a real disabled key.
    auto oca = store().getChave("nao-existe", true);
    EXPECT_EQ(oca->getUuid(), "nao-existe");
    EXPECT_EQ(oca->getIdentificador(), "");
    EXPECT_FALSE(oca->isHabilitado());
    EXPECT_EQ(oca->getCertificado(), nullptr);
    EXPECT_TRUE(oca->getChavePublica().empty());
    EXPECT_FALSE(oca->possuiRestricaoUso());
    EXPECT_EQ(oca->getValidadeVinculo(), 0);
    EXPECT_FALSE(store().getChaveAtiva("nao-existe"));
    EXPECT_FALSE(store().existeChave("nao-existe"));
}

TEST_F(ChavesTest, EnablingRenamingAndIdentifiers)
{
    // Only built in memory at first; the keys below refer to its uuid before any compartment row
    // exists.
    auto c = TestRecords::compartment("c-1");
    store().setChave(*TestRecords::key("k-1", "beta", false), "c-1");
    store().setChave(*TestRecords::key("k-2", "alfa", false), "c-1");
    store().setChave(*TestRecords::key("k-3", "alfa", false), "c-1");
    store().setChave(*TestRecords::key("k-4", "outro", false), "c-2");

    // Two keys share the name "alfa", which appears once in the set, and "outro" is absent because
    // its key belongs to c-2.
    EXPECT_EQ(store().getIdentificadoresChave(*c), (std::set<std::string>{"alfa", "beta"}));

    EXPECT_TRUE(store().getChaveAtiva("k-1"));
    store().setChaveAtiva("k-1", false);
    EXPECT_FALSE(store().getChaveAtiva("k-1"));
    // The key object serves only to carry the uuid; its empty name must not matter.
    store().setChaveAtiva(API::Chave("k-1", ""), true);
    EXPECT_TRUE(store().getChaveAtiva("k-1"));

    store().setIdentificadorChave("k-1", "gama");
    EXPECT_EQ(store().getIdentificadoresChave("c-1"), (std::set<std::string>{"alfa", "gama"}));

    std::set<std::string> todas;
    for (const auto& chave : store().getChaves(false))
        todas.insert(chave->getUuid());
    EXPECT_TRUE(todas.empty()) << "only keys of stored compartments";
    // Once c-1 has a row, its three keys appear in the listing although the compartment was saved
    // without them. The key k-4 stays out because c-2 was never stored.
    store().setCompartimento(*c, "ana");
    for (const auto& chave : store().getChaves(false))
        todas.insert(chave->getUuid());
    EXPECT_EQ(todas, (std::set<std::string>{"k-1", "k-2", "k-3"}));
}

TEST_F(ChavesTest, RemovingAKeyTakesItsTokensOfEveryApplicationAndItsLinks)
{
    store().setChave(*TestRecords::key("k-1", "um"), "c-1");
    store().setChave(*TestRecords::key("k-2", "dois"), "c-1");
    // Well in the future, so expiry cannot be the reason why tokens disappear.
    const std::int64_t validade = Qor::Platform::Clock::now() + 600;
    store().tokenAssinatura("k-1", API::Credenciais::TokenAssinatura("a", "t-a", "a.exe"), validade, false);
    store().tokenAssinatura("k-1", API::Credenciais::TokenAssinatura("b", "t-b", "b.exe"), validade, false);
    // The empty application name goes with the true flag; the two tokens above name an application
    // and pass false.
    store().tokenAssinatura("k-1", API::Credenciais::TokenAssinatura("c", "t-c", ""), validade, true);

    store().removeChave("k-1");

    EXPECT_FALSE(store().existeChave("k-1"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM token_assinatura"), 0);
    EXPECT_TRUE(store().getFingerPrintCadeia("k-1").empty());
    // The other key has the same chain and must keep its own two links.
    EXPECT_EQ(store().getFingerPrintCadeia("k-2").size(), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM certificado_autoridade"), 2);

    // Removes the remaining key by the uuid of its compartment. The repeated call finds nothing
    // and must be accepted.
    store().removeChaves("c-1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM chave_usuario"), 0);
    EXPECT_NO_THROW(store().removeChaves("c-1"));
}

TEST_F(ChavesTest, AnUnreadableStoredKeyFailsTheWholeList)
{
    store().setChave(*TestRecords::key("k-1", "um", false), "c-1");
    // Direct SQL bypasses setChave and plants a row whose public key text cannot be read as a key.
    execute("INSERT INTO chave_usuario (uuid, identificador, chave_publica_der, certificado_der, compartimento_uuid, habilitado) VALUES ('k-2', 'ruim', 'AAAA', '', 'c-1', 1)");
    // The first key is sound, but the listing throws instead of silently returning a shorter list.
    EXPECT_THROW(store().getChaves(TestRecords::compartment("c-1"), false), Qor::ExcecaoApi);
}

} // namespace
