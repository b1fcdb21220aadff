/*
 * Exercises the account store from outside: accounts made by conta, with or without compartments
 * and keys from TestRecords, are written through store() and read back through it. Where rows must
 * be gone or have a given form, count asks the tables directly, so a store call that merely hid a
 * row would not pass. Two tests go further: one searches the raw database bytes for secrets, and
 * the last holds a lock from a second connection while the store reads.
 */
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/UsuarioKMS.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Platform/Clock.h>

#include "TestEnvironment.h"
#include "TestRecords.h"

#include <Poco/Data/Session.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace API = Qor::KMS::API;
using Qor::KMS::Conf::UsuarioKMS;
using Qor::Test::StoreRecordsTest;
using Qor::Test::TestRecords;

namespace {

using ContasTest = StoreRecordsTest;

// The access token is derived from the id: conta("ana", ...) carries "acesso-ana" and a lifetime
// of 300, values the tests can tell from what the store gives back.
UsuarioKMS conta(const std::string& id, const std::string& refresh,
                 std::list<std::shared_ptr<API::Compartimento>> compartimentos = {})
{
    return UsuarioKMS(id, API::AutenticacaoQOrCloud("acesso-" + id, refresh, 300), std::move(compartimentos));
}

TEST_F(ContasTest, AnAccountIsStoredReadBackRenewedAndRefusedTwice)
{
    store().adicionaUsuario(conta("ana", "refresh-ana-1"));

    EXPECT_TRUE(store().existeUsuario("ana"));
    EXPECT_FALSE(store().existeUsuario("bia"));
    EXPECT_EQ(store().getListaUsuarios(), std::list<std::string>{"ana"});
    const auto lido = store().tokenUsuario("ana");
    // Only the refresh token comes back: the access token "acesso-ana" reads as empty and the
    // lifetime of 300 as an expiry of 0.
    EXPECT_EQ(lido.getRefreshToken(), "refresh-ana-1");
    EXPECT_EQ(lido.getAccessToken(), "");
    EXPECT_EQ(lido.getExpiracao(), 0);

    try {
        store().adicionaUsuario(conta("ana", "outro"));
        FAIL() << "a second add of the same account was accepted";
    } catch (const Qor::KMS::Conf::ExcecaoUsuarioJaExiste& e) {
        EXPECT_EQ(e.message(), "O usuário já está cadastrado.");
        EXPECT_EQ(e.key(), "conf.erro.usuario.jaExiste");
    }
    // The refused add must leave the row alone; had it overwritten the token, this would read
    // "outro".
    EXPECT_EQ(store().tokenUsuario("ana").getRefreshToken(), "refresh-ana-1");

    store().alteraTokenUsuario("ana", API::AutenticacaoQOrCloud("novo-acesso", "refresh-ana-2", 300));
    EXPECT_EQ(store().tokenUsuario("ana").getRefreshToken(), "refresh-ana-2");
    EXPECT_EQ(store().tokenUsuario("ana").getExpiracao(), 0);
}

TEST_F(ContasTest, MissingTokensAndUnknownAccountsGiveTheirErrors)
{
    store().adicionaUsuario(conta("sem-token", ""));
    // An empty refresh token is stored as an empty string, not as the ciphertext of one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM usuario WHERE id='sem-token' AND token_cifrado=''"), 1);

    // An account without a token and one that does not exist raise the same error. FAIL leaves the
    // test at once, so the second id is tried only if the first one threw.
    for (const char* id : {"sem-token", "desconhecida"}) {
        try {
            store().tokenUsuario(id);
            FAIL() << id;
        } catch (const Qor::KMS::Conf::ExcecaoTokenDeUsuarioNaoDisponivel& e) {
            EXPECT_EQ(e.message(), "Usuário não possui um token disponível.");
            EXPECT_EQ(e.key(), "conf.erro.token.usuario.inexistente");
        }
    }
    // Removing an unknown account is an error, whereas asking for the owner of an unknown key just
    // gives an empty name.
    EXPECT_THROW(store().removeUsuario("desconhecida"), Qor::KMS::Conf::ExcecaoConfigUsuarioIndisponivel);
    EXPECT_EQ(store().userNameDonoChave("nenhuma"), "");
}

TEST_F(ContasTest, RemovingAnAccountTakesEverythingItOwnsAndNothingElse)
{
    // Two accounts, each with a compartment holding a certified key; the accounts share the
    // CA certificates of their chains.
    auto chaveAna = TestRecords::key("k-ana", "assinatura-ana");
    auto chaveBia = TestRecords::key("k-bia", "assinatura-bia");
    store().adicionaUsuario(conta("ana", "refresh-ana", {TestRecords::compartment("c-ana", API::Compartimento::Tipo::PIN, {chaveAna})}));
    store().adicionaUsuario(conta("bia", "refresh-bia", {TestRecords::compartment("c-bia", API::Compartimento::Tipo::OTP, {chaveBia})}));
    // Far enough ahead that no token lapses while the test runs; a lapse could pass for a removal.
    const std::int64_t amanha = Qor::Platform::Clock::now() + 86400;
    store().tokenAssinatura("k-ana", API::Credenciais::TokenAssinatura("pre-ana", "t-ana", ""), amanha, true);
    store().tokenAssinatura("c-ana", API::Credenciais::TokenAssinatura("pre-comp-ana", "t-comp-ana", ""), amanha);
    store().tokenAssinatura("k-bia", API::Credenciais::TokenAssinatura("pre-bia", "t-bia", ""), amanha, true);

    EXPECT_EQ(store().userNameDoCompartimento(*store().obtemCompartimento("c-ana", false, false)), "ana");
    EXPECT_EQ(store().userNameDonoChave("k-bia"), "bia");
    // Two keys with two chain entries each make four links. ASSERT, because the counts after the
    // removal mean nothing without this start.
    ASSERT_EQ(count("SELECT COUNT(*) FROM cadeia_certificado"), 4);

    store().removeUsuario("ana");

    EXPECT_FALSE(store().existeUsuario("ana"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM compartimento WHERE usuario_id='ana'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chave_usuario WHERE uuid='k-ana'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cadeia_certificado WHERE id_certificado_usuario='k-ana'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM token_assinatura WHERE uuid IN ('t-ana', 't-comp-ana')"), 0);
    EXPECT_EQ(store().tokenAssinaturaCompartimento("c-ana"), nullptr);

    EXPECT_TRUE(store().existeUsuario("bia"));
    EXPECT_EQ(store().getCompartimentosUsuario("bia", true, true).size(), 1u);
    EXPECT_EQ(store().getCadeia("k-bia").size(), 2u);
    EXPECT_NE(store().tokenAssinatura("k-bia", ""), nullptr);
    // Both CA certificates outlive ana's links because bia's chain still refers to them; the next
    // test expects them gone with the last account.
    EXPECT_EQ(count("SELECT COUNT(*) FROM certificado_autoridade"), 2);
}

TEST_F(ContasTest, RemovingAllAccountsLeavesNoRecordOfThem)
{
    store().adicionaUsuario(conta("ana", "r1", {TestRecords::compartment("c-1", API::Compartimento::Tipo::PIN, {TestRecords::key("k-1", "um")})}));
    store().adicionaUsuario(conta("bia", "r2", {TestRecords::compartment("c-2")}));
    store().tokenAssinatura("k-1", API::Credenciais::TokenAssinatura("v", "t-1", ""),
                            Qor::Platform::Clock::now() + 600, true);

    store().removeTodosUsuarios();

    for (const char* tabela : {"usuario", "compartimento", "chave_usuario", "token_assinatura", "cadeia_certificado",
                               "certificado_autoridade"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + tabela), 0) << tabela;
}

// Secrets at rest: neither the refresh token, nor a pre-authorisation token, nor the proxy's
// credentials appear in the database file, in any part of it.
TEST_F(ContasTest, SecretsNeverReachTheDatabaseFileInTheClear)
{
    const std::string refresh = "refresh-segredo-7f3a9c";
    const std::string preAutorizacao = "pre-autorizacao-segredo-51d2";
    const std::string compartimento = "pre-compartimento-segredo-8e44";
    const std::string senhaProxy = "senha-proxy-segredo-0b6e";
    const std::string loginProxy = "login-proxy-segredo-c311";
    store().adicionaUsuario(conta("ana", refresh, {TestRecords::compartment("c-1", API::Compartimento::Tipo::PIN, {TestRecords::key("k-1", "um", false)})}));
    const std::int64_t validade = Qor::Platform::Clock::now() + 3600;
    store().tokenAssinatura("k-1", API::Credenciais::TokenAssinatura(preAutorizacao, "t-1", "app.exe"), validade, false);
    store().tokenAssinatura("c-1", API::Credenciais::TokenAssinatura(compartimento, "t-2", ""), validade);
    store().setProxySenha(senhaProxy);
    store().setProxyLogin(loginProxy);

    // What is stored still reads back.
    EXPECT_EQ(store().tokenUsuario("ana").getRefreshToken(), refresh);
    EXPECT_EQ(store().tokenAssinatura("k-1", "app.exe")->getValor(), preAutorizacao);
    EXPECT_EQ(store().tokenAssinaturaCompartimento("c-1")->getValor(), compartimento);
    EXPECT_EQ(store().getProxySenha(), senhaProxy);

    // Searched after the tokens and the password have come back through the store: without that
    // proof that they were written, not finding them here would show nothing.
    const std::string arquivo = databaseBytes();
    for (const std::string& segredo : {refresh, preAutorizacao, compartimento, senhaProxy, loginProxy})
        EXPECT_EQ(arquivo.find(segredo), std::string::npos) << segredo;
}

} // namespace

// Another connection keeps everyone out of the store for longer than a write waits for a lock, as a
// writer on a starved machine does while it commits: a read on another thread waits it out and
// reads, with no busy error.
TEST_F(ContasTest, AReadWaitsOutAWriterThatCommitsLongerThanAWriteWaits)
{
    store().adicionaUsuario(conta("ana", "refresh-ana-1"));
    Poco::Data::Session outra("sqlite", store().dbPath());
    // The now manipulator runs the statement at once. With a rollback journal, an exclusive
    // transaction shuts out readers as well as writers, so the read below has to wait for the
    // COMMIT.
    outra << "BEGIN EXCLUSIVE", Poco::Data::Keywords::now;
    // The scenario's length: past a write's wait, within a read's.
    std::thread solta([&] {
        std::this_thread::sleep_for(std::chrono::seconds(8));
        outra << "COMMIT", Poco::Data::Keywords::now;
    });
    std::string lido;
    // An exception must not leave the test body here: a std::thread destroyed before its join
    // would end the whole process.
    EXPECT_NO_THROW(lido = store().tokenUsuario("ana").getRefreshToken());
    solta.join();
    EXPECT_EQ(lido, "refresh-ana-1");
}
