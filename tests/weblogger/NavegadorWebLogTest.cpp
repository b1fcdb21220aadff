// Both halves of the web-origin restriction in a real browser: headless Firefox ESR, offline,
// on loopback. A small unsigned extension, sideloaded into a test profile, sends the page's
// address to the web-log host by native messaging, then asks a second host of the test's own
// (verificador-web, a child of the browser as a signing host would be) to run keyhub's check
// for a compartment whose keys may sign only for 127.0.0.1. The extension reports every answer
// to a listener of the test; for the allowed page it then opens it, and the browser
// authenticates to it with the compartment's remote key through tokenmod.

#include "FirefoxDeTeste.h"
#include "GuiStandIn.h"
#include "KmsSim.h"
#include "KmsSimLogin.h"
#include "Poll.h"
#include "TestEnvironment.h"
#include "TestStore.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

using namespace Qor::Test;
using namespace std::chrono_literals;

namespace {

const char* const semente = R"({
  "accounts": [{"username": "bruno", "accessToken": "tok-bruno", "refreshToken": "refresh-bruno",
    "compartments": [
      {"uuid": "c-web", "identificador": "web", "tipo": "PIN", "pin": "2468",
       "titular": {"nome": "Bruno", "cpfCnpj": "00000000191"},
       "permissoes": [{"allowed": true, "type": "domain", "value": "127.0.0.1"}],
       "keys": [{"uuid": "k-web", "identificador": "navegador",
                 "subject": {"C": "BR", "O": "Empresa", "CN": "Bruno Navegador"}}]}]}]})";

const char* const ID_EXTENSAO = "weblog-teste@keyhub.test";

// The test's listener on loopback: every body the extension posts, in order of arrival.
class Ouvinte {
public:
    Ouvinte()
        : servidor_(new Fabrica(*this), Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0)),
                    new Poco::Net::HTTPServerParams)
    {
        servidor_.start();
    }
    ~Ouvinte() { servidor_.stopAll(true); }

    int porta() const { return servidor_.port(); }
    std::vector<Poco::JSON::Object::Ptr> relatos()
    {
        std::lock_guard<std::mutex> trava(mutex_);
        return relatos_;
    }

private:
    class Relato : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Relato(Ouvinte& o) : ouvinte_(o) {}
        void handleRequest(Poco::Net::HTTPServerRequest& pedido, Poco::Net::HTTPServerResponse& resposta) override
        {
            std::string corpo;
            Poco::StreamCopier::copyToString(pedido.stream(), corpo);
            try {
                auto objeto = Poco::JSON::Parser().parse(corpo).extract<Poco::JSON::Object::Ptr>();
                std::lock_guard<std::mutex> trava(ouvinte_.mutex_);
                ouvinte_.relatos_.push_back(objeto);
            } catch (const std::exception&) {
            }
            resposta.set("Access-Control-Allow-Origin", "*");
            resposta.setContentLength(0);
            resposta.send();
        }

    private:
        Ouvinte& ouvinte_;
    };
    class Fabrica : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        explicit Fabrica(Ouvinte& o) : ouvinte_(o) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
        {
            return new Relato(ouvinte_);
        }

    private:
        Ouvinte& ouvinte_;
    };

    std::mutex mutex_;
    std::vector<Poco::JSON::Object::Ptr> relatos_;
    Poco::Net::HTTPServer servidor_;
};

