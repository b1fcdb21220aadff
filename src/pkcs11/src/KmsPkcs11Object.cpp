/*
 * Presents either a lone certificate or a key with its certificate as one PKCS#11 object, and
 * hands out the raw values behind its attributes. Most accessors pass through certificado() or
 * chave(), which log the accessor's name and throw ExcecaoAtributoInvalido when that part is
 * absent.
 */
#include <Qor/KMS/PKCS11/KmsPkcs11Object.h>

#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/PKCS11/Excecoes.h>

#include <Poco/Logger.h>

namespace Qor::KMS::PKCS11 {

namespace {

[[noreturn]] void falta(const char* acessor)
{
    Poco::Logger::get(std::string("Qor::KMS::PKCS11::KmsPkcs11Object::") + acessor).error("");
    throw ExcecaoAtributoInvalido(0);
}

} // namespace

KmsPkcs11Object::KmsPkcs11Object(std::shared_ptr<API::Certificado> certificado, std::string label)
    : label_(std::move(label)), classe_(CKO_CERTIFICATE), certificado_(std::move(certificado))
{
}

KmsPkcs11Object::KmsPkcs11Object(std::shared_ptr<API::Chave> chave, CK_OBJECT_CLASS classe,
                                 std::string label)
    : label_(std::move(label)), classe_(classe), chave_(std::move(chave))
{
    // CKO_CERTIFICATE is refused too, since certificates have their own constructor. The null
    // check must come before chave_ is used below.
    if ((classe_ != CKO_PUBLIC_KEY && classe_ != CKO_PRIVATE_KEY) || !chave_)
        throw ExcecaoParametroInvalido(0);
    certificado_ = chave_->getCertificado();
}

const API::Certificado& KmsPkcs11Object::certificado(const char* acessor) const
{
    if (!certificado_)
        falta(acessor);
    return *certificado_;
}

const API::Chave& KmsPkcs11Object::chave(const char* acessor) const
{
    if (!chave_)
        falta(acessor);
    return *chave_;
}

// A certificate whose fields raise ExcecaoCertificado gives an empty value here, while issuer,
// subject and serial let that exception out.
std::vector<unsigned char> KmsPkcs11Object::certValue() const
{
    const API::Certificado& c = certificado("certValue");
    try {
        return c.getCampos()->der;
    } catch (const API::ExcecaoCertificado&) {
        return {};
    }
}

std::vector<unsigned char> KmsPkcs11Object::issuer() const
{
    return certificado("issuer").getCampos()->issuer;
}

std::vector<unsigned char> KmsPkcs11Object::subject() const
{
    return certificado("subject").getCampos()->subject;
}

std::vector<unsigned char> KmsPkcs11Object::serial() const
{
    return certificado("serial").getCampos()->serial;
}

// Null means either no certificate or fields that could not be read, so the caller must test the
// result but has no std::exception to catch.
std::shared_ptr<const API::Certificado::Campos> KmsPkcs11Object::camposDoCertificado() const noexcept
{
    try {
        return certificado_ ? certificado_->getCampos() : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::vector<unsigned char> KmsPkcs11Object::modulus() const
{
    return chave("modulus").modulo();
}

std::vector<unsigned char> KmsPkcs11Object::expoent() const
{
    return chave("expoent").expoente();
}

int KmsPkcs11Object::tamanhoChave() const
{
    return chave("tamanhoChave").tamanhoModulo();
}

const std::shared_ptr<API::Chave>& KmsPkcs11Object::getChave() const
{
    // Called only for its check, so the pointer returned is never null.
    chave("getChave");
    return chave_;
}

} // namespace Qor::KMS::PKCS11
