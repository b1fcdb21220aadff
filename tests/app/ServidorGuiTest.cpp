/*
 * Feeds encoded window requests to ServidorGui::responde and compares the text and exit code that
 * come back. A request carries a word such as signPIN and its parameters; the matching window is
 * reached through a table of callbacks, which JanelasGravadas replaces for its own lifetime with
 * functions that record the call and return preset results. The table is static state of
 * ServidorGui, so whoever replaces it must put the former one back. The suite's set-up stores the
 * key k-1 in the compartment c-pin, which the signing requests name. One list of bad requests
 * serves two tests: one calls responde directly, the other runs the manager with "/gui".
 */
#include "GuiWords.h"
#include "KeydeskRun.h"
#include "TestRecords.h"
#include "TestStore.h"

#include <Qor/KMS/API/Credenciais/CredencialPSC.h>
#include <Qor/KMS/API/Credenciais/OTP.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/PedidoGui.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/ServidorGui.h>
#include <Qor/KMS/Util.h>

#include <gtest/gtest.h>

namespace Qor::Test {
namespace {

using KMS::ServidorGui;
namespace Cred = KMS::API::Credenciais;

using GuiWords::b64;
using GuiWords::request;

// 32 bytes, the length of a SHA-256 digest; the value of the bytes plays no part in the expected
// answers.
const std::string kHash(32, '\xAB');

// A signing context of the stored key with one SHA-256 hash, and the rest of a "signOnline".
std::vector<std::string> signOnline(const std::string& compartimento, const std::string& chave,
                                    const std::string& contagem, const std::string& hash, const std::string& tipo)
{
    // The count is a parameter apart from the hash, so that a test can announce a number that does
    // not fit the single hash sent. The hash is put in Base64 here, before request sees it. The
    // "4" is the algorithm's place: the "unknown algorithm" row writes 99 there.
    return {compartimento, chave, "T", contagem, b64(hash), "4", "Editor", "Contrato", tipo};
}

// Windows that write down what they were asked and answer as the test says.
class JanelasGravadas {
public:
    // The callbacks hold this and read the members when they are called, so a test may change
    // credencial, escolha or qrCode between requests. For the same reason the object must stay
    // where it was built while its windows are installed.
    JanelasGravadas()
    {
        ServidorGui::Janelas j;
        j.alerta = [this](const std::string& m, const std::string& t) { grava("alerta " + m + "|" + t); };
        j.escolha = [this](const std::string& m, const std::string& b1, const std::string& b2, const std::string& b3,
                           const std::string& t) {
            // Arguments are recorded exactly as received, so a "_" that the server turned into an
            // empty text shows as nothing between two bars: "escolha Qual?|_|Dois||" has an empty
            // third button and an empty title.
            grava("escolha " + m + "|" + b1 + "|" + b2 + "|" + b3 + "|" + t);
            return escolha;
        };
        j.credencial = [this](int tipo, const std::string& t, const std::string& x, bool f) {
            grava("credencial " + std::to_string(tipo) + "|" + t + "|" + x + "|" + (f ? "T" : "F"));
            return credencial;
        };
        // Changes the term and the time through its references, as a user editing them would. The
        // answer must then carry "Contrato revisto" and 3600 rather than the request's "Contrato",
        // which shows that it is built from what the window left behind.
        j.assinaturaPin = [this](const KMS::API::Chave& chave, KMS::API::TermoDeAutorizacao& termo, unsigned& tempo,
                                 int tipo) {
            // Recorded before the description is changed below, so the call shows the text the
            // request brought.
            grava("pin " + chave.getUuid() + "|" + termo.getAplicacao() + "|" + termo.getDescricao() + "|" +
                  std::to_string(tipo));
            termo.setDescricao("Contrato revisto");
            tempo = 3600;
            return credencial;
        };
        // Leaves the description alone and returns two signatures for one hash: the answer's
        // count, "2", comes from the list the window filled and not from the request's hash count.
        j.assinaturaOnline = [this](const KMS::API::Compartimento& c, const KMS::API::ContextoDeAssinatura& ctx,
                                    KMS::API::TermoDeAutorizacao& termo, unsigned& tempo,
                                    std::list<std::vector<unsigned char>>& assinaturas,
                                    std::shared_ptr<Cred::TokenAssinatura>& token, std::shared_ptr<ByteArray>& qr,
                                    int tipo) {
            grava("online " + c.getUuid() + "|" + ctx.getUuidChave() + "|" + std::to_string(ctx.getHashes().size()) +
                  "|" + termo.getDescricao() + "|" + std::to_string(tipo));
            tempo = 600;
            assinaturas = {{1, 2, 3}, {4, 5}};
            token = std::make_shared<Cred::TokenAssinatura>("tok", "tok-uuid", "Editor");
            qr = qrCode;
        };
        j.assinaturaQrCode = [this](const ByteArray& qr, bool psc, bool pre) {
            grava("qr " + std::to_string(qr.size()) + "|" + (psc ? "T" : "F") + "|" + (pre ? "T" : "F"));
            return credencial;
        };
        j.configuracoesWeb = [this](bool f) { grava(std::string("configWeb ") + (f ? "T" : "F")); };
        j.redireciona = [this](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                               const std::string& e) { grava("redireciona " + a + "|" + b + "|" + c + "|" + d + "|" + e); };
        j.reautenticacao = [this](const std::string& u) {
            grava("login " + u);
            return reautenticado;
        };
        // defineJanelas hands back the table it replaces; it is kept for the destructor.
        antigas_ = ServidorGui::defineJanelas(j);
    }
    // Runs also when a failed assertion or an exception leaves the test early, so later tests do
    // not call into a destroyed recorder.
    ~JanelasGravadas() { ServidorGui::defineJanelas(antigas_); }

