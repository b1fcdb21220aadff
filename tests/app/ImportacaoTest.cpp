#include "AppFixture.h"
#include "ChildProcess.h"
#include "ForwardingFileOperations.h"
#include "Poll.h"
#include "TestPkcs12.h"
#include "KmsSim.h"
#include "KmsSimStore.h"
#include "TestEnvironment.h"
#include "TestPki.h"
#include "GuiStandIn.h"
#include "SigningFixture.h"

#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/App/ImportacaoLote.h>
#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/Platform/PlatformError.h>

#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <libfccp/csv.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <deque>
#include <memory>
#include <optional>
#include <tuple>
#include <set>

namespace Qor::Test {
namespace {

using KMS::App::OperacoesWebServiceApp;
using KMS::Conf::VudIvaConf;

const char* const SEED = R"({
  "settings": {"accessTokenSeconds": 600},
  "accounts": [{"username": "carla", "password": "c", "refreshToken": "refresh-carla", "accessToken": "tok-carla",
    "compartments": [
      {"uuid": "cp", "identificador": "lote", "tipo": "PIN", "pin": "1234", "pinAttempts": 99,
       "titular": {"nome": "Carla", "cpfCnpj": "00000000191"},
       "keys": [{"uuid": "kc1", "identificador": "id-kc1"}]},
      {"uuid": "co", "identificador": "celular", "tipo": "OTP", "otp": "123456",
       "titular": {"nome": "Carla", "cpfCnpj": "00000000191"}, "keys": []},
      {"uuid": "cx", "identificador": "some", "tipo": "PIN", "pin": "1234", "pinAttempts": 99,
       "titular": {"nome": "Carla", "cpfCnpj": "00000000191"}, "keys": []},
      {"uuid": "cy", "identificador": "revogado", "tipo": "PIN", "pin": "1234", "pinAttempts": 99,
       "titular": {"nome": "Carla", "cpfCnpj": "00000000191"}, "keys": []},
      {"uuid": "cz", "identificador": "trocado", "tipo": "PIN", "pin": "1234", "pinAttempts": 99,
       "titular": {"nome": "Carla", "cpfCnpj": "00000000191"}, "keys": []}
    ]}]
})";

class ImportacaoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sim = new KmsSim(SEED);
        store = new KmsSimStore(*sim, "carla", "refresh-carla",
                                {{"cp", KMS::API::Compartimento::Tipo::PIN, {"kc1"}},
                                 {"co", KMS::API::Compartimento::Tipo::OTP, {}},
                                {"cx", KMS::API::Compartimento::Tipo::PIN, {}},
                                {"cy", KMS::API::Compartimento::Tipo::PIN, {}},
                                {"cz", KMS::API::Compartimento::Tipo::PIN, {}}});
        KMS::OperacoesWebService::invalidarTokenCache("carla");
    }
    static void TearDownTestSuite()
    {
        delete store;
        delete sim;
    }
    void SetUp() override
    {
        dir = TestEnvironment::current().tmp() + "/lote-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        Poco::File(dir + "/sub").createDirectories();
        Poco::File(dir + "/com,virgula").createDirectories();
    }

    // The identifiers of the compartment's keys on the service.
    std::set<std::string> identificadoresNoServico(const std::string& compartimento)
    {
        auto r = sim->request("GET", "/kms/rest/v1/compartimentos/" + compartimento + "/chaves", {},
                              {{"authorization", "Bearer tok-carla"}});
        std::set<std::string> ids;
        auto lista = Poco::JSON::Parser().parse(r.body).extract<Poco::JSON::Array::Ptr>();
        for (std::size_t i = 0; i < lista->size(); ++i)
            ids.insert(lista->getObject(static_cast<unsigned>(i))->getValue<std::string>("identificador"));
        return ids;
    }

    // The PIN prompt answers the given PINs in turn, then cancels.
    KMS::App::Exibidores pins(std::deque<std::string> respostas)
    {
        auto fila = std::make_shared<std::deque<std::string>>(std::move(respostas));
        KMS::App::Exibidores e;
        e.alerta = [this](const std::string& m, const std::string& t, void*) { caixas.push_back(t + " | " + m); };
        e.credencial = [fila, this](auto, const std::string& titulo, const std::string&, void*, bool)
            -> std::shared_ptr<KMS::API::Credenciais::Credencial> {
            pedidos.push_back(titulo);
            if (fila->empty())
                return nullptr;
            auto pin = std::make_shared<KMS::API::Credenciais::PIN>(fila->front());
            fila->pop_front();
            return pin;
        };
        return e;
    }

    static inline KmsSim* sim = nullptr;
    static inline KmsSimStore* store = nullptr;
    std::string dir;
    std::vector<std::string> caixas, pedidos;
};

