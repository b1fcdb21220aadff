/*
 * Holds an RSA public key together with its identifiers, certificate, request and compartment, and
 * verifies PKCS#1 v1.5 signatures. The key is parsed from DER in either of two encodings and kept
 * as a reference-counted EVP_PKEY that copies share. When no public key is set, verification
 * borrows the RSA key of the certificate, while the modulus, exponent and size accessors look only
 * at the key itself.
 */
#include <Qor/KMS/API/Chave.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/Platform/OpenSsl.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace Qor::KMS::API {

namespace {

bool ehRsa(const EVP_PKEY* chave)
{
    return chave && EVP_PKEY_get_base_id(chave) == EVP_PKEY_RSA;
}

std::vector<unsigned char> parametroRsa(const EVP_PKEY* chave, const char* nome)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    if (!chave)
        return {};
    BIGNUM* numero = nullptr;
    // OpenSSL allocates the number here, so it must be freed below. A missing parameter clears the
    // error queue and gives an empty vector, leaving no stale error for later calls.
    if (!EVP_PKEY_get_bn_param(chave, nome, &numero)) {
        ERR_clear_error();
        return {};
    }
    // The bytes are big-endian without leading zeros: the exponent 65537 comes out as 01 00 01.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(numero)));
    BN_bn2bin(numero, bytes.data());
    BN_free(numero);
    return bytes;
}

// A PKCS#1 RSAPublicKey (a SEQUENCE whose first element is an INTEGER) can never be read as a
// SubjectPublicKeyInfo (whose first element is a SEQUENCE): the failed attempt costs as much as
// the read itself, for every key a module lists at its start.
bool ehRsaPublicKeyPkcs1(const std::vector<unsigned char>& der)
{
    if (der.size() < 3 || der[0] != 0x30)
        return false;
    // In the long form the low seven bits of the second byte count the length bytes that follow.
    // For 30 82 01 0A 02 the content starts at 2 + 2 = 4, where 02 marks an INTEGER, so the result
    // is true.
    const std::size_t conteudo = (der[1] & 0x80) != 0 ? 2 + (der[1] & 0x7F) : 2;
    return conteudo < der.size() && der[conteudo] == 0x02;
}

// The key that judges a key's signatures: its own public key, else its certificate's.
EVP_PKEY* chaveQueConfere(EVP_PKEY* chavePublica, const std::shared_ptr<Certificado>& certificado)
{
    // The result is borrowed from the key or the certificate: callers must not free it, and its
    // owner must outlive its use.
    if (chavePublica || !certificado)
        return chavePublica;
    try {
        const Qor::Platform::OpenSsl::Section openSsl;
        X509* x509 = certificado->getX509();
        EVP_PKEY* chave = x509 ? X509_get0_pubkey(x509) : nullptr;
        // A certificate with another kind of key counts as having none, since the padding set in
        // confere is RSA only.
        return ehRsa(chave) ? chave : nullptr;
    } catch (const ExcecaoCertificado&) {
        return nullptr;
    }
}

} // namespace

Chave::Chave(const std::string& uuid, const std::string& identificador)
    : identificador_(identificador), uuid_(uuid)
{
}

Chave::Chave(const Chave& other)
    : identificador_(other.identificador_), uuid_(other.uuid_),
      certificado_(other.certificado_), requisicao_(other.requisicao_),
      compartimento_(other.compartimento_), habilitado_(other.habilitado_),
      possuiRestricaoUso_(other.possuiRestricaoUso_),
      produtoRestricaoUso_(other.produtoRestricaoUso_), validadeVinculo_(other.validadeVinculo_)
{
    // A public key is never changed after it is set, so copies can hold the same one.
    if (other.chavePublica_ && EVP_PKEY_up_ref(other.chavePublica_))
        chavePublica_ = other.chavePublica_;
}

Chave& Chave::operator=(const Chave& other)
{
    if (this != &other) {
        // Copying first means that an exception leaves this object unchanged. After the swaps the
        // former key belongs to copia, whose destructor releases it.
        Chave copia(other);
        std::swap(identificador_, copia.identificador_);
        std::swap(uuid_, copia.uuid_);
        std::swap(chavePublica_, copia.chavePublica_);
        std::swap(certificado_, copia.certificado_);
        std::swap(requisicao_, copia.requisicao_);
        std::swap(compartimento_, copia.compartimento_);
        habilitado_ = copia.habilitado_;
        possuiRestricaoUso_ = copia.possuiRestricaoUso_;
        std::swap(produtoRestricaoUso_, copia.produtoRestricaoUso_);
        validadeVinculo_ = copia.validadeVinculo_;
    }
    return *this;
}

Chave::~Chave()
{
    const Qor::Platform::OpenSsl::Section openSsl;
    EVP_PKEY_free(chavePublica_);
}

