/*
 * Builds the sample keys, certificates and compartments for tests of the configuration store, and
 * puts that store into a known state around a test. The builders share one CA chain and one cached
 * key pair, so a leaf or a request costs a signature and not a new key. The fixture works on the
 * process-wide store instance: SetUp installs its files, matches the environment to the folder of
 * its open database, and only then empties tables and resets settings. The SQL helpers go through
 * the store's own session, so they work on the database it has open.
 */
#include "TestRecords.h"

#include "TestEnvironment.h"
#include "TestStore.h"

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Platform/Locations.h>

#include <Poco/Data/Session.h>

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace Qor::Test {

namespace API = KMS::API;

const std::vector<TestCertificate>& TestRecords::chain()
{
    // Made at the first call and kept for the process, so leaves from different tests share one
    // issuer. Two levels give "Registros CA 1", the root, and "Registros CA 2", which signs the
    // leaves.
    static const std::vector<TestCertificate> cadeia = TestPki::hierarchy(2, "Registros CA");
    return cadeia;
}

TestCertificate TestRecords::leaf(const std::string& commonName)
{
    CertSpec perfil;
    perfil.subject = {{"CN", commonName}};
    // Certificates of one issuer need different serial numbers. The counter is raised before it is
    // printed, so the first leaf gets "101" and the next "102".
    static int serial = 0x100;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", ++serial);
    perfil.serialHex = hex;
    return TestPki::issue(chain().back(), perfil, TestKey::cached());
}

std::vector<unsigned char> TestRecords::request()
{
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
    // The name still belongs to the request: entries added to it land in the request, and it must
    // not be freed separately.
    X509_NAME* nome = X509_REQ_get_subject_name(req.get());
    X509_NAME_add_entry_by_txt(nome, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("requisicao"), -1,
                               -1, 0);
    if (X509_REQ_set_pubkey(req.get(), TestKey::cached().get()) != 1
        || X509_REQ_sign(req.get(), TestKey::cached().get(), EVP_sha256()) <= 0)
        throw std::runtime_error("cannot make a certificate request");
    // The first call only measures. The second writes and moves its pointer past the end, which is
    // why it gets the copy p.
    int tamanho = i2d_X509_REQ(req.get(), nullptr);
    std::vector<unsigned char> der(static_cast<std::size_t>(tamanho));
    unsigned char* p = der.data();
    i2d_X509_REQ(req.get(), &p);
    return der;
}

std::shared_ptr<API::Chave> TestRecords::key(const std::string& uuid, const std::string& identificador,
                                             bool certified)
{
    auto chave = std::make_shared<API::Chave>(uuid, identificador);
    chave->setChavePublica(TestKey::cached().pkcs1Der());
    if (certified) {
        API::Certificado certificado(leaf(identificador).der());
        std::list<API::Certificado> cadeia;
        // chain() is root first, so walking it backwards puts "Registros CA 2" before "Registros
        // CA 1".
        for (auto it = chain().rbegin(); it != chain().rend(); ++it)
            cadeia.emplace_back(it->der());
        certificado.setCadeia(std::move(cadeia));
        chave->setCertificado(certificado);
    }
    return chave;
}

std::shared_ptr<API::Compartimento> TestRecords::compartment(const std::string& uuid,
                                                             API::Compartimento::Tipo tipo,
                                                             std::list<std::shared_ptr<API::Chave>> keys)
{
    return std::make_shared<API::Compartimento>(uuid, "ident-" + uuid, "HSM-1", "Titular " + uuid, "00000000191",
                                                "Empresa", "00000000000191", tipo, keys);
}

void StoreRecordsTest::SetUp()
{
    TestStore::install();
    Platform::Clock::fix(std::nullopt);
    // Other suites of the program may have moved this process to a new user's folder after the
    // store was built; point the environment back at the folder of the database the store works
    // on for this test, so that the child processes of these tests open the same file.
    std::string pastaDaLoja = text("SELECT file FROM pragma_database_list WHERE name='main'");
    // Cuts the five characters of the file name and keeps the slash: /x/data/Velmora/KeyHub/db.db
    // becomes /x/data/Velmora/KeyHub/.
    pastaDaLoja.resize(pastaDaLoja.size() - std::string("db.db").size());
    const std::string dados = Platform::Locations::userDataDir();
    // The part that the configuration folder adds to the user data folder, such as
    // /Velmora/KeyHub/. Taking it off the store's folder leaves /x/data, the value XDG_DATA_HOME
    // needs.
    const std::string sufixo = KMS::Conf::VudIvaConf::diretorioConfig().substr(dados.size());
    if (pastaDaLoja != KMS::Conf::VudIvaConf::diretorioConfig())
        pastaDoUsuario_ = std::make_unique<ScopedEnv>(
            "XDG_DATA_HOME", pastaDaLoja.substr(0, pastaDaLoja.size() - sufixo.size()));
    // A mismatch ends SetUp here, before anything is deleted, and the test body does not run.
    ASSERT_EQ(KMS::Conf::VudIvaConf::diretorioConfig(), pastaDaLoja);
    for (const char* tabela : {"usuario", "compartimento", "chave_usuario", "certificado_autoridade",
                               "cadeia_certificado", "token_assinatura", "weblog"})
        execute(std::string("DELETE FROM ") + tabela);
    // Only these two groups of settings go; the other rows of the table stay as earlier tests left
    // them.
    execute("DELETE FROM configuracao WHERE nome LIKE 'vinculo_politica.%' OR nome LIKE 'atualizacao_certificados.%'");
    store().setWSTimeout(10);
    store().setProxyUtilizar(false);
    store().setProxyConfiguracaoSO(false);
    store().setProxyURL("");
    store().setProxyPorta(0);
    store().setProxyLogin("");
    store().setProxySenha("");
}

void StoreRecordsTest::TearDown()
{
    Platform::Clock::fix(std::nullopt);
    // Ends the environment change of SetUp; the pointer is null when the folders already matched.
    pastaDoUsuario_.reset();
}

KMS::Conf::VudIvaConf& StoreRecordsTest::store()
{
    return KMS::Conf::VudIvaConf::getInstance();
}

void StoreRecordsTest::execute(const std::string& sql)
{
    using namespace Poco::Data::Keywords;
    *store().getDbSession() << sql, now;
}

std::int64_t StoreRecordsTest::count(const std::string& sql)
{
    using namespace Poco::Data::Keywords;
    std::int64_t n = 0;
    *store().getDbSession() << sql, into(n), now;
    return n;
}

std::string StoreRecordsTest::text(const std::string& sql)
{
    using namespace Poco::Data::Keywords;
    std::string valor;
    *store().getDbSession() << sql, into(valor), now;
    return valor;
}

std::string StoreRecordsTest::databaseBytes()
{
    // In WAL mode, recent writes can sit in the -wal file until a checkpoint, so the database file
    // alone could miss them. An exception while reading a side file is swallowed, but one from the
    // database file reaches the test.
    std::string bytes = readFile(store().dbPath());
    for (const char* sufixo : {"-journal", "-wal"}) {
        try {
            bytes += readFile(store().dbPath() + sufixo);
        } catch (const std::exception&) {
        }
    }
    return bytes;
}

} // namespace Qor::Test