TEST_F(ImportacaoTest, BatchImportsGoodRowsMarksBadOnesAndTheFileRoundTrips)
{
    escreveP12(dir + "/sub/a.p12", "pw,com virgula", "A");
    escreveP12(dir + "/b.p12", "certa", "B");
    escreveP12(dir + "/com,virgula/c.p12", "p\"q", "C");
    const std::string csv = dir + "/lote.csv";
    writeFile(csv, "\xEF\xBB\xBF"
                   "lote-a, sub/a.p12 ,\"pw,com virgula\",\n"
                   "lote-b,/nao/existe.p12,x,\r\n"
                   "lote-c,b.p12,errada,qualquer\n"
                   "id-kc1,b.p12,certa,\n"
                   "lote-feito,b.p12,certa,IMPORTADO_COM_SUCESSO\n"
                   "lote-d,\"com,virgula/c.p12\",\"p\"\"q\",");
    auto antigos = KMS::App::defineExibidores(pins({"1234", "1234"}));
    auto compartimento = store->compartment("cp");
    EXPECT_TRUE(OperacoesWebServiceApp::importaLoteChaves(*compartimento, Poco::Path(csv), nullptr));

    const std::set<std::string> noServico = identificadoresNoServico("cp");
    EXPECT_TRUE(noServico.count("lote-a") && noServico.count("lote-d"));
    EXPECT_FALSE(noServico.count("lote-b") || noServico.count("lote-c") || noServico.count("lote-feito"));

    const std::string reescrito = readFile(csv);
    EXPECT_EQ("lote-a,sub/a.p12,\"pw,com virgula\",IMPORTADO_COM_SUCESSO\r\n"
              "lote-b,/nao/existe.p12,x,Arquivo não encontrado\r\n"
              "lote-c,b.p12,errada,Provavelmente senha p12 incorreta\r\n"
              "id-kc1,b.p12,certa,IMPORTADO_COM_SUCESSO\r\n"
              "lote-feito,b.p12,certa,IMPORTADO_COM_SUCESSO\r\n"
              "lote-d,\"com,virgula/c.p12\",\"p\"\"q\",IMPORTADO_COM_SUCESSO",
              reescrito);
    ASSERT_FALSE(caixas.empty());
    EXPECT_NE(std::string::npos, caixas.back().find("2 certificado(s) importado(s) com sucesso.\n"
                                                    "2 erro(s) ao tentar importar o certificado.\n"
                                                    "2 ignorado(s)"));

    // A second batch over the rewritten file reads it, retries only the failed rows and
    // writes the same file again.
    caixas.clear();
    EXPECT_FALSE(OperacoesWebServiceApp::importaLoteChaves(*compartimento, Poco::Path(csv), nullptr));
    EXPECT_EQ(reescrito, readFile(csv));
    EXPECT_EQ(2u, pedidos.size());
    KMS::App::defineExibidores(antigos);
}

