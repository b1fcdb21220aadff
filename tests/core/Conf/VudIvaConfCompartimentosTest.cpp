/*
 * Covers the storage of compartments together with what hangs from them: their keys, the account
 * that owns them, their kind and their tokens. The tests save through setCompartimento or plant
 * rows with SQL where the typed interface could not produce them, then compare single reads,
 * listings and counts. Saving a compartment also saves the keys it carries, but keys it leaves out
 * stay stored. Removal is what takes keys, links and tokens away, while authority certificates
 * remain because other keys may share them.
 */
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Platform/Clock.h>

#include "TestRecords.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace API = Qor::KMS::API;
using Tipo = API::Compartimento::Tipo;
using Qor::Test::StoreRecordsTest;
using Qor::Test::TestRecords;

namespace {

using CompartimentosTest = StoreRecordsTest;

TEST_F(CompartimentosTest, ACompartmentIsStoredWithItsKeysAndReadBack)
{
    // The second key is made without a certificate, so the read has to cope with both sorts in one
    // compartment.
    auto compartimento = TestRecords::compartment(
        "c-1", Tipo::OTP, {TestRecords::key("k-1", "primeira"), TestRecords::key("k-2", "segunda", false)});
    // Set only to show that restrictions are not stored: they come back empty below.
    compartimento->setRestricoes({{true, "DOMINIO", "example.com"}});
    store().setCompartimento(*compartimento, "ana");

    auto lido = store().obtemCompartimento("c-1", true, true);
    EXPECT_EQ(lido->getIdentificador(), "ident-c-1");
    EXPECT_EQ(lido->getHsm(), "HSM-1");
    EXPECT_EQ(lido->getTitularNome(), "Titular c-1");
    EXPECT_EQ(lido->getTitularCpfCnpj(), "00000000191");
    EXPECT_EQ(lido->getVinculoRazaoSocial(), "Empresa");
    EXPECT_EQ(lido->getVinculoCnpj(), "00000000000191");
    EXPECT_EQ(lido->getTipo(), Tipo::OTP);
    EXPECT_TRUE(lido->getRestricoes().empty());
    ASSERT_EQ(lido->getChaves().size(), 2u);
    for (const auto& chave : lido->getChaves()) {
        // The key must point back to the very object that was read, not to another copy with the
        // same uuid.
        EXPECT_EQ(chave->getCompartimento(), lido);
        if (chave->getUuid() == "k-1") {
            EXPECT_EQ(chave->getCertificado()->getCadeia().size(), 2u);
        } else {
            EXPECT_EQ(chave->getCertificado(), nullptr);
        }
    }

    // With false, the compartment comes back without its keys.
    EXPECT_EQ(store().getCompartimentoDaChave("k-2", false)->getUuid(), "c-1");
    EXPECT_TRUE(store().getCompartimentoDaChave("k-2", false)->getChaves().empty());
    // With true, all the compartment's keys come back, not just the one asked for, and their
    // certificates carry no chain.
    auto daChave = store().getCompartimentoDaChave("k-1", true);
    ASSERT_EQ(daChave->getChaves().size(), 2u);
    for (const auto& chave : daChave->getChaves()) {
        if (chave->getCertificado()) {
            EXPECT_TRUE(chave->getCertificado()->getCadeia().empty()) << "chains are not read here";
        }
    }
    // These lookups start from a key and need only its uuid.
    EXPECT_EQ(store().getUuidCompartimentoFromUuidChave("k-1"), "c-1");
    EXPECT_EQ(store().titularCompartimentoDaChave(API::Chave("k-1", "")), "Titular c-1");
    EXPECT_EQ(store().getUuidCompartimentosUsuario("ana"), std::list<std::string>{"c-1"});
    EXPECT_EQ(store().numeroCompartimentosUsuario("ana"), 1u);
}

// The listing a module makes at each start reads every key's chain in one query: each key gets
// its own chain, in the order the key's own chain is read in, and a chain left behind by a key
// that is gone attaches to no key.
TEST_F(CompartimentosTest, TheFullListingGivesEachKeyItsOwnChain)
{
    store().setCompartimento(*TestRecords::compartment("c-1", Tipo::PIN,
                                                       {TestRecords::key("k-1", "primeira"),
                                                        TestRecords::key("k-2", "segunda", false)}),
                             "ana");
    store().setCompartimento(*TestRecords::compartment("c-2", Tipo::OTP, {TestRecords::key("k-3", "terceira")}),
                             "ana");
    // Drops one of the two links of k-3, so its chain has a different length from that of k-1 and
    // a mix-up between the two would show.
    execute("DELETE FROM cadeia_certificado WHERE id_certificado_usuario='k-3' AND id_certificado_autoridade="
            "(SELECT MAX(id_certificado_autoridade) FROM cadeia_certificado WHERE id_certificado_usuario='k-3')");
    // Copies the links of k-1 to a uuid that has no key row. It sorts before k-1, so in uuid order
    // these orphans come ahead of every real key.
    execute("INSERT INTO cadeia_certificado SELECT 'k-0-removida', id_certificado_autoridade FROM "
            "cadeia_certificado WHERE id_certificado_usuario='k-1'");
    // Reduces a chain to its encoded certificates, so that comparing two chains checks both their
    // content and their order.
    const auto ders = [](const std::list<API::Certificado>& cadeia) {
        std::vector<std::vector<unsigned char>> v;
        for (const API::Certificado& c : cadeia)
            v.push_back(c.getEncoded());
        return v;
    };

    std::map<std::string, std::size_t> tamanhos;
    for (const auto& compartimento : store().getCompartimentos(true, true, true, {})) {
        for (const auto& chave : compartimento->getChaves()) {
            SCOPED_TRACE(chave->getUuid());
            // A key without a certificate has nowhere to hold a chain. It is recorded as 0 so that
            // the final map still shows it was listed.
            if (!chave->getCertificado()) {
                tamanhos[chave->getUuid()] = 0;
                continue;
            }
            const auto lida = ders(chave->getCertificado()->getCadeia());
            // The chain from the single listing query must equal the one read for this key alone.
            EXPECT_EQ(lida, ders(store().getCadeia(chave->getUuid())));
            tamanhos[chave->getUuid()] = lida.size();
        }
    }
    // Comparing the whole map also proves that the listing visited all three keys and no others.
    EXPECT_EQ(tamanhos, (std::map<std::string, std::size_t>{{"k-1", 2}, {"k-2", 0}, {"k-3", 1}}));
}

TEST_F(CompartimentosTest, StoringAgainReplacesTheRowMovesTheAccountAndKeepsDroppedKeys)
{
    store().setCompartimento(*TestRecords::compartment("c-1", Tipo::PIN, {TestRecords::key("k-1", "um", false)}), "ana");
    // Same uuid, but another kind, another account and no keys, to see which parts the second save
    // replaces.
    auto segundo = TestRecords::compartment("c-1", Tipo::PSC);
    segundo->setIdentificador("renomeado");
    store().setCompartimento(*segundo, "bia");

    EXPECT_EQ(count("SELECT COUNT(*) FROM compartimento"), 1);
    auto lido = store().obtemCompartimento("c-1", true, false);
    EXPECT_EQ(lido->getIdentificador(), "renomeado");
    EXPECT_EQ(lido->getTipo(), Tipo::PSC);
    EXPECT_EQ(lido->getChaves().size(), 1u) << "a key left out of the list stays stored";
    // The account is replaced, not added: the compartment leaves ana's list when it enters bia's.
    EXPECT_EQ(store().getUuidCompartimentosUsuario("bia"), std::list<std::string>{"c-1"});
    EXPECT_TRUE(store().getUuidCompartimentosUsuario("ana").empty());

    store().setCompartimentoTipo(*lido, Tipo::OTP);
    // These setters change only the object in memory; the call that follows writes them, and a
    // fresh read confirms it.
    lido->setTitularNome("Outro titular");
    lido->setVinculoCnpj("11111111000191");
    store().setTitularVinculoCompartimento(*lido);
    auto alterado = store().obtemCompartimento("c-1", false, false);
    EXPECT_EQ(alterado->getTipo(), Tipo::OTP);
    EXPECT_EQ(alterado->getTitularNome(), "Outro titular");
    EXPECT_EQ(alterado->getVinculoCnpj(), "11111111000191");
}

// Which stored kinds are listed, counted and readable.
TEST_F(CompartimentosTest, StoredKindsDecideListingAndCounting)
{
    // One stored kind: the text in the column, whether it is listed when undefined ones are left
    // out, and the value it is read as.
    struct Caso {
        const char* uuid;
        const char* tipo;
        bool listadoSemIndefinidos;
        Tipo lido;
    };
    // Only the exact text "INDEFINIDO" is left out. The empty text and the lower-case one are read
    // as the same undefined value but stay listed, so the counts below are 6 for everything and 5
    // without undefined kinds.
    const Caso casos[] = {
        {"c-pin", "PIN", true, Tipo::PIN},
        {"c-otp", "OTP", true, Tipo::OTP},
        {"c-psc", "PSC", true, Tipo::PSC},
        {"c-indef", "INDEFINIDO", false, Tipo::INDEFINIDO},
        {"c-vazio", "", true, Tipo::INDEFINIDO},
        {"c-outro", "indefinido", true, Tipo::INDEFINIDO},
    };
    // Inserted with SQL because setCompartimento takes a typed kind and could not store these
    // spellings.
    for (const Caso& caso : casos)
        execute("INSERT INTO compartimento (uuid, tipo, usuario_id) VALUES ('" + std::string(caso.uuid) + "', '"
                + caso.tipo + "', 'ana')");

    EXPECT_EQ(store().numeroCompartimentos(false), 6u);
    EXPECT_EQ(store().numeroCompartimentos(true), 5u);
    std::map<std::string, Tipo> todos, semIndefinidos;
    for (const auto& c : store().getCompartimentos(false, false, false))
        todos[c->getUuid()] = c->getTipo();
    // Keys and chains are requested here as well, which must not drop compartments that have no
    // keys.
    for (const auto& c : store().getCompartimentos(true, true, true))
        semIndefinidos[c->getUuid()] = c->getTipo();
    for (const Caso& caso : casos) {
        EXPECT_EQ(todos.at(caso.uuid), caso.lido) << caso.uuid;
        EXPECT_EQ(semIndefinidos.count(caso.uuid), caso.listadoSemIndefinidos ? 1u : 0u) << caso.uuid;
    }

    // A kind that no compartment may hold makes the whole read fail.
    execute("INSERT INTO compartimento (uuid, tipo, usuario_id) VALUES ('c-puk', 'PUK', 'ana')");
    // A single such row is enough: the six readable ones are not returned either.
    EXPECT_THROW(store().getCompartimentos(false, false, false), API::ExcecaoCredencialNaoSuportada);
    EXPECT_THROW(store().obtemCompartimento("c-puk", false, false), API::ExcecaoCredencialNaoSuportada);
}

TEST_F(CompartimentosTest, UnknownCompartmentsAndKeys)
{
    // An unknown uuid gives an empty compartment rather than a null pointer, so a caller cannot
    // use null to detect it.
    auto oco = store().obtemCompartimento("nao-existe", true, true);
    ASSERT_NE(oco, nullptr);
    EXPECT_EQ(oco->getUuid(), "nao-existe");
    EXPECT_EQ(oco->getIdentificador(), "");
    EXPECT_EQ(oco->getTipo(), Tipo::INDEFINIDO);
    EXPECT_TRUE(oco->getChaves().empty());

    // This lookup throws for an unknown key, unlike the two below it, which answer with an empty
    // text.
    try {
        store().getCompartimentoDaChave("nao-existe", false);
        FAIL();
    } catch (const Qor::KMS::Conf::ExcecaoIdChaveInvalido& e) {
        EXPECT_EQ(e.message(), "Não existe chave cadatrada com o identificador.");
        EXPECT_EQ(e.key(), "conf.erro.token.chave.idInvalido");
    }
    EXPECT_EQ(store().getUuidCompartimentoFromUuidChave("nao-existe"), "");
    EXPECT_EQ(store().titularCompartimentoDaChave(API::Chave("nao-existe", "")), "");
    EXPECT_EQ(store().numeroCompartimentos(true), 0u);
    // Removing what is not there counts as success, both for an account and for a single
    // compartment.
    EXPECT_NO_THROW(store().removeCompartimentos("ninguem"));
    EXPECT_NO_THROW(store().removeCompartimento("nao-existe"));
}

// Removing a compartment takes its keys, their tokens and chain links, and its own
// pre-authorisation: a removed authorisation must not stay usable.
TEST_F(CompartimentosTest, RemovalTakesKeysTokensLinksAndTheCompartmentsOwnToken)
{
    store().setCompartimento(*TestRecords::compartment("c-1", Tipo::PIN, {TestRecords::key("k-1", "um")}), "ana");
    store().setCompartimento(*TestRecords::compartment("c-2", Tipo::PIN, {TestRecords::key("k-2", "dois")}), "ana");
    const std::int64_t validade = Qor::Platform::Clock::now() + 600;
    // Three sorts of token: one for a named application, one with an empty application name, and
    // one filed under the uuid of the compartment itself.
    store().tokenAssinatura("k-1", API::Credenciais::TokenAssinatura("v1", "t-k1", "app"), validade, false);
    store().tokenAssinatura("k-1", API::Credenciais::TokenAssinatura("v2", "t-k1-todas", ""), validade, true);
    store().tokenAssinatura("c-1", API::Credenciais::TokenAssinatura("v3", "t-c1", ""), validade);

    // The object passed in was read without its keys, so the removal has to find them in the
    // store.
    store().removeCompartimento(*store().obtemCompartimento("c-1", false, false));

    EXPECT_EQ(count("SELECT COUNT(*) FROM compartimento WHERE uuid='c-1'"), 0);
    EXPECT_FALSE(store().existeChave("k-1"));
    // No token row is left, so the compartment's own token went together with those of its key.
    EXPECT_EQ(count("SELECT COUNT(*) FROM token_assinatura"), 0);
    EXPECT_FALSE(store().existeTokenAssinaturaCompartimento("c-1"));
    EXPECT_EQ(store().tokenAssinaturaCompartimentoNaoVencido("c-1").token, nullptr);
    EXPECT_TRUE(store().getFingerPrintCadeia("k-1").empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM certificado_autoridade"), 2) << "shared CA certificates stay";
    // The other compartment of the same account is untouched.
    EXPECT_TRUE(store().existeChave("k-2"));

    // Now removes by account, which takes the remaining compartment and its key.
    store().removeCompartimentos("ana");
    EXPECT_EQ(count("SELECT COUNT(*) FROM compartimento"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chave_usuario"), 0);
}

} // namespace