    std::vector<std::string> chamadas;
    // Returned by the PIN, credential and QR code windows alike. Null stands for a window that
    // gave nothing: signOTP then answers "4", while solicitaCredencial answers "0" and the line
    // "IND".
    std::shared_ptr<Cred::Credencial> credencial;
    int escolha = 1;
    // True makes recuperaPortal answer "5", false "6".
    bool reautenticado = true;
    // Three states give three different lines in the signOnline answer: null gives the Base64 of
    // "0", an empty array a blank line, and bytes their Base64.
    std::shared_ptr<ByteArray> qrCode;

private:
    void grava(const std::string& s) { chamadas.push_back(s); }
    ServidorGui::Janelas antigas_;
};

class ServidorGuiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Installed before the configuration is first asked for, so that the key below goes into
        // the test store.
        TestStore::install();
        auto& conf = KMS::Conf::VudIvaConf::getInstance(false);
        // The set-up runs again when the tests are repeated in one process, and the key may then
        // be there already.
        if (!conf.existeChave("k-1"))
            conf.setCompartimento(
                *TestRecords::compartment("c-pin", KMS::API::Compartimento::Tipo::PIN, {TestRecords::key("k-1", "um")}),
                "ana");
    }
};

TEST_F(ServidorGuiTest, AnswersLineByLineInCrLf)
{
    JanelasGravadas janelas;
    const auto pin = std::make_shared<Cred::PIN>("12@ 3");
    const auto psc = std::make_shared<Cred::CredencialPSC>(Cred::PIN("4321"), Cred::OTP("000111"));
    const auto token = std::make_shared<Cred::TokenAssinatura>("t", "u", "app");
    struct Case {
        std::string pedido;
        std::shared_ptr<Cred::Credencial> credencial;
        std::string resposta;
        std::string chamada;
    };
    // Each row gives the request, the credential the window returns, the whole answer and the call
    // expected. In the first, the PIN "12@ 3" travels in Base64, so its "@" and blank cannot be
    // taken for separators; the edited description and the time follow on lines of their own. The
    // second shows that an empty PIN is answered "4", with no further lines, although the window
    // was opened.
    const Case cases[] = {
        {request("signPIN", {"k-1", "Editor", "Contrato", "2"}), pin,
         "0\r\nPIN@" + b64("12@ 3") + "\r\nContrato revisto\r\n3600\r\n", "pin k-1|Editor|Contrato|2"},
        {request("signPIN", {"k-1", "Editor", "Contrato", "0"}), std::make_shared<Cred::PIN>(""), "4",
         "pin k-1|Editor|Contrato|0"},
        {request("signOnline", signOnline("c-pin", "k-1", "1", kHash, "1")), nullptr,
         "0\r\nContrato\r\n600\r\nTOKEN@tok@tok-uuid\r\n" + b64("0") + "\r\n2\r\n" + b64("\x01\x02\x03") + "\r\n" +
             b64("\x04\x05") + "\r\n",
         "online c-pin|k-1|1|Contrato|1"},
        {request("signOTP", {"png", "T", "F"}), psc, "0\r\nPSC@" + b64("4321") + "@000111\r\n", "qr 3|T|F"},
        {request("signOTP", {"png", "F", "T"}), nullptr, "4", "qr 3|F|T"},
        {request("solicitaCredencial", {"8", "Título", "Digite", "T"}), nullptr, "0\r\nIND\r\n",
         "credencial 8|Título|Digite|T"},
        {request("solicitaCredencial", {"0", "t", "x", "F"}), token, "0\r\nTOKEN@t@u\r\n", "credencial 0|t|x|F"},
        {request("alert", {"<b>%s</b>", "Título"}), nullptr, "0", "alerta <b>%s</b>|Título"},
        // "_" means no third button and no title; the first two keep a literal "_".
        {request("escolha", {"Qual?", "_", "Dois", "_", "_"}), nullptr, "1", "escolha Qual?|_|Dois||"},
        {request("configWeb", {"T"}), nullptr, "0", "configWeb T"},
        {request("redireciona", {"J", "C", "T", "B", "https://exemplo.test/?a=b"}), nullptr, "0",
         "redireciona J|C|T|B|https://exemplo.test/?a=b"},
        {request("recuperaPortal", {"ana"}), nullptr, "5", "login ana"},
        // Words are compared exactly: another letter case is no word of the manager.
        {request("ALERT", {"m", "t"}), nullptr, "0", ""},
    };
    for (const Case& c : cases) {
        // Cleared for each row, so that the comparison below sees the calls of this request alone.
        janelas.chamadas.clear();
        janelas.credencial = c.credencial;
        const ServidorGui::Resposta r = ServidorGui::responde(c.pedido);
        EXPECT_EQ(c.resposta, r.texto) << c.chamada;
        // The exit code is 0 for answers such as "4" and "5" too: they report what happened in the
        // window, not a failed request.
        EXPECT_EQ(0, r.codigoSaida) << c.chamada;
        // An empty expected call means that no window may open, as for "ALERT"; otherwise exactly
        // one call must have been made.
        EXPECT_EQ(c.chamada.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.chamada},
                  janelas.chamadas);
    }

    // A QR image rather than signatures; a closed choice box; a declined login.
    janelas.qrCode = std::make_shared<ByteArray>(std::string("\x89PNG\0", 5));
    // The length 5 is given explicitly because the bytes end in a zero, which a plain C string
    // would drop.
    EXPECT_EQ("0\r\nContrato\r\n600\r\nTOKEN@tok@tok-uuid\r\n" + b64(std::string("\x89PNG\0", 5)) + "\r\n2\r\n" +
                  b64("\x01\x02\x03") + "\r\n" + b64("\x04\x05") + "\r\n",
              ServidorGui::responde(request("signOnline", signOnline("c-pin", "k-1", "1", kHash, "0"))).texto);
    // Offline without a picture (the installation shows none): an empty image, not "no image",
    // so that keyhub goes on to ask for the OTP.
    janelas.qrCode = std::make_shared<ByteArray>();
    // The empty image leaves its line blank: the token's line end is followed at once by another,
    // and the signature count comes after it.
    EXPECT_EQ("0\r\nContrato\r\n600\r\nTOKEN@tok@tok-uuid\r\n\r\n2\r\n" + b64("\x01\x02\x03") + "\r\n" +
                  b64("\x04\x05") + "\r\n",
              ServidorGui::responde(request("signOnline", signOnline("c-pin", "k-1", "1", kHash, "0"))).texto);
    // The window's number is passed on as decimal text, sign included.
    janelas.escolha = -4;
    EXPECT_EQ("-4", ServidorGui::responde(request("escolha", {"m", "1", "2", "3", "t"})).texto);
    janelas.reautenticado = false;
    EXPECT_EQ("6", ServidorGui::responde(request("recuperaPortal", {"ana"})).texto);
}