// Every value the writer may be given reads back as it was: outer blanks and tabs, quotes and
// commas, a byte-order mark that begins it (the reader drops the one that begins the file); a
// line break inside a value, as a blank.
TEST_F(ImportacaoTest, RowsWrittenReadBackAsTheyWere)
{
    const std::string bom = "\xEF\xBB\xBF";
    std::vector<std::vector<std::string>> tabela = {
        {bom + "primeiro", bom, bom + " s", "\"" + bom},
        {"simples", "sub/a.p12", "senha", ""},
        {bom, "a" + bom, bom + bom, " " + bom},
        {" antes", "depois ", "\tambos\t", "ERROR: a, b"},
        {"ab\"c", "\"entre\"", "\"", "x\"\"y"},
        {"a,b", " , ", "meio", "IMPORTADO_COM_SUCESSO"},
        {"", "~/c.p12", "ç \" ç", " "},
    };
    std::vector<std::vector<std::string>> esperadas = tabela;
    // The reader takes one line per row: each line break reads back as one blank.
    tabela.push_back({"duas\nlinhas", "a\r\nb.p12", "meio\rCR", "ERROR: x,\r\n"});
    esperadas.push_back({"duas linhas", "a b.p12", "meio\rCR", "ERROR: x, "});
    // A lone CR is part of the value, at its end too, where the reader drops the CR of a CR LF
    // line end; the last row has no line end at all.
    tabela.push_back({"cr\r", "\r", "\r\r\n", "a\r\r"});
    esperadas.push_back({"cr\r", "\r", "\r ", "a\r\r"});
    tabela.push_back({"\rfim", "a\rb", "x\r", "fim\r"});
    esperadas.push_back(tabela.back());
    KMS::App::EscritorCsv escritor;
    std::set<std::string> identificadores;
    for (const auto& linha : esperadas)
        identificadores.insert(linha[0]);
    for (const auto& linha : tabela)
        for (const std::string& valor : linha)
            escritor << valor;
    const std::string csv = dir + "/tabela.csv";
    writeFile(csv, escritor.texto());
    std::vector<std::vector<std::string>> lidas;
    // Rows whose identifiers the compartment holds are only read, not checked.
    for (const auto& l : KMS::App::leLoteCsv(csv, identificadores))
        lidas.push_back({l.identificador, l.caminho, l.senha, l.statusLido});
    EXPECT_EQ(esperadas, lidas) << escritor.texto();

    // Files as an editor saves them, the file's own mark first, a last line with or without its
    // break: what the reader takes from them is what their rewrite gives back.
    const struct {
        std::string arquivo;
        std::vector<KMS::App::LinhaCsv> linhas;
    } arquivos[] = {
        {bom + bom + "id,a.p12,s,", {{bom + "id", "a.p12", "s", ""}}},
        {bom + bom + ",a.p12,s,", {{bom, "a.p12", "s", ""}}},
        {bom + "\"" + bom + "\",a.p12,s,", {{bom, "a.p12", "s", ""}}},
        {bom + "id,a.p12,s,\r\n" + bom + "dois,b.p12,t,", {{"id", "a.p12", "s", ""}, {bom + "dois", "b.p12", "t", ""}}},
        {"id,a.p12,s,x\r", {{"id", "a.p12", "s", "x"}}},
        {"id,a.p12,s,x\n", {{"id", "a.p12", "s", "x"}}},
        {bom, {}},
        {"", {}},
    };
    for (const auto& a : arquivos) {
        SCOPED_TRACE(a.arquivo);
        writeFile(csv, a.arquivo);
        const std::vector<KMS::App::LinhaCsv> antes = KMS::App::leLinhasCsv(csv);
        EXPECT_EQ(a.linhas, antes);
        KMS::App::EscritorCsv reescrita;
        for (const auto& l : antes)
            for (const std::string& valor : l)
                reescrita << valor;
        writeFile(csv, reescrita.texto());
        EXPECT_EQ(antes, KMS::App::leLinhasCsv(csv)) << reescrita.texto();
    }
}

// A batch file as a user writes it: a password quoted for its outer blanks, a password with a
// bare quote, a path beginning with "~" (a folder beside the file). A service error whose text
// breaks lines marks its row on one line, and the next batch reads the file back as written.
TEST_F(ImportacaoTest, TheRewrittenFileReadsBackAsWritten)
{
    Poco::File(dir + "/~").createDirectories();
    escreveP12(dir + "/a.p12", " s e ", "A");
    escreveP12(dir + "/b.p12", "ab\"c", "B");
    escreveP12(dir + "/~/c.p12", "x", "C");
    const std::string csv = dir + "/lote.csv";
    writeFile(csv, "rt-a,a.p12,\" s e \",\n"
                   "rt-b,b.p12,ab\"c,\n"
                   "rt-c,~/c.p12,x,\n");
    sim->injectFault(R"({"path":"/kms/rest/v1/compartimentos/cp/chaves","method":"POST","action":"status","status":400,)"
                     R"("body":{"codigoErro":"KMS-ERR202","descricao":"dados\r\ninvalidos\nagora"},"count":1})");
    auto antigos = KMS::App::defineExibidores(pins({"1234", "1234"}));
    auto compartimento = store->compartment("cp");
    EXPECT_TRUE(OperacoesWebServiceApp::importaLoteChaves(*compartimento, Poco::Path(csv), nullptr));
    sim->clearFaults();

    const std::string reescrito = readFile(csv);
    EXPECT_EQ(2, std::count(reescrito.begin(), reescrito.end(), '\n')) << reescrito;
    std::vector<std::vector<std::string>> lidas;
    for (const auto& l : KMS::App::leLoteCsv(csv, {}))
        lidas.push_back({l.identificador, l.caminho, l.senha, l.statusLido});
    ASSERT_EQ(3u, lidas.size()) << reescrito;
    EXPECT_EQ((std::vector<std::string>{"rt-a", "a.p12", " s e "}),
              std::vector<std::string>(lidas[0].begin(), lidas[0].begin() + 3));
    EXPECT_EQ(0u, lidas[0][3].rfind("ERROR: ", 0)) << lidas[0][3];
    EXPECT_NE(std::string::npos, lidas[0][3].find("dados invalidos agora")) << lidas[0][3];
    EXPECT_EQ((std::vector<std::string>{"rt-b", "b.p12", "ab\"c", "IMPORTADO_COM_SUCESSO"}), lidas[1]);
    EXPECT_EQ((std::vector<std::string>{"rt-c", "~/c.p12", "x", "IMPORTADO_COM_SUCESSO"}), lidas[2]);

    // The failed row goes again with its password as the user wrote it.
    EXPECT_TRUE(OperacoesWebServiceApp::importaLoteChaves(*compartimento, Poco::Path(csv), nullptr));
    KMS::App::defineExibidores(antigos);
    const std::set<std::string> noServico = identificadoresNoServico("cp");
    for (const char* id : {"rt-a", "rt-b", "rt-c"})
        EXPECT_EQ(1u, noServico.count(id)) << id;
    EXPECT_EQ("rt-a,a.p12,\" s e \",IMPORTADO_COM_SUCESSO\r\n"
              "rt-b,b.p12,\"ab\"\"c\",IMPORTADO_COM_SUCESSO\r\n"
              "rt-c,~/c.p12,x,IMPORTADO_COM_SUCESSO",
              readFile(csv));
}

