#pragma once

#include <Qor/Excecoes.h>

namespace Qor::KMS::PKCS11 {

// The module's own errors. X(class, base, display name).
#define QOR_KMS_PKCS11_EXCEPTIONS(X)                                                             \
    X(ExcecaoAtributoInvalido, ::Qor::ExcecaoSistema, "Atributo inválido.")                       \
    X(ExcecaoParametroInvalido, ::Qor::ExcecaoSistema, "Parâmetro inválido.")

QOR_KMS_PKCS11_EXCEPTIONS(QOR_EXCEPTION_DECLARE_ROW)

} // namespace Qor::KMS::PKCS11