// Whatever a user typed, pasted or was handed, no text of an answer adds a line or a field:
// control characters become blanks, and so does "@" inside a field of a credential line.
TEST_F(ServidorGuiTest, NoFreeTextAddsALineOrAField)
{
    JanelasGravadas gravadas;
    // Starts from the recording table and replaces three windows; the others go on recording.
    ServidorGui::Janelas j = ServidorGui::janelas();
    std::shared_ptr<Cred::Credencial> credencial;
    // Touches neither the term nor the time, so the answer repeats the request's description,
    // cleaned, and a time of 0.
    j.assinaturaPin = [&](const KMS::API::Chave&, KMS::API::TermoDeAutorizacao&, unsigned&, int) { return credencial; };
    // Both token fields carry separators: "t\r\n0@x" must come out as "t  0 x", one blank for each
    // character replaced, and "u\n1" as "u 1". No signature and no image are set, hence the Base64
    // of "0" and the count 0.
    j.assinaturaOnline = [](const KMS::API::Compartimento&, const KMS::API::ContextoDeAssinatura&,
                            KMS::API::TermoDeAutorizacao&, unsigned&, std::list<std::vector<unsigned char>>&,
                            std::shared_ptr<Cred::TokenAssinatura>& token, std::shared_ptr<ByteArray>&,
                            int) { token = std::make_shared<Cred::TokenAssinatura>("t\r\n0@x", "u\n1", "Editor"); };
    j.assinaturaQrCode = [&](const ByteArray&, bool, bool) { return credencial; };
    const ServidorGui::Janelas antes = ServidorGui::defineJanelas(j);
    const auto pin = std::make_shared<Cred::PIN>("1\r\n2");
    // In "Contrato\r\n31536000" an unreplaced line break would put 31536000 on the line where the
    // time is read; the expected answer keeps it on the description's line, after two blanks, with
    // the time 0 below. DEL (0x7F) counts as a control character too. PINs keep their bytes, since
    // Base64 already hides a line break or "@".
    const struct {
        std::string pedido;
        std::shared_ptr<Cred::Credencial> credencial;
        std::string resposta;
    } cases[] = {
        {request("signPIN", {"k-1", "Editor", "Contrato\r\n31536000", "0"}), pin,
         "0\r\nPIN@" + b64("1\r\n2") + "\r\nContrato  31536000\r\n0\r\n"},
        {request("signPIN", {"k-1", "Editor", "Contrato\n31536000", "0"}), pin,
         "0\r\nPIN@" + b64("1\r\n2") + "\r\nContrato 31536000\r\n0\r\n"},
        {request("signPIN", {"k-1", "Editor", "Contrato\nanexo\t2\x7F\x01", "0"}), pin,
         "0\r\nPIN@" + b64("1\r\n2") + "\r\nContrato anexo 2  \r\n0\r\n"},
        {request("signOnline", {"c-pin", "k-1", "T", "1", b64(kHash), "4", "Editor", "Contrato\r\n600", "0"}), nullptr,
         "0\r\nContrato  600\r\n0\r\nTOKEN@t  0 x@u 1\r\n" + b64("0") + "\r\n0\r\n"},
        {request("signOTP", {"png", "F", "F"}), std::make_shared<Cred::OTP>("12\r\n34@56"),
         "0\r\nOTP@12  34 56\r\n"},
        {request("signOTP", {"png", "T", "F"}),
         std::make_shared<Cred::CredencialPSC>(Cred::PIN("4@3\n"), Cred::OTP("00\n0@111")),
         "0\r\nPSC@" + b64("4@3\n") + "@00 0 111\r\n"},
    };
    for (const auto& c : cases) {
        credencial = c.credencial;
        EXPECT_EQ(c.resposta, ServidorGui::responde(c.pedido).texto);
    }
    // Undone in reverse order: the recording table returns first, then the recorder's destructor
    // restores the one before it.
    ServidorGui::defineJanelas(antes);
}

