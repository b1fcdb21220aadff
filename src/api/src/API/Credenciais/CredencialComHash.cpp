/*
 * Gives a credential the SHA-256 of its value as hex text, computed once at construction, and
 * calls apagaSegredo on that text when it is replaced or destroyed.
 */
#include <Qor/KMS/API/Credenciais/CredencialComHash.h>

#include <Qor/Excecoes.h>
#include <Qor/Platform/OpenSsl.h>

#include <openssl/evp.h>

namespace Qor::KMS::API::Credenciais {

namespace {
std::string sha256Hex(const std::string& valor)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    unsigned char resumo[EVP_MAX_MD_SIZE];
    unsigned int tamanho = 0;
    if (!EVP_Digest(valor.data(), valor.size(), resumo, &tamanho, EVP_sha256(), nullptr))
        throw ExcecaoSistema("SHA-256 indisponível");
    static const char digitos[] = "0123456789abcdef";
    std::string hex;
    // SHA-256 gives 32 bytes, so 64 characters are reserved up front; a byte 0xA7 becomes "a7".
    hex.reserve(tamanho * 2);
    for (unsigned int i = 0; i < tamanho; ++i) {
        hex.push_back(digitos[resumo[i] >> 4]);
        hex.push_back(digitos[resumo[i] & 0x0F]);
    }
    OPENSSL_cleanse(resumo, sizeof resumo);
    return hex;
}
} // namespace

CredencialComHash::CredencialComHash(const std::string& valor, const Tipo& tipo)
    : Credencial(valor, tipo), hash_(sha256Hex(valor))
{
}

CredencialComHash& CredencialComHash::operator=(const CredencialComHash& other)
{
    // Without this test, self-assignment would run apagaSegredo on the very hash_ that is copied
    // next.
    if (this != &other) {
        Credencial::operator=(other);
        apagaSegredo(hash_);
        hash_ = other.hash_;
    }
    return *this;
}

CredencialComHash::~CredencialComHash()
{
    apagaSegredo(hash_);
}

} // namespace Qor::KMS::API::Credenciais
