#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/AssinadorToken.h>
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/Clock.h>

#include <GuiStandIn.h>
#include <KmsSim.h>
#include <KmsSimStore.h>
#include <LogCapture.h>
#include <TestEnvironment.h>
#include <TestStore.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

using Qor::KMS::AssinadorToken;
using Qor::KMS::OperacoesWebService;
using Qor::KMS::API::Compartimento;
using Qor::KMS::API::ContextoDeAssinatura;
using Qor::KMS::API::TermoDeAutorizacao;
using Qor::Test::GuiStandIn;
using Qor::Test::KmsSim;
using Qor::Test::KmsSimStore;
using Qor::Test::LogCapture;
namespace API = Qor::KMS::API;
namespace Plugin = Qor::KMS::Plugin;

namespace {

const char* const SEED = R"({
  "settings": {"accessTokenSeconds": 600},
  "accounts": [{
    "username": "alice", "password": "s3cret", "refreshToken": "refresh-alice", "accessToken": "tok-alice-fixo",
    "compartments": [
      {"uuid": "c-pin", "identificador": "pessoal", "tipo": "PIN", "pin": "1234", "pinAttempts": 99,
       "titular": {"nome": "Alice", "cpfCnpj": "00000000191"},
       "keys": [{"uuid": "k-pin", "identificador": "id-k-pin"}, {"uuid": "k-outra", "identificador": "id-k-outra"}]},
      {"uuid": "c-otp", "identificador": "celular", "tipo": "OTP", "otp": "123456",
       "titular": {"nome": "Alice", "cpfCnpj": "00000000191"},
       "keys": [{"uuid": "k-otp", "identificador": "id-k-otp"}]}
    ]
  }]
})";

const char* const PIN = "1234";
const char* const SIGN_PATH = "/kms/rest/v1/chaves/k-pin/assinaturas";

// SHA-256 of the text, with the DigestInfo prefix an application hands to C_Sign.
std::vector<unsigned char> sha256DigestInfo(const std::string& texto)
{
    unsigned char resumo[32];
    unsigned int tamanho = 0;
    EVP_Digest(texto.data(), texto.size(), resumo, &tamanho, EVP_sha256(), nullptr);
    std::vector<unsigned char> info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    info.insert(info.end(), resumo, resumo + tamanho);
    return info;
}

ContextoDeAssinatura contexto(const std::string& chave, const std::string& texto)
{
    ContextoDeAssinatura c("id-" + chave, chave, false);
    c.getHashes().emplace_back(sha256DigestInfo(texto), ContextoDeAssinatura::Hash::SHA256);
    return c;
}

// Whether openssl accepts the signature of the text's SHA-256 under the certificate.
bool verifica(const std::string& certificado, const std::string& texto, const std::vector<unsigned char>& assinatura)
{
    static std::mutex arquivos;
    std::lock_guard<std::mutex> trava(arquivos);
    const std::string dir = Qor::Test::TestEnvironment::current().tmp();
    const std::vector<unsigned char> info = sha256DigestInfo(texto);
    Qor::Test::writeFile(dir + "/digest.bin", std::string(info.end() - 32, info.end()));
    Qor::Test::writeFile(dir + "/sig.bin", std::string(assinatura.begin(), assinatura.end()));
    return Qor::Test::run("openssl pkeyutl -verify -certin -inkey '" + certificado + "' -in '" + dir
                          + "/digest.bin' -sigfile '" + dir + "/sig.bin' -pkeyopt digest:sha256 >/dev/null")
           == 0;
}

std::vector<std::string> palavras(const GuiStandIn& gui)
{
    std::vector<std::string> p;
    for (const auto& r : gui.requests())
        p.push_back(r.word);
    return p;
}