// The extension: for each page, the page's record through the web-log host, then the check.
// The allowed page is then opened.
void escreveExtensao(const std::string& pasta, int portaOuvinte, const std::string& permitida,
                     const std::string& outroDominio)
{
    std::filesystem::create_directories(pasta);
    writeFile(pasta + "/manifest.json",
              std::string(R"j({"manifest_version": 2, "name": "Registro de página (teste)", "version": "1.0",
  "browser_specific_settings": {"gecko": {"id": ")j") + ID_EXTENSAO + R"j("}},
  "permissions": ["nativeMessaging", "tabs", "http://127.0.0.1/*"],
  "background": {"scripts": ["background.js"]}})j");
    writeFile(pasta + "/background.js",
              "const ouvinte = 'http://127.0.0.1:" + std::to_string(portaOuvinte) + "/';\n"
              "const paginas = [{url: '" + permitida + "', abre: true}, {url: '" + outroDominio + "', abre: false}];\n"
              R"js(
async function relata(o) {
  await fetch(ouvinte, {method: 'POST', body: JSON.stringify(o)});
}
async function registraEVerifica(pagina) {
  const pedido = {url: pagina.url, titulo: 'Página\r\n\u001a'};
  const relato = {pagina: pagina.url};
  try {
    const resposta = await browser.runtime.sendNativeMessage('keyhub_weblogger', pedido);
    relato.eco = JSON.stringify(resposta) === JSON.stringify(pedido);
  } catch (e) {
    relato.erroRegistro = String(e);
  }
  try {
    relato.verificacao = await browser.runtime.sendNativeMessage('keyhub_verificador', {compartimento: 'c-web'});
  } catch (e) {
    relato.verificacao = {resultado: 'sem-resposta', erro: String(e)};
  }
  await relata(relato);
  return relato.verificacao;
}
(async () => {
  try {
    for (const pagina of paginas) {
      const verificacao = await registraEVerifica(pagina);
      if (pagina.abre && verificacao.resultado === 'aceito')
        await browser.tabs.create({url: pagina.url});
    }
    await relata({fim: true});
  } catch (e) {
    await relata({fim: true, falha: String(e)});
  }
})();
)js");
}

// A native-messaging manifest where Firefox on Linux reads the user's: ~/.mozilla.
void escreveManifesto(const std::string& nome, const std::string& programa)
{
    Poco::JSON::Object manifesto;
    manifesto.set("name", nome);
    manifesto.set("description", "teste");
    manifesto.set("path", programa);
    manifesto.set("type", "stdio");
    Poco::JSON::Array::Ptr extensoes = new Poco::JSON::Array;
    extensoes->add(std::string(ID_EXTENSAO));
    manifesto.set("allowed_extensions", extensoes);
    const std::string pasta = TestEnvironment::current().home() + "/.mozilla/native-messaging-hosts";
    std::filesystem::create_directories(pasta);
    std::ostringstream texto;
    manifesto.stringify(texto);
    writeFile(pasta + "/" + nome + ".json", texto.str());
}

std::string texto(const Poco::JSON::Object::Ptr& o)
{
    std::ostringstream t;
    o->stringify(t);
    return t.str();
}

// The last report of the page.
Poco::JSON::Object::Ptr ultimoRelato(const std::vector<Poco::JSON::Object::Ptr>& relatos, const std::string& pagina)
{
    Poco::JSON::Object::Ptr achado;
    for (const auto& r : relatos)
        if (r->has("pagina") && r->getValue<std::string>("pagina") == pagina)
            achado = r;
    return achado;
}

std::string tudo(const std::vector<Poco::JSON::Object::Ptr>& relatos)
{
    std::string t;
    for (const auto& r : relatos)
        t += texto(r) + "\n";
    return t;
}

} // namespace