TEST_F(ImportacaoTest, WrongPinAsksAgainAndCancelLeavesTheFileAlone)
{
    escreveP12(dir + "/a.p12", "s", "A");
    const std::string csv = dir + "/lote.csv";
    const std::string original = "pin-a,a.p12,s,\n";
    writeFile(csv, original);
    auto antigos = KMS::App::defineExibidores(pins({"9999"}));
    auto compartimento = store->compartment("cp");
    EXPECT_FALSE(OperacoesWebServiceApp::importaLoteChaves(*compartimento, Poco::Path(csv), nullptr));
    EXPECT_EQ((std::vector<std::string>{"Atenção! | Pin incorreto!"}), caixas);
    EXPECT_EQ(2u, pedidos.size());
    EXPECT_EQ(original, readFile(csv));
    EXPECT_FALSE(identificadoresNoServico("cp").count("pin-a"));
    KMS::App::defineExibidores(antigos);
}

// A blocked user or PUK is final: the service's own message, no second PIN, the file as it was.
TEST_F(ImportacaoTest, AFinalRefusalEndsTheBatchWithTheServicesMessage)
{
    escreveP12(dir + "/a.p12", "s", "A");
    const std::string csv = dir + "/lote.csv";
    const std::string original = "final-a,a.p12,s,\n";
    writeFile(csv, original);
    const struct {
        int codigo;
        const char* descricao;
    } casos[] = {{110, "Usuário bloqueado"}, {111, "PUK bloqueado"}};
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.codigo);
        caixas.clear();
        pedidos.clear();
        sim->injectFault(R"({"path":"/kms/rest/v1/compartimentos/cp/chaves","method":"POST","action":"status",)"
                         R"("status":401,"body":{"codigoErro":"KMS-ERR)" + std::to_string(caso.codigo)
                         + R"(","descricao":")" + caso.descricao + R"("},"count":5})");
        auto antigos = KMS::App::defineExibidores(pins({"1234", "1234"}));
        EXPECT_FALSE(OperacoesWebServiceApp::importaLoteChaves(*store->compartment("cp"), Poco::Path(csv), nullptr));
        KMS::App::defineExibidores(antigos);
        sim->clearFaults();
        EXPECT_EQ(1u, pedidos.size());
        ASSERT_EQ(1u, caixas.size());
        EXPECT_EQ(std::string("Atenção! | ") + caso.descricao, caixas[0]);
        EXPECT_EQ(original, readFile(csv));
    }
}

TEST_F(ImportacaoTest, BadBatchFilesAreRefusedBeforeThePin)
{
    auto antigos = KMS::App::defineExibidores(pins({"1234"}));
    auto compartimento = store->compartment("cp");
    const std::string csv = dir + "/curto.csv";
    writeFile(csv, "so,tres,campos\n");
    EXPECT_ANY_THROW(OperacoesWebServiceApp::importaLoteChaves(*compartimento, Poco::Path(csv), nullptr));
    EXPECT_ANY_THROW(OperacoesWebServiceApp::importaLoteChaves(*compartimento, Poco::Path(dir + "/nenhum.csv"), nullptr));
    EXPECT_TRUE(pedidos.empty());
    EXPECT_EQ("so,tres,campos\n", readFile(csv));
    // Only PIN compartments take a batch.
    EXPECT_FALSE(OperacoesWebServiceApp::importaLoteChaves(*store->compartment("co"), Poco::Path(csv), nullptr));
    EXPECT_TRUE(pedidos.empty());
    KMS::App::defineExibidores(antigos);
}