void Chave::setChavePublica(const std::vector<unsigned char>& der)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    EVP_PKEY* chave = nullptr;
    if (!der.empty()) {
        const long tamanho = static_cast<long>(der.size());
        const unsigned char* p = der.data();
        if (!ehRsaPublicKeyPkcs1(der))
            chave = d2i_PUBKEY(nullptr, &p, tamanho);
        // Covers three cases at once: the first parse was skipped, it failed, or it produced a key
        // that is not RSA.
        if (!ehRsa(chave)) {
            EVP_PKEY_free(chave);
            // A successful d2i call advances p past what it read, so the second attempt needs it
            // back at the start.
            p = der.data();
            chave = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, tamanho);
        }
        if (!ehRsa(chave)) {
            EVP_PKEY_free(chave);
            chave = nullptr;
        }
    }
    ERR_clear_error();
    // The former key is released even when parsing failed, so after the exception this object has
    // no public key of its own.
    EVP_PKEY_free(chavePublica_);
    chavePublica_ = chave;
    if (!chave)
        throw ExcecaoApi("Erro processando chave RSA");
}

std::vector<unsigned char> Chave::getChavePublica() const
{
    // For an RSA key this writes the PKCS#1 form, even if the key was set from a
    // SubjectPublicKeyInfo. setChavePublica accepts both.
    return Qor::Platform::OpenSsl::der(i2d_PublicKey, chavePublica_);
}

int Chave::tamanhoModulo() const
{
    const Qor::Platform::OpenSsl::Section openSsl;
    // The size is in bytes: 256 for a 2048-bit modulus, and 0 when no public key is set.
    return chavePublica_ ? EVP_PKEY_get_size(chavePublica_) : 0;
}

std::vector<unsigned char> Chave::modulo() const
{
    return parametroRsa(chavePublica_, OSSL_PKEY_PARAM_RSA_N);
}

std::vector<unsigned char> Chave::expoente() const
{
    return parametroRsa(chavePublica_, OSSL_PKEY_PARAM_RSA_E);
}

bool Chave::podeConferir() const
{
    // Uses the same choice of key as confere, so false here means confere would return false for
    // any signature.
    return chaveQueConfere(chavePublica_, certificado_) != nullptr;
}

bool Chave::confere(const ContextoDeAssinatura::Hash& hash, bool codificar,
                    const std::vector<unsigned char>& assinatura) const
{
    EVP_PKEY* chave = chaveQueConfere(chavePublica_, certificado_);
    if (!chave)
        return false;
    const Qor::Platform::OpenSsl::Section openSsl;
    const Qor::Platform::OpenSsl::ErrorScope erros;
    // With codificar set, the digest name makes OpenSSL expect the hash wrapped in a DigestInfo
    // naming that algorithm. A name OpenSSL does not know ends in false instead of falling back to
    // the raw comparison.
    const char* resumo = codificar ? ContextoDeAssinatura::Hash::nomeDoResumo(hash.getAlgoritmo()) : nullptr;
    const EVP_MD* md = resumo ? EVP_get_digestbyname(resumo) : nullptr;
    if (resumo && !md)
        return false;
    // The same number with its leading zero bytes left out is the same signature.
    const std::size_t tamanho = static_cast<std::size_t>(EVP_PKEY_get_size(chave));
    // For a 256-byte key, a 255-byte signature gets one zero byte in front. A signature of full
    // length or more gets no padding and is passed on as it is.
    std::vector<unsigned char> completa(tamanho > assinatura.size() ? tamanho - assinatura.size() : 0, 0);
    completa.insert(completa.end(), assinatura.begin(), assinatura.end());
    // The context must be initialised for verification before padding and digest can be set.
    // EVP_PKEY_verify may return negative values on errors, so only an exact 1 counts as a match.
    const Qor::Platform::OpenSsl::Ptr<EVP_PKEY_CTX> contexto(EVP_PKEY_CTX_new_from_pkey(nullptr, chave, nullptr));
    // Without a digest, PKCS#1 v1.5 verification compares the signed bytes with the hash as given.
    return contexto && EVP_PKEY_verify_init(contexto.get()) == 1
           && EVP_PKEY_CTX_set_rsa_padding(contexto.get(), RSA_PKCS1_PADDING) == 1
           && (!md || EVP_PKEY_CTX_set_signature_md(contexto.get(), md) == 1)
           && EVP_PKEY_verify(contexto.get(), completa.data(), completa.size(), hash.getValor().data(),
                              hash.getValor().size())
                  == 1;
}

void Chave::setCertificado(const Certificado& certificado)
{
    // Installs a new object instead of changing the old one, so copies of this key that share the
    // earlier certificate keep it.
    certificado_ = std::make_shared<Certificado>(certificado);
}

void Chave::setRequisicao(const Requisicao& requisicao)
{
    requisicao_ = std::make_shared<Requisicao>(requisicao);
}

} // namespace Qor::KMS::API
