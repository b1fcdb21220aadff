/*
 * Gives the signing tests one seeded KMS simulator per suite, together with the store that goes
 * with it, and undoes after each test what the test left in process-wide state. The counting
 * helpers all go through pedidosNoLog, which searches the simulator's log, so a test compares
 * counts taken before and after an action. Signatures are checked by the openssl program rather
 * than by the code under test. RenovacaoLenta and PrazoDoServico change process-wide deadlines and
 * must end for the old values to return.
 */
#include "SigningFixture.h"

#include "TestEnvironment.h"

#include <Qor/Exception.h>
#include <Qor/KMS/AssinadorToken.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/Platform/Clock.h>

#include <openssl/evp.h>

#include <mutex>

namespace Qor::Test {

namespace {

// The uuids here are written out again in SetUpTestSuite and TearDown, and contextoSha256 relies
// on each key's identificador being "id-" plus its uuid. A key or compartment added here has to be
// added there too, or its pre-authorisation outlives the test that made it.
const char* const SEED = R"({
  "settings": {"accessTokenSeconds": 600},
  "accounts": [{
    "username": "alice", "password": "s3cret", "refreshToken": "refresh-alice", "accessToken": "tok-alice-fixo",
    "compartments": [
      {"uuid": "c-pin", "identificador": "id-c-pin", "tipo": "PIN", "pin": "1234", "pinAttempts": 99,
       "titular": {"nome": "Alice", "cpfCnpj": "00000000191"},
       "keys": [{"uuid": "k-pin", "identificador": "id-k-pin"}, {"uuid": "k-outra", "identificador": "id-k-outra"}]},
      {"uuid": "c-otp", "identificador": "id-c-otp", "tipo": "OTP", "otp": "123456",
       "titular": {"nome": "Alice", "cpfCnpj": "00000000191"},
       "keys": [{"uuid": "k-otp", "identificador": "id-k-otp"}]}
    ]
  }]
})";

} // namespace

// The simulator comes first because the store is built on it. Both are static and serve the whole
// suite, so state one test changes is seen by the next unless TearDown resets it.
void SigningSuite::SetUpTestSuite()
{
    sim = new KmsSim(SEED);
    store = new KmsSimStore(*sim, "alice", "refresh-alice",
                            {{"c-pin", KMS::API::Compartimento::Tipo::PIN, {"k-pin", "k-outra"}},
                             {"c-otp", KMS::API::Compartimento::Tipo::OTP, {"k-otp"}}});
    // The portal tokens another suite's service issued mean nothing to this one.
    KMS::OperacoesWebService::invalidarTokenCache("alice");
}

// Deletes in the reverse order of creation, the store before the simulator it was built on. The
// null pointers let the next suite start from the same state as the first.
void SigningSuite::TearDownTestSuite()
{
    delete store;
    delete sim;
    store = nullptr;
    sim = nullptr;
}

// A pre-authorisation can sit in two places, the signer's cache in the process and the stored
// configuration. Clearing just one would let the next test sign without the dialog it expects.
// Faults and the fixed clock are reset too, since the simulator and the process live on.
void SigningSuite::TearDown()
{
    for (const char* chave : {"k-pin", "k-outra", "k-otp"}) {
        KMS::AssinadorToken::getInstance().removeToken(chave, false);
        store->conf().removeTokenAssinatura(chave);
    }
    for (const char* compartimento : {"c-pin", "c-otp"})
        store->conf().removeTokenAssinaturaCompartimento(compartimento);
    sim->clearFaults();
    Platform::Clock::fix(std::nullopt);
}

std::vector<unsigned char> sha256DigestInfo(const std::string& texto)
{
    std::vector<unsigned char> info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    const std::size_t prefixo = info.size();
    // EVP_Digest writes straight behind the prefix, so room for the largest digest is made first
    // and cut to the real size afterwards: 19 bytes of prefix grow to 83, then shrink to 19 + 32 =
    // 51.
    info.resize(prefixo + EVP_MAX_MD_SIZE);
    unsigned int tamanho = 0;
    EVP_Digest(texto.data(), texto.size(), info.data() + prefixo, &tamanho, EVP_sha256(), nullptr);
    info.resize(prefixo + tamanho);
    return info;
}

KMS::API::ContextoDeAssinatura contextoSha256(const std::string& chave, const std::string& texto)
{
    // The "id-" prefix follows the seed: "k-pin" gives the identificador "id-k-pin".
    KMS::API::ContextoDeAssinatura c("id-" + chave, chave, false);
    c.getHashes().emplace_back(sha256DigestInfo(texto), KMS::API::ContextoDeAssinatura::Hash::SHA256);
    return c;
}

bool verificaAssinatura(const std::string& certificado, const std::string& texto,
                        const std::vector<unsigned char>& assinatura)
{
    // Each call writes the same two file names, so the lock is held until openssl has finished.
    // Without it a second thread could replace the digest or signature between the writing and the
    // check.
    static std::mutex arquivos;
    std::lock_guard<std::mutex> trava(arquivos);
    const std::string dir = TestEnvironment::current().tmp();
    const std::vector<unsigned char> info = sha256DigestInfo(texto);
    // With digest:sha256, pkeyutl wants the bare digest and deals with the prefix itself, so just
    // the last 32 of the 51 bytes are written.
    writeFile(dir + "/digest.bin", std::string(info.end() - 32, info.end()));
    writeFile(dir + "/sig.bin", std::string(assinatura.begin(), assinatura.end()));
    return run("openssl pkeyutl -verify -certin -inkey '" + certificado + "' -in '" + dir
               + "/digest.bin' -sigfile '" + dir + "/sig.bin' -pkeyopt digest:sha256 >/dev/null")
           == 0;
}