TEST_F(ImportacaoTest, OneFileAsksPasswordIdentifierAndCredential)
{
    escreveP12(dir + "/um.p12", "segredo", "Um");
    writeFile(dir + "/lixo.p12", "isto nao e pkcs12");
    std::deque<std::string> respostas = {"errada", "segredo", "unico"};
    auto exibidores = pins({"0000", "1234"});
    std::vector<std::string> perguntas;
    exibidores.informacao = [&](const std::string& titulo, const std::string&, const std::string& inicial, bool oculto) {
        perguntas.push_back(titulo + (oculto ? " (oculto)" : " [" + std::to_string(inicial.size()) + "]"));
        std::string r = respostas.front();
        respostas.pop_front();
        return r;
    };
    auto antigos = KMS::App::defineExibidores(exibidores);
    auto compartimento = store->compartment("cp");

    EXPECT_FALSE(OperacoesWebServiceApp::importarChave(*compartimento, Poco::Path(dir + "/lixo.p12"), nullptr));
    EXPECT_TRUE(perguntas.empty());
    EXPECT_TRUE(OperacoesWebServiceApp::importarChave(*compartimento, Poco::Path(dir + "/um.p12"), nullptr));
    EXPECT_EQ((std::vector<std::string>{"Senha do certificado (oculto)", "Senha do certificado (oculto)",
                                        "Identificador do certificado [8]"}),
              perguntas);
    EXPECT_EQ((std::vector<std::string>{
                  "Atenção! | Arquivo inválido, não é um arquivo de certificado no padrão PKCS#12.",
                  "Atenção! | Senha do arquivo de certificado incorreta, tente novamente.",
                  "Erro! | Erro de autenticação, tente novamente.",
                  "Certificado importado com sucesso. | Certificado importado com sucesso."}),
              caixas);
    EXPECT_TRUE(identificadoresNoServico("cp").count("unico"));
    KMS::App::defineExibidores(antigos);
}