TEST(NavegadorWebLogTest, FirefoxRecordsThePageAndKeyhubsCheckAgreesWithIt)
{
    TestStore::install();
    KmsSim sim(semente);
    KmsSimLogin login(sim, "bruno", "tok-bruno", "refresh-bruno");
    login.preAutoriza("c-web", "2468");
    // The check's refusals show a dialog: the installation's dialog program answers them.
    GuiStandIn gui(TestStore::installFolder());

    const std::string dir = TestEnvironment::current().tmp() + "/navegador-weblog";
    ServidorTls servidorTls(dir, readFile(sim.issuingCaFile()) + readFile(sim.caFile()));
    int porta = 0;
    const std::string logServidor = dir + "/servidor.log";
    auto servidor = servidorTls.inicia("-tls1_2", porta, logServidor);
    ASSERT_NE(porta, 0) << readFile(logServidor);
    const std::string permitida = "https://127.0.0.1:" + std::to_string(porta) + "/";
    const std::string outroDominio = "https://localhost:" + std::to_string(porta) + "/";

    Ouvinte ouvinte;
    const std::string perfil = servidorTls.perfil("perfil", TOKENMOD_PATH,
                                                  "user_pref(\"xpinstall.signatures.required\", false);\n"
                                                  "user_pref(\"extensions.autoDisableScopes\", 0);\n"
                                                  "user_pref(\"extensions.enabledScopes\", 15);\n");
    // Sideloaded unpacked: a file named by the extension's id that holds its folder.
    escreveExtensao(dir + "/extensao", ouvinte.porta(), permitida, outroDominio);
    std::filesystem::create_directories(perfil + "/extensions");
    writeFile(perfil + "/extensions/" + ID_EXTENSAO, dir + "/extensao");
    escreveManifesto("keyhub_weblogger", WEBLOGGER_BIN);
    escreveManifesto("keyhub_verificador", VERIFICADOR_WEB_BIN);
    const int assinaturasAntes = KmsSimLogin::assinaturasNoServico(sim);

    auto navegador = firefox(perfil, {"about:blank"}, dir + "/firefox.log");
    // The browser's whole walk (start, extension, both pages, their hosts): minutes on a starved
    // machine, so the bound only stops a browser that hangs.
    const bool terminou = pollUntil(
        [&] {
            for (const auto& r : ouvinte.relatos())
                if (r->has("fim"))
                    return true;
            return navegador->terminou();
        },
        420s);
    // The allowed page authenticated with the compartment's key: the server verified the
    // remote key's certificate and kms-sim made the signature.
    const std::string cliente = esperaNoArquivo(logServidor, std::regex("depth=0 [^\n]*CN = Bruno Navegador"), 60s);
    const int codigo = navegador->termina(30s);
    const std::vector<Poco::JSON::Object::Ptr> relatos = ouvinte.relatos();
    const std::string diagnostico = tudo(relatos) + readFile(dir + "/firefox.log");

    ASSERT_TRUE(terminou) << diagnostico;
    for (const auto& r : relatos)
        EXPECT_FALSE(r->has("falha")) << texto(r);
    const std::string pidFirefox = std::to_string(navegador->pid());
    const auto aceita = ultimoRelato(relatos, permitida);
    const auto recusada = ultimoRelato(relatos, outroDominio);
    ASSERT_TRUE(aceita && recusada) << diagnostico;
    // The host's reply reached the extension byte for byte, both times.
    EXPECT_TRUE(aceita->optValue("eco", false)) << texto(aceita);
    EXPECT_TRUE(recusada->optValue("eco", false)) << texto(recusada);
    // Both ends named the same browser process: Firefox's main process.
    const auto verificacaoAceita = aceita->getObject("verificacao");
    const auto verificacaoRecusada = recusada->getObject("verificacao");
    EXPECT_EQ(verificacaoAceita->optValue<std::string>("navegador", ""), pidFirefox);
    EXPECT_EQ(verificacaoAceita->optValue<std::string>("resultado", ""), "aceito") << texto(aceita);
    EXPECT_EQ(verificacaoRecusada->optValue<std::string>("resultado", ""), "dominio") << texto(recusada);
    // The whole check, as a signature that comes right after the record runs it, takes the
    // same decision on each domain.
    EXPECT_EQ(verificacaoAceita->optValue<std::string>("completo", ""), "aceito") << texto(aceita);
    EXPECT_EQ(verificacaoRecusada->optValue<std::string>("completo", ""), "dominio") << texto(recusada);

    bool linhaPermitida = false;
    bool linhaOutroDominio = false;
    for (const auto& l : queryDb(TestStore::dbFile(), "SELECT window, pid, url FROM weblog")) {
        EXPECT_EQ(l.at(0), "00000000");
        EXPECT_EQ(l.at(1), pidFirefox);
        linhaPermitida = linhaPermitida || l.at(2) == permitida;
        linhaOutroDominio = linhaOutroDominio || l.at(2) == outroDominio;
    }
    EXPECT_TRUE(linhaPermitida && linhaOutroDominio);

    EXPECT_NE(cliente, "") << readFile(logServidor);
    EXPECT_GT(KmsSimLogin::assinaturasNoServico(sim), assinaturasAntes);
    EXPECT_TRUE(codigo == 0 || codigo == 256 + SIGTERM) << codigo;
    EXPECT_TRUE(semRelatorioDeQueda(perfil));
}
