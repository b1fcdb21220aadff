#pragma once

#include <Qor/Export.h>

#include <list>
#include <string>
#include <vector>

namespace Qor::KMS::API {

class Chave;

// What to sign: the key and the hashes, in request order.
class KEYHUB_API ContextoDeAssinatura {
public:
    class KEYHUB_API Hash {
    public:
// X(name, value, OpenSSL's name of the digest, which gives the DigestInfo the service wraps the
// hash in (MD5-SHA1: none, its 36 bytes are signed as they are); nullptr for UNKNOWN)
#define QOR_KMS_HASH_ALGORITMOS(X)                                                               \
    X(MD5, 0, "MD5")                                                                             \
    X(MD5SHA1, 1, "MD5-SHA1")                                                                    \
    X(SHA1, 2, "SHA1")                                                                           \
    X(SHA224, 3, "SHA224")                                                                       \
    X(SHA256, 4, "SHA256")                                                                       \
    X(SHA384, 5, "SHA384")                                                                       \
    X(SHA512, 6, "SHA512")                                                                       \
    X(UNKNOWN, 7, nullptr)

        // Fixed to int: a value the service or a caller sends outside the table is still a value
        // (refused where it is read), never undefined behaviour.
        enum Algoritmo : int {
#define QOR_KMS_HASH_ENUM(NOME, VALOR, RESUMO) NOME = VALOR,
            QOR_KMS_HASH_ALGORITMOS(QOR_KMS_HASH_ENUM)
#undef QOR_KMS_HASH_ENUM
        };

        Hash(const std::vector<unsigned char>& valor, Algoritmo algoritmo);

        const std::vector<unsigned char>& getValor() const noexcept { return valor_; }
        Algoritmo getAlgoritmo() const noexcept { return algoritmo_; }

        // Throws ExcecaoAlgoritmoHashInvalido for a value outside the table.
        static std::string algoritmoToString(const Algoritmo& algoritmo);
        // OpenSSL's name of the algorithm's digest (MD5SHA1: "MD5-SHA1", signed without a
        // DigestInfo); nullptr for UNKNOWN and a value outside the table.
        static const char* nomeDoResumo(Algoritmo algoritmo) noexcept;

    private:
        std::vector<unsigned char> valor_;
        Algoritmo algoritmo_;
    };

    ContextoDeAssinatura(const std::string& identificadorDaChave, const std::string& uuidChave,
                         bool codificarAlgoritmo);
    ContextoDeAssinatura(const Chave& chave, bool codificarAlgoritmo);
    ContextoDeAssinatura(const ContextoDeAssinatura& other) = default;
    ContextoDeAssinatura& operator=(const ContextoDeAssinatura& other) = default;
    ~ContextoDeAssinatura();

    const std::string& getIdentificadorDaChave() const noexcept { return identificadorDaChave_; }
    const std::string& getUuidChave() const noexcept { return uuidChave_; }
    const std::list<Hash>& getHashes() const noexcept { return hashes_; }
    std::list<Hash>& getHashes() noexcept { return hashes_; }
    bool getCodificarAlgoritmo() const noexcept { return codificarAlgoritmo_; }
    void setCodificarAlgoritmo(bool v) noexcept { codificarAlgoritmo_ = v; }

private:
    std::string identificadorDaChave_;
    std::string uuidChave_;
    std::list<Hash> hashes_;
    bool codificarAlgoritmo_;
};

} // namespace Qor::KMS::API
