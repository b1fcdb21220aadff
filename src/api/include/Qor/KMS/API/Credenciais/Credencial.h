#pragma once

#include <Qor/Export.h>

#include <string>

namespace Qor::KMS::API::Credenciais {

// What authorises one operation on a compartment. The value is a secret: it is wiped when the
// object goes.
class KEYHUB_API Credencial {
public:
    // The text form of a kind is a wire format (credential headers, stored compartment rows).
#define QOR_KMS_CREDENCIAL_TIPOS(X)                                                              \
    X(PIN, 0)                                                                                    \
    X(PIN_CIFRADO, 1)                                                                            \
    X(PIN_SEMANTICO, 2)                                                                          \
    X(PUK, 3)                                                                                    \
    X(PUK_CIFRADO, 4)                                                                            \
    X(PUK_SEMANTICO, 5)                                                                          \
    X(VOUCHER, 6)                                                                                \
    X(VOUCHER_CIFRADO, 7)                                                                        \
    X(OTP, 8)                                                                                    \
    X(TOKEN_ASSINATURA, 9)                                                                       \
    X(PSC, 10)                                                                                   \
    X(INDEFINIDO, 11)

    // Fixed to int: a kind outside the table (from a caller or a stored record) is still a
    // value, refused or mapped where it is read, never undefined behaviour.
    enum Tipo : int {
#define QOR_KMS_CREDENCIAL_ENUM(NOME, VALOR) NOME = VALOR,
        QOR_KMS_CREDENCIAL_TIPOS(QOR_KMS_CREDENCIAL_ENUM)
#undef QOR_KMS_CREDENCIAL_ENUM
    };

    Credencial(const std::string& valor, Tipo tipo);
    Credencial(const Credencial& other) = default;
    Credencial& operator=(const Credencial& other);
    virtual ~Credencial();

    const std::string& getValor() const noexcept { return valor_; }
    Tipo getTipo() const noexcept { return tipo_; }

    // The text of a kind; empty for a value outside the table.
    static std::string tipoToString(Tipo tipo);
    // The kind whose text equals the whole argument (case-sensitive); INDEFINIDO otherwise.
    static Tipo tipoFromString(const std::string& texto);

private:
    std::string valor_;
    Tipo tipo_;
};

// Overwrites a secret text with zeros (its length, not its spare capacity).
KEYHUB_API void apagaSegredo(std::string& segredo) noexcept;

} // namespace Qor::KMS::API::Credenciais