// Signing requests the service received for the key.
std::size_t pedidosDeAssinatura(const KmsSim& sim, const std::string& chave)
{
    const std::string log = Qor::Test::readFile(sim.logFile());
    const std::string marca = "POST /kms/rest/v1/chaves/" + chave + "/assinaturas";
    std::size_t n = 0;
    for (std::size_t p = log.find(marca); p != std::string::npos; p = log.find(marca, p + 1))
        ++n;
    return n;
}

GuiStandIn::Answer pinAnswer(const std::string& pin, unsigned tempoPre = 0)
{
    return GuiStandIn::Answer::lines({"0", GuiStandIn::pinLine(pin), "Contrato assinado", std::to_string(tempoPre)});
}

// The kind of what a call came to, for tables.
std::string desfecho(const std::function<void()>& chamada)
{
    try {
        chamada();
        return "ok";
    } catch (const Qor::Exception& e) {
        return e.className();
    } catch (const std::exception& e) {
        return std::string("std: ") + e.what();
    }
}

class OperacoesWebServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sim = new KmsSim(SEED);
        store = new KmsSimStore(*sim, "alice", "refresh-alice",
                                {{"c-pin", Compartimento::Tipo::PIN, {"k-pin", "k-outra"}},
                                 {"c-otp", Compartimento::Tipo::OTP, {"k-otp"}}});
    }
    static void TearDownTestSuite()
    {
        delete store;
        delete sim;
        store = nullptr;
        sim = nullptr;
    }
    void TearDown() override
    {
        // No pre-authorisation survives into the next test.
        for (const char* chave : {"k-pin", "k-outra", "k-otp"}) {
            AssinadorToken::getInstance().removeToken(chave, false);
            store->conf().removeTokenAssinatura(chave);
        }
        store->conf().removeTokenAssinaturaCompartimento("c-pin");
        sim->clearFaults();
        Qor::Platform::Clock::fix(std::nullopt);
    }

    static inline KmsSim* sim = nullptr;
    static inline KmsSimStore* store = nullptr;
};

} // namespace

TEST_F(OperacoesWebServiceTest, PinSignatureIsMadeByTheServiceAndVerifies)
{
    GuiStandIn gui;
    gui.answer("signPIN", pinAnswer(PIN));
    auto compartimento = store->compartment("c-pin");
    TermoDeAutorizacao termo("Microsoft Word", "Assinatura digital de documento");
    Poco::AutoPtr<LogCapture> auditoria(new LogCapture("ASSINADOR"));

    const auto assinaturas = OperacoesWebService::assinar(*compartimento, contexto("k-pin", "documento"), termo, false);
    auditoria->detach();

    ASSERT_EQ(assinaturas.size(), 1u);
    EXPECT_TRUE(verifica(store->certificateFile("k-pin"), "documento", assinaturas.front()));
    EXPECT_EQ(palavras(gui), std::vector<std::string>{"signPIN"});
    EXPECT_EQ(gui.requests().at(0).parameters.at(0), "k-pin");
    EXPECT_EQ(termo.getDescricao(), "Contrato assinado"); // the user's edit reaches the caller
    const auto linhas = auditoria->lines();
    ASSERT_GE(linhas.size(), 2u);
    EXPECT_EQ(linhas.at(1), "Autenticado via credencial: PIN. Via desktop.");
    for (const std::string& linha : linhas)
        EXPECT_EQ(linha.find(PIN), std::string::npos) << linha;
}