// Each row: the service's answers to the upload (faults served in order, then the real
// answer), the credentials typed, the answers of the "/gui" dialogs, and what the import comes
// to: its result, or the class of the exception that left it.
TEST_F(ImportacaoTest, ErrorCascadeOfOneImport)
{
    struct Linha {
        const char* nome;
        std::vector<std::string> falhas;
        std::deque<std::string> pins;
        std::vector<std::tuple<std::string, int, GuiStandIn::Answer>> respostas; // word, n-th (0: all), answer
        std::string desfecho;
        std::vector<std::string> dialogos;
        std::vector<std::string> caixas;
        // The compartment the key goes to; those the service refuses for good leave the store.
        std::string compartimento = "cp";
        unsigned timeout = 0; // of the service client, when the row needs a short one
        bool saiDoArmazenamento = false;
        // The kind the compartment has afterwards, when the row changes it (then two prompts).
        std::optional<KMS::API::Credenciais::Credencial::Tipo> tipoDepois{};
    };
    const std::string caminho = "/kms/rest/v1/compartimentos/cp/chaves";
    const auto erro = [&](int status, int codigo, const std::string& c = "cp") {
        return R"({"path":"/kms/rest/v1/compartimentos/)" + c + R"(/chaves","method":"POST","action":"status","status":)" + std::to_string(status)
               + R"(,"body":{"codigoErro":"KMS-ERR)" + std::to_string(codigo) + R"(","descricao":"recusado"},"count":1})";
    };
    const std::string servidor = R"({"path":")" + caminho + R"(","method":"POST","action":"status","status":500,"body":{},"count":1})";
    const std::string derrubada = R"({"path":")" + caminho + R"(","method":"POST","action":"drop","count":1})";
    const std::string recusada = "recusada"; // no fault: the connection is refused until the first dialog
    const auto escolha = [](int botao, int vez = 0) {
        return std::make_tuple(std::string("escolha"), vez, GuiStandIn::Answer::code(botao));
    };
    const std::string autenticacao = "Erro! | Erro de autenticação, tente novamente.";
    const std::string importado = "Certificado importado com sucesso. | Certificado importado com sucesso.";
    const std::vector<Linha> linhas = {
        {"PIN errado, depois o certo", {}, {"0000", "1234"}, {}, "true", {}, {autenticacao, importado}},
        {"PIN errado, credencial cancelada", {}, {"0000"}, {}, "false", {}, {autenticacao}},
        {"usuário bloqueado: sem nova tentativa", {erro(401, 110)}, {"1234", "1234"}, {},
         "Qor::KMS::API::ExcecaoAutenticacaoUsuarioBloqueado", {"alert"}, {}},
        {"erro de servidor, tentar de novo", {servidor}, {"1234"}, {escolha(1)}, "true", {"escolha"}, {importado}},
        {"erro de servidor duas vezes, depois cancelar", {servidor, servidor}, {"1234"},
         {escolha(1, 1), escolha(3, 2)},
         "Qor::KMS::Plugin::ExcecaoOperacaoCancelada", {"escolha", "escolha"}, {}},
        // Cut under TLS: a connection error, offered again, not TLS interference.
        {"TLS derrubada, cancelar", {derrubada}, {"1234"}, {escolha(3)}, "Qor::KMS::API::ExcecaoConexao", {"escolha"}, {}},
        {"conexão recusada, tentar de novo", {recusada}, {"1234"}, {escolha(1, 1)}, "true", {"escolha"}, {importado}},
        {"conexão recusada, cancelar", {recusada}, {"1234"}, {escolha(3, 1)}, "Qor::KMS::API::ExcecaoConexao",
         {"escolha"}, {}},
        {"compartimento não inicializado", {erro(400, 220)}, {"1234"}, {},
         "Qor::KMS::API::ExcecaoCompartimentoNaoInicializado", {"redireciona"}, {}},
        {"erro desconhecido", {erro(400, 999)}, {"1234"}, {}, "Qor::KMS::API::ExcecaoSistema", {"diag"}, {}},
        {"token do portal expirado, renovado sem perguntar", {erro(401, 101)}, {"1234"}, {}, "true", {}, {importado}},
        // Refused also once renewed: only then is the user asked to log in.
        {"token do portal expirado, novo login", {erro(401, 101), erro(401, 101)}, {"1234"},
         {{"recuperaPortal", 0, GuiStandIn::Answer::code(5)}}, "true", {"recuperaPortal"}, {importado}},
        {"token do portal expirado, sem login", {erro(401, 101), erro(401, 101)}, {"1234"},
         {{"recuperaPortal", 0, GuiStandIn::Answer::code(6)}}, "Qor::KMS::API::ExcecaoPortalTokenExpirado",
         {"recuperaPortal"}, {}},
        {"tempo de resposta excedido", {R"({"path":")" + caminho + R"(","method":"POST","action":"delay","delayMs":2500,"count":1})"},
         {"1234"}, {}, "Qor::KMS::API::ExcecaoTimeout", {"alert"}, {}, "cp", 1},
        {"compartimento inexistente no serviço", {erro(404, 0, "cx")}, {"1234"}, {},
         "Qor::KMS::API::ExcecaoCompartimentoInexistente", {"alert"}, {}, "cx", 0, true},
        {"compartimento sem autorização", {erro(401, 103, "cy")}, {"1234"}, {},
         "Qor::KMS::API::ExcecaoSemAutorizacao", {"alert"}, {}, "cy", 0, true},
        // The service holds another kind: the stored kind changes and the credential of the
        // old kind is not sent again.
        {"credencial não suportada, nova credencial cancelada", {erro(400, 207, "cz")}, {"1234"}, {}, "false",
         {"alert"}, {}, "cz", 0, false, KMS::API::Credenciais::Credencial::OTP},
        // Named again: the kind changed once already, the refusal leaves the import.
        {"credencial não suportada duas vezes", {erro(400, 207, "cz"), erro(400, 207, "cz")}, {"1234", "1234"}, {},
         "Qor::KMS::API::ExcecaoCredencialNaoSuportada", {"alert"}, {}, "cz", 0, false,
         KMS::API::Credenciais::Credencial::PIN},
    };
    const unsigned timeoutPadrao = store->conf().getWSTimeout();
    const auto defineTimeout = [&](unsigned segundos) {
        store->conf().setWSTimeout(segundos);
        store->conf().getKmsService(true);
    };
    escreveP12(dir + "/um.p12", "segredo", "Um");
    int n = 0;
    for (const Linha& linha : linhas) {
        SCOPED_TRACE(linha.nome);
        GuiStandIn gui;
        std::unique_ptr<ServicoRecusado> recusa;
        if (linha.falhas == std::vector<std::string>{recusada})
            recusa = std::make_unique<ServicoRecusado>(gui, sim->url());
        else
            for (const std::string& falha : linha.falhas)
                sim->injectFault(falha);
        for (auto [palavra, vez, resposta] : linha.respostas) {
            // The first answer comes once the service is reachable again.
            if (recusa && vez == 1)
                resposta.waitFor = recusa->reparado();
            if (vez == 0)
                gui.answer(palavra, resposta);
            else
                gui.answer(palavra, vez, resposta);
        }
        caixas.clear();
        pedidos.clear();
        const std::string identificador = "cascata-" + std::to_string(++n);
        auto exibidores = pins(linha.pins);
        std::deque<std::string> respostas = {"segredo", identificador};
        exibidores.informacao = [&](const std::string&, const std::string&, const std::string&, bool) {
            std::string r = respostas.front();
            respostas.pop_front();
            return r;
        };
        auto antigos = KMS::App::defineExibidores(exibidores);
        if (linha.timeout != 0)
            defineTimeout(linha.timeout);
        bool resultado = false;
        std::string obtido = desfecho([&] {
            resultado = OperacoesWebServiceApp::importarChave(*store->compartment(linha.compartimento),
                                                              Poco::Path(dir + "/um.p12"), nullptr);
        });
        if (linha.timeout != 0)
            defineTimeout(timeoutPadrao);
        KMS::App::defineExibidores(antigos);
        recusa.reset();
        if (obtido == "ok")
            obtido = resultado ? "true" : "false";
        EXPECT_EQ(linha.desfecho, obtido);
        EXPECT_EQ(linha.dialogos, dialogos(gui));
        EXPECT_EQ(linha.caixas, caixas);
        EXPECT_EQ(linha.desfecho == "true", identificadoresNoServico(linha.compartimento).count(identificador) == 1);
        if (linha.saiDoArmazenamento) {
            const auto guardados = store->conf().getUuidCompartimentosUsuario("carla");
            EXPECT_EQ(guardados.end(), std::find(guardados.begin(), guardados.end(), linha.compartimento));
        }
        if (linha.tipoDepois) {
            EXPECT_EQ(*linha.tipoDepois, store->compartment(linha.compartimento)->getTipo());
            EXPECT_EQ(2u, pedidos.size());
        }
        sim->clearFaults();
    }
}