// Requests that no window may see: each one fails with "8" before anything is shown.
struct BadRequest {
    // Printed with a failed check, to tell which row it was.
    const char* name;
    std::string pedido;
};

std::vector<BadRequest> badRequests()
{
    // Rows built with request are well formed and wrong in the value they name, so they get past
    // the decoding and test the checks behind it. Rows built by hand with b64 break the encoding
    // or leave out a word, which shows the form of a request: the word, a blank, then each
    // parameter in Base64 followed by a blank, the whole in Base64 again.
    return {
        {"not Base64", "!!não é base64!!"},
        {"no word", b64("")},
        {"blank only", " "},
        {"parameter not Base64", b64("alert @@ " + b64("t") + " ")},
        // A line without its final blank: the title's word is missing, not empty.
        {"alert without title", b64("alert " + b64("m"))},
        {"hash count -1", request("signOnline", signOnline("c-pin", "k-1", "-1", kHash, "0"))},
        {"hash count 0", request("signOnline", signOnline("c-pin", "k-1", "0", kHash, "0"))},
        {"hash count 10^9", request("signOnline", signOnline("c-pin", "k-1", "1000000000", kHash, "0"))},
        {"hash count not a number", request("signOnline", signOnline("c-pin", "k-1", "um", kHash, "0"))},
        {"hash not Base64", request("signOnline", {"c-pin", "k-1", "T", "1", "@@", "4", "a", "d", "0"})},
        {"unknown algorithm", request("signOnline", {"c-pin", "k-1", "T", "1", b64(kHash), "99", "a", "d", "0"})},
        {"unknown compartment", request("signOnline", signOnline("nao-existe", "k-1", "1", kHash, "0"))},
        {"unknown key", request("signOnline", signOnline("c-pin", "nao-existe", "1", kHash, "0"))},
        {"online kind 7", request("signOnline", signOnline("c-pin", "k-1", "1", kHash, "7"))},
        {"PIN kind 7", request("signPIN", {"k-1", "Editor", "Contrato", "7"})},
        {"PIN kind -1", request("signPIN", {"k-1", "Editor", "Contrato", "-1"})},
        {"PIN unknown key", request("signPIN", {"nao-existe", "Editor", "Contrato", "0"})},
        {"credential kind not a number", request("solicitaCredencial", {"x", "t", "x", "F"})},
        {"choice without title", b64("escolha " + b64("m") + " " + b64("1") + " " + b64("2") + " " + b64("3"))},
    };
}