TEST_F(OperacoesWebServiceTest, PreAuthorisedSignatureOpensNoDialog)
{
    GuiStandIn gui;
    gui.answer("signPIN", pinAnswer(PIN, 300));
    auto compartimento = store->compartment("c-pin");
    TermoDeAutorizacao termo("Microsoft Word", "d");

    // The user chose a pre-authorisation: the token is made first and signs.
    const auto primeira = OperacoesWebService::assinar(*compartimento, contexto("k-pin", "um"), termo, false);
    ASSERT_EQ(palavras(gui).size(), 1u);

    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::OperacoesWebService::assinar"));
    const auto segunda = OperacoesWebService::assinar(*compartimento, contexto("k-pin", "dois"), termo, false);
    log->detach();

    EXPECT_EQ(palavras(gui).size(), 1u); // no second dialog
    EXPECT_TRUE(verifica(store->certificateFile("k-pin"), "um", primeira.front()));
    EXPECT_TRUE(verifica(store->certificateFile("k-pin"), "dois", segunda.front()));
    const auto linhas = log->lines();
    EXPECT_TRUE(std::any_of(linhas.begin(), linhas.end(), [](const std::string& l) {
        return l.rfind("[OWS][assinar] Token em cache. token=", 0) == 0;
    }));
    // Kept for this program only: the row names it.
    const auto tokens = store->conf().tokensAssinatura(false);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens.front().second.token->getAplicacao(), Qor::KMS::Util::getProcessName());
}

TEST_F(OperacoesWebServiceTest, ExpiredOrRevokedTokenFallsThroughToTheDialog)
{
    auto compartimento = store->compartment("c-pin");
    TermoDeAutorizacao termo("Microsoft Word", "d");
    for (const std::string caso : {"expirado", "revogado"}) {
        SCOPED_TRACE(caso);
        {
            GuiStandIn gui;
            gui.answer("signPIN", pinAnswer(PIN, 60));
            OperacoesWebService::assinar(*compartimento, contexto("k-pin", "x"), termo, false);
        }
        auto token = AssinadorToken::getInstance().obtemToken("k-pin");
        ASSERT_TRUE(token);
        if (caso == "expirado") {
            Qor::Platform::Clock::fix(Qor::Platform::Clock::now() + 55); // within the 10 s margin
        } else {
            const auto r = sim->request("DELETE", "/kms/rest/v1/autorizacoes/" + token->getUuid(), {},
                                        {{"authorization", "Bearer tok-alice-fixo"}, {"kms_credencial_tipo", "TOKEN"},
                                         {"kms_credencial", token->getValor()}});
            ASSERT_TRUE(r.status == 200 || r.status == 204) << r.status << " " << r.body;
        }

        GuiStandIn gui;
        gui.answer("signPIN", pinAnswer(PIN));
        const auto assinaturas = OperacoesWebService::assinar(*compartimento, contexto("k-pin", caso), termo, false);
        EXPECT_EQ(palavras(gui), std::vector<std::string>{"signPIN"});
        EXPECT_TRUE(verifica(store->certificateFile("k-pin"), caso, assinaturas.front()));
        Qor::Platform::Clock::fix(std::nullopt);
        TearDown();
    }
}

TEST_F(OperacoesWebServiceTest, RestrictedKeyIsRefusedBeforeAnyDialog)
{
    GuiStandIn gui;
    auto compartimento = store->compartment("c-pin");
    TermoDeAutorizacao termo("Microsoft Word", "d");
    const std::size_t antes = pedidosDeAssinatura(*sim, "k-pin");
    store->conf().setRestricaoDeUsoChave("k-pin", true, "");
    EXPECT_THROW(OperacoesWebService::assinar(*compartimento, contexto("k-pin", "x"), termo, false),
                 Qor::KMS::Conf::ExcecaoCertificadoUsoRestrito);
    store->conf().setRestricaoDeUsoChave("k-pin", false, "");
    EXPECT_TRUE(gui.requests().empty());
    EXPECT_EQ(pedidosDeAssinatura(*sim, "k-pin"), antes);
}