// Each row: the service's answers to the uploads of a three-row batch, in order ("" for the
// real answer), the PINs typed, and what the file, the service and the summary come to. A run
// stopped by a refused PIN writes down what it imported, so that neither the next run of the
// same operation nor a later batch over the file sends those rows again.
TEST_F(ImportacaoTest, BatchRunsThatStopOrFailKeepEveryImportedRow)
{
    struct Linha {
        const char* nome;
        std::vector<std::string> falhas;
        std::deque<std::string> pins;
        std::vector<std::string> status;         // of the three rows afterwards ("ERROR: " a prefix)
        std::vector<std::string> noSegundoPin;   // the file's statuses when the second PIN is asked
        std::string resumo;                      // part of the last box
        bool resultado;
        const char* noServico; // "s" for each row the service holds afterwards, "-" otherwise
        bool discoCheio = false;
    };
    const std::string passa = R"({"path":"/kms/rest/v1/compartimentos/cp/chaves","method":"POST","action":"delay","delayMs":0,"count":1})";
    const std::string servico = R"({"path":"/kms/rest/v1/compartimentos/cp/chaves","method":"POST","action":"status","status":400,)"
                                R"("body":{"codigoErro":"KMS-ERR202","descricao":"dados invalidos"},"count":1})";
    const std::string pinErrado = R"({"path":"/kms/rest/v1/compartimentos/cp/chaves","method":"POST","action":"status","status":401,)"
                                  R"("body":{"codigoErro":"KMS-ERR106","descricao":"PIN incorreto"},"count":1})";
    const std::string ok = "IMPORTADO_COM_SUCESSO";
    const std::vector<Linha> linhas = {
        {"erro do serviço na linha 2", {passa, servico}, {"1234"}, {ok, "ERROR: ", ok}, {},
         "2 certificado(s) importado(s) com sucesso.\n1 erro(s)", true, "s-s"},
        {"PIN recusado na linha 2, depois o certo", {passa, pinErrado}, {"1234", "1234"}, {ok, ok, ok},
         {ok, "antes", ""}, "Total de 3 de 3 importados.", true, "sss"},
        {"PIN recusado na linha 2, depois cancelado", {passa, pinErrado}, {"1234"}, {ok, "antes", ""},
         {ok, "antes", ""}, "1 certificado(s) importado(s) com sucesso.", true, "s--"},
        // The file stays as it was and the summary says so.
        {"disco cheio", {}, {"1234"}, {"", "antes", ""}, {}, "o CSV não pôde ser atualizado", true, "sss", true},
    };
    // Older tools' encryption (RC2-40) in one of the files.
    CertSpec perfil;
    perfil.subject = {{"CN", "Legado"}};
    Pkcs12Spec legado;
    legado.password = "velha";
    legado.legacy = true;
    const auto bytes = makePkcs12(TestPki::selfSigned(perfil), legado);
    writeFile(dir + "/legado.p12", std::string(bytes.begin(), bytes.end()));
    escreveP12(dir + "/b.p12", "b,com virgula", "B");
    int n = 0;
    for (const Linha& linha : linhas) {
        SCOPED_TRACE(linha.nome);
        const std::string p = "parada" + std::to_string(++n) + "-";
        const std::string csv = dir + "/" + p + "lote.csv";
        writeFile(csv, p + "1,legado.p12,velha,\n" + p + "2,b.p12,\"b,com virgula\",antes\n" + p + "3,b.p12,\"b,com virgula\",");
        const auto statusDoArquivo = [&] {
            std::vector<std::string> r;
            io::CSVReader<4, io::trim_chars<' ', '\t'>, io::double_quote_escape<',', '"'>> leitor(csv);
            std::string id, caminho, senha, status;
            while (leitor.read_row(id, caminho, senha, status)) {
                EXPECT_EQ(p.substr(0, p.size() - 1), id.substr(0, p.size() - 1));
                r.push_back(status);
            }
            return r;
        };
        for (const std::string& falha : linha.falhas)
            sim->injectFault(falha);
        caixas.clear();
        pedidos.clear();
        auto exibidores = pins(linha.pins);
        std::vector<std::string> noSegundoPin;
        auto pede = exibidores.credencial;
        exibidores.credencial = [&, pede](auto tipo, const std::string& t, const std::string& x, void* j, bool c) {
            if (!pedidos.empty())
                noSegundoPin = statusDoArquivo();
            return pede(tipo, t, x, j, c);
        };
        auto antigos = KMS::App::defineExibidores(exibidores);
        bool resultado = false;
        {
            struct Cheio : ForwardingFileOperations {
                void writeFile(const std::string& caminho, const std::string&) override
                {
                    throw Platform::PlatformError::fromErrno("cannot write " + caminho, ENOSPC);
                }
            };
            std::unique_ptr<ReplacedService<Platform::FileOperations>> disco;
            if (linha.discoCheio)
                disco = std::make_unique<ReplacedService<Platform::FileOperations>>(std::make_shared<Cheio>());
            resultado = OperacoesWebServiceApp::importaLoteChaves(*store->compartment("cp"), Poco::Path(csv), nullptr);
        }
        KMS::App::defineExibidores(antigos);
        sim->clearFaults();
        EXPECT_EQ(linha.resultado, resultado);
        const std::vector<std::string> status = statusDoArquivo();
        ASSERT_EQ(linha.status.size(), status.size());
        for (std::size_t i = 0; i < status.size(); ++i)
            EXPECT_EQ(0u, status[i].rfind(linha.status[i], 0)) << i << ": " << status[i];
        EXPECT_EQ(linha.noSegundoPin, noSegundoPin);
        ASSERT_FALSE(caixas.empty());
        EXPECT_NE(std::string::npos, caixas.back().find(linha.resumo)) << caixas.back();
        // Each imported row reached the service once: a second upload of one would have failed
        // as a duplicate and shown as an error.
        const std::set<std::string> noServico = identificadoresNoServico("cp");
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(linha.noServico[i] == 's', noServico.count(p + std::to_string(i + 1)) == 1) << i;
    }
}

