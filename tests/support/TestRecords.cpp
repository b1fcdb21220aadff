#include "TestRecords.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace Qor::Test {

namespace API = KMS::API;

const std::vector<TestCertificate>& TestRecords::chain()
{
    static const std::vector<TestCertificate> cadeia = TestPki::hierarchy(2, "Registros CA");
    return cadeia;
}

TestCertificate TestRecords::leaf(const std::string& commonName)
{
    CertSpec perfil;
    perfil.subject = {{"CN", commonName}};
    static int serial = 0x100;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", ++serial);
    perfil.serialHex = hex;
    return TestPki::issue(chain().back(), perfil, TestKey::cached());
}

std::vector<unsigned char> TestRecords::request()
{
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
    X509_NAME* nome = X509_REQ_get_subject_name(req.get());
    X509_NAME_add_entry_by_txt(nome, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("requisicao"), -1,
                               -1, 0);
    if (X509_REQ_set_pubkey(req.get(), TestKey::cached().get()) != 1
        || X509_REQ_sign(req.get(), TestKey::cached().get(), EVP_sha256()) <= 0)
        throw std::runtime_error("cannot make a certificate request");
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

} // namespace Qor::Test