// Each row: the service's answers to the signing request (faults served in order, then the
// real answer), the dialogs' answers, and what the signature comes to.
TEST_F(OperacoesWebServiceTest, ErrorLadderOfOneSignature)
{
    struct Linha {
        const char* nome;
        std::vector<std::string> falhas; // fault bodies for SIGN_PATH, one per request
        std::vector<std::pair<std::string, GuiStandIn::Answer>> respostas;
        std::string desfecho;
        std::size_t pedidos;             // signing requests the service saw
        std::vector<std::string> dialogos;
    };
    const auto erro = [](int status, int codigo) {
        return std::string(R"({"path":")") + SIGN_PATH + R"(","method":"POST","action":"status","status":)"
               + std::to_string(status) + R"(,"body":{"codigoErro":"KMS-ERR)" + std::to_string(codigo)
               + R"(","descricao":"recusado pelo servidor"},"count":1})";
    };
    const std::string pinErrado = std::string(R"({"path":")") + SIGN_PATH
                                  + R"(","method":"POST","action":"status","status":401,"body":{"codigoErro":"KMS-ERR107","descricao":"PIN incorreto","atributos":{"dataAlteracao":"2026-01-01","tentativasRestantes":"2"}},"count":1})";
    const auto escolha = [](int botao) { return std::make_pair(std::string("escolha"), GuiStandIn::Answer::code(botao)); };
    const auto pin = std::make_pair(std::string("signPIN"), pinAnswer(PIN));

    const std::vector<Linha> linhas = {
        {"PIN errado: aviso e nova tentativa", {pinErrado}, {pin}, "ok", 2, {"signPIN", "alert", "signPIN"}},
        {"usuário bloqueado: sem nova tentativa", {erro(401, 110)}, {pin},
         "Qor::KMS::API::ExcecaoAutenticacaoUsuarioBloqueado", 1, {"signPIN", "alert"}},
        {"PUK bloqueado: sem nova tentativa", {erro(401, 111)}, {pin},
         "Qor::KMS::API::ExcecaoAutenticacaoPukBloqueado", 1, {"signPIN", "alert"}},
        {"erro de servidor, tentar de novo", {erro(400, 999)}, {pin, escolha(1)}, "ok", 2,
         {"signPIN", "escolha", "signPIN"}},
        {"erro de servidor, cancelar", {erro(400, 999)}, {pin, escolha(3)},
         "Qor::KMS::Plugin::ExcecaoOperacaoCancelada", 1, {"signPIN", "escolha"}},
        {"sem conexão, cancelar",
         {std::string(R"({"path":")") + SIGN_PATH + R"(","method":"POST","action":"drop","count":1})"},
         {pin, escolha(3)}, "", 1, {"signPIN", "escolha"}},
        {"compartimento não inicializado", {erro(400, 220)}, {pin},
         "Qor::KMS::API::ExcecaoCompartimentoNaoInicializado", 1, {"signPIN", "redireciona"}},
        {"diálogo cancelado", {}, {{"signPIN", GuiStandIn::Answer::code(4)}},
         "Qor::KMS::Plugin::ExcecaoOperacaoCancelada", 0, {"signPIN"}},
        {"diálogo sem credencial", {},
         {{"signPIN", GuiStandIn::Answer::lines({"0", "IND", "d", "0"})}},
         "Qor::KMS::Plugin::ExcecaoOperacaoCancelada", 0, {"signPIN"}},
        {"a cada tentativa um PIN errado: 20 tentativas", std::vector<std::string>(21, pinErrado), {pin},
         "Qor::ExcecaoSistema", 20, {}},
    };

    auto compartimento = store->compartment("c-pin");
    for (const Linha& linha : linhas) {
        SCOPED_TRACE(linha.nome);
        GuiStandIn gui;
        for (const auto& [palavra, resposta] : linha.respostas)
            gui.answer(palavra, resposta);
        for (const std::string& falha : linha.falhas)
            sim->injectFault(falha);
        const std::size_t antes = pedidosDeAssinatura(*sim, "k-pin");
        TermoDeAutorizacao termo("Microsoft Word", "d");

        const std::string resultado = desfecho([&] {
            const auto a = OperacoesWebService::assinar(*compartimento, contexto("k-pin", "ladder"), termo, false);
            EXPECT_TRUE(verifica(store->certificateFile("k-pin"), "ladder", a.front()));
        });

        if (*linha.desfecho)
            EXPECT_EQ(resultado, linha.desfecho);
        else
            EXPECT_NE(resultado.find("ExcecaoConexao"), std::string::npos) << resultado;
        EXPECT_EQ(pedidosDeAssinatura(*sim, "k-pin") - antes, linha.pedidos);
        if (!linha.dialogos.empty())
            EXPECT_EQ(palavras(gui), linha.dialogos);
        else
            EXPECT_EQ(palavras(gui).size(), 40u); // a PIN dialog and an alert per attempt
        sim->clearFaults();
    }
}