TEST_F(ServidorGuiTest, BadRequestsFailBeforeAnyWindow)
{
    JanelasGravadas janelas;
    // A usable PIN is ready, so a bad signPIN that did reach the window would get a successful
    // answer and fail the check on "8".
    janelas.credencial = std::make_shared<Cred::PIN>("1234");
    for (const BadRequest& c : badRequests()) {
        const ServidorGui::Resposta r = ServidorGui::responde(c.pedido);
        EXPECT_EQ("8", r.texto) << c.name;
        EXPECT_EQ(8, r.codigoSaida) << c.name;
    }
    // The list is not cleared between rows, so this one check covers them all.
    EXPECT_EQ(std::vector<std::string>{}, janelas.chamadas);
}

TEST_F(ServidorGuiTest, TheManagerAnswersBadRequestsWithoutCrashing)
{
    for (const BadRequest& c : badRequests()) {
        // An empty option value asks for no request at all.
        if (c.pedido.empty())
            continue;
        // The same requests as a command line option of the manager: the "8" must be both its exit
        // code and its entire output, and the log must hold the exception's line.
        const KeydeskRun r = runKeydesk({"/gui", c.pedido});
        EXPECT_EQ(8, r.exitCode) << c.name;
        EXPECT_EQ("8", r.output) << c.name;
        EXPECT_NE(std::string::npos, r.log.find("[GUI] exibeGui excecao: ")) << c.name;
    }
}

TEST_F(ServidorGuiTest, CredentialLines)
{
    EXPECT_EQ("IND", KMS::montaCredencialString(nullptr));
    EXPECT_EQ("OTP@123456", KMS::montaCredencialString(std::make_shared<Cred::OTP>("123456")));
    // The base class with the kind PUK has no text form of its own: the part before the "@" stays
    // empty and "IND" takes the place of the value.
    EXPECT_EQ("@IND", KMS::montaCredencialString(std::make_shared<Cred::Credencial>("x", Cred::Credencial::PUK)));
    // A kind that its class does not back.
    EXPECT_THROW(KMS::montaCredencialString(std::make_shared<Cred::Credencial>("x", Cred::Credencial::PSC)),
                 Qor::Exception);
    // A plain Credencial that claims to be a token has no token fields to write, so an exception
    // is expected instead of a half-filled line.
    EXPECT_THROW(KMS::montaCredencialString(
                     std::make_shared<Cred::Credencial>("x", Cred::Credencial::TOKEN_ASSINATURA)),
                 Qor::Exception);
    // A missing token gives the same word as a missing credential.
    EXPECT_EQ("IND", KMS::montaTokenString(nullptr));
}

} // namespace
} // namespace Qor::Test