std::vector<std::string> dialogos(const GuiStandIn& gui)
{
    std::vector<std::string> p;
    for (const auto& r : gui.requests())
        p.push_back(r.word);
    return p;
}

// Counts occurrences of the text, so a marker that is the start of a longer one counts those
// entries as well: pedidosDeToken includes the refusals that recusasDeToken counts by adding "
// 400".
std::size_t pedidosNoLog(const KmsSim& sim, const std::string& marca)
{
    const std::string log = readFile(sim.logFile());
    std::size_t n = 0;
    for (std::size_t p = log.find(marca); p != std::string::npos; p = log.find(marca, p + 1))
        ++n;
    return n;
}

std::size_t pedidosDeAssinatura(const KmsSim& sim, const std::string& chave)
{
    // The closing "/assinaturas" bounds the key's name, so a key whose name merely begins with
    // this one is not counted.
    return pedidosNoLog(sim, "POST /kms/rest/v1/chaves/" + chave + "/assinaturas");
}

std::size_t pedidosDeNotificacao(const KmsSim& sim)
{
    return pedidosNoLog(sim, "POST /kms/rest/v1/notificar/enviar-mensagem");
}

// The text searched for occurs in both endings, "notificado" and "não notificado". Cutting at the
// first full stop drops the compartment and what follows, which leaves a fixed sentence to compare
// with.
std::vector<std::string> finsDeNotificacao(LogCapture& log)
{
    std::vector<std::string> fins;
    for (const std::string& linha : log.lines())
        if (linha.find("notificado. compartimento=") != std::string::npos)
            fins.push_back(linha.substr(0, linha.find('.')));
    return fins;
}

namespace {

// The deadline is stored before getPortalWs(true) is called, so the portal client obtained there
// can take up the new value.
void defineEsperas(unsigned prazo, std::chrono::milliseconds espera)
{
    KMS::OperacoesWebService::defineEsperaPelaRenovacao(espera);
    KMS::Conf::VudIvaConf& conf = KMS::Conf::VudIvaConf::getInstance(false);
    conf.setWSTimeout(prazo);
    conf.getPortalWs(true);
}

} // namespace

// The old waits are read in the initialiser list, before the body overwrites them. The fault has
// count 1, so one token request is delayed and later ones are answered at the usual speed. With
// espera 1 s and atrasoMs 3000, callers give up about two seconds before the answer comes.
RenovacaoLenta::RenovacaoLenta(const KmsSim& sim, std::chrono::seconds espera, int atrasoMs)
    : prazo_(KMS::Conf::VudIvaConf::getInstance(false).getWSTimeout()),
      espera_(KMS::OperacoesWebService::esperaPelaRenovacao())
{
    defineEsperas(static_cast<unsigned>(espera.count()), espera);
    sim.injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                        "action": "delay", "delayMs": )"
                    + std::to_string(atrasoMs) + R"(, "count": 1})");
}

namespace {

// The deadline stored, and the process's cached service client made anew with it.
void definePrazo(unsigned segundos)
{
    KMS::Conf::VudIvaConf& conf = KMS::Conf::VudIvaConf::getInstance(false);
    conf.setWSTimeout(segundos);
    conf.getKmsService(true);
}

} // namespace

// The deadline in force is saved before the body replaces it, so nested objects unwind to the
// right value when they end in reverse order.
PrazoDoServico::PrazoDoServico(unsigned segundos) : antes_(KMS::Conf::VudIvaConf::getInstance(false).getWSTimeout())
{
    definePrazo(segundos);
}

PrazoDoServico::~PrazoDoServico()
{
    definePrazo(antes_);
}

// Waits for the background renewal before restoring the waits, so a late answer does not land in
// the next test. EXPECT_TRUE records a failure and goes on, so the waits are restored even when
// the renewal did not end in time.
RenovacaoLenta::~RenovacaoLenta()
{
    EXPECT_TRUE(KMS::OperacoesWebService::aguardaRenovacoes(KMS::OperacoesWebService::limiteDaRenovacao()));
    defineEsperas(prazo_, espera_);
}

std::size_t pedidosDeToken(const KmsSim& sim)
{
    return pedidosNoLog(sim, "POST /auth/realms/cloud/protocol/openid-connect/token");
}

std::size_t recusasDeToken(const KmsSim& sim)
{
    return pedidosNoLog(sim, "POST /auth/realms/cloud/protocol/openid-connect/token 400");
}

std::string novoLogin(const KmsSim& sim)
{
    const auto r = sim.request("POST", "/auth/realms/cloud/protocol/openid-connect/token",
                               "grant_type=password&username=alice&password=s3cret&client_id=keyhub-desktop",
                               {{"Content-Type", "application/x-www-form-urlencoded"}});
    const std::size_t p = r.body.find("\"refresh_token\":\"");
    // The marker is 17 characters long, so the token starts at p + 17 and runs to the next quote.
    return r.body.substr(p + 17, r.body.find('"', p + 17) - p - 17);
}

// Four lines make up the answer: "0", the PIN's line, the description and the pre-authorisation
// time as decimal text.
GuiStandIn::Answer respostaPin(const std::string& pin, unsigned tempoPre)
{
    return GuiStandIn::Answer::lines({"0", GuiStandIn::pinLine(pin), "Contrato assinado", std::to_string(tempoPre)});
}

// Qor::Exception is tried first, so that its class name is reported and not the "std: " form.
// Something thrown that is neither kind passes through to the test.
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

} // namespace Qor::Test