TEST_F(OperacoesWebServiceTest, AKeyTheServiceNoLongerKnowsIsRemovedHere)
{
    GuiStandIn gui;
    gui.answer("signPIN", pinAnswer(PIN));
    auto compartimento = store->compartment("c-pin");
    TermoDeAutorizacao termo("Microsoft Word", "d");
    sim->injectFault(R"({"path":"/kms/rest/v1/chaves/k-outra/assinaturas","method":"POST","action":"status","status":404,"count":1})");

    EXPECT_THROW(OperacoesWebService::assinar(*compartimento, contexto("k-outra", "x"), termo, false),
                 API::ExcecaoChaveInexistente);
    EXPECT_FALSE(store->conf().existeChave("k-outra"));
    EXPECT_EQ(palavras(gui), std::vector<std::string>{"signPIN"});
}

// The other process of the concurrency test: four threads of a second host.
TEST(OperacoesWebServiceOutroProcesso, FourThreadsSign)
{
    if (!Qor::Test::isTestChild())
        GTEST_SKIP() << "run by OperacoesWebServiceTest.TwoProcessesAndFourThreadsSignAtOnce";
    Qor::KMS::Conf::VudIvaConf& conf = Qor::KMS::Conf::VudIvaConf::getInstance(false);
    auto compartimento = conf.obtemCompartimento("c-pin", true, false);
    std::vector<std::thread> threads;
    std::atomic<int> falhas{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const std::string texto = "filho-" + std::to_string(t);
            TermoDeAutorizacao termo("Microsoft Word", "d");
            try {
                auto c = *compartimento;
                const auto a = OperacoesWebService::assinar(c, contexto("k-pin", texto), termo, false);
                Qor::Test::writeFile(Qor::Test::TestEnvironment::current().tmp() + "/" + texto + ".sig",
                                     std::string(a.front().begin(), a.front().end()));
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                ++falhas;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(falhas.load(), 0);
}

TEST_F(OperacoesWebServiceTest, TwoProcessesAndFourThreadsSignAtOnce)
{
    // The other process finds the dialog stand-in where it finds the manager.
    GuiStandIn gui(Qor::Test::TestStore::installFolder());
    gui.answer("signPIN", pinAnswer(PIN));
    auto compartimento = store->compartment("c-pin");

    const int filho = Qor::Test::startTestInChild("OperacoesWebServiceOutroProcesso.FourThreadsSign");
    std::vector<std::thread> threads;
    std::vector<std::vector<unsigned char>> assinaturas(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            TermoDeAutorizacao termo("Microsoft Word", "d");
            auto c = *compartimento;
            try {
                assinaturas[t] = OperacoesWebService::assinar(c, contexto("k-pin", "pai-" + std::to_string(t)), termo, false).front();
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    for (auto& t : threads)
        t.join();
    ASSERT_EQ(Qor::Test::waitChild(filho), 0);

    for (int t = 0; t < 4; ++t) {
        EXPECT_TRUE(verifica(store->certificateFile("k-pin"), "pai-" + std::to_string(t), assinaturas[t]));
        const std::string texto = "filho-" + std::to_string(t);
        const std::string sig = Qor::Test::readFile(Qor::Test::TestEnvironment::current().tmp() + "/" + texto + ".sig");
        EXPECT_TRUE(verifica(store->certificateFile("k-pin"), texto, std::vector<unsigned char>(sig.begin(), sig.end())));
    }
    EXPECT_EQ(palavras(gui).size(), 8u);
}