// The batch file holds the PKCS#12 passwords: a process killed while it writes the file back
// leaves the old file or the new one, whole.
TEST_F(ImportacaoTest, ABatchKilledWhileWritingLeavesTheOldOrTheNewFileWhole)
{
    const std::string csv = dir + "/grande.csv";
    const auto linhas = [](const std::string& prefixo) {
        KMS::App::LinhasLote l;
        for (int i = 0; i < 20000; ++i) {
            auto& linha = l.emplace_back();
            linha.ignorada = true;
            linha.identificador = prefixo + std::to_string(i);
            linha.caminho = "certificados/" + prefixo + ".p12";
            linha.senha = "senha,com \"aspas\" " + std::to_string(i);
        }
        return l;
    };
    const auto texto = [&](const std::string& prefixo) {
        KMS::App::EscritorCsv e;
        for (const auto& l : linhas(prefixo))
            e << l.identificador << l.caminho << l.senha << "IMPORTADO_COM_SUCESSO";
        return e.texto();
    };
    const std::string velho = texto("velho"), novo = texto("novo");
    for (int rodada = 0; rodada < 3; ++rodada) {
        SCOPED_TRACE(rodada);
        writeFile(csv, velho);
        const std::string marca = dir + "/escrevendo" + std::to_string(rodada);
        const int filho = startChildProcess([&] {
            // The task alone, as the batch runs it, with every row already imported: no request.
            KMS::App::LinhasLote a = linhas("novo"), b = linhas("velho");
            KMS::App::ImportadorLoteChaves::Contadores contadores;
            for (int i = 0;; ++i) {
                KMS::App::ImportadorLoteChaves(i % 2 ? b : a, contadores, csv, nullptr, nullptr, nullptr).runTask();
                if (i == rodada)
                    writeFile(marca, "");
            }
            return 0;
        });
        ASSERT_TRUE(pollUntil([&] { return Poco::File(marca).exists(); }));
        EXPECT_EQ(128 + SIGKILL, killChildProcess(filho, SIGKILL));
        const std::string deixado = readFile(csv);
        EXPECT_TRUE(deixado == velho || deixado == novo) << deixado.size();
    }
}

} // namespace
} // namespace Qor::Test
