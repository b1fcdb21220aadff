/*
 * Defines the API's exception classes by running two lists through row macros. Classes in the
 * credential attempt list also get a constructor that stores dataAlteracao and the remaining
 * attempts, before QOR_EXCEPTION_DEFINE_MEMBERS adds the rest. A new class therefore belongs in a
 * list, not in code written here.
 */
#include <Qor/KMS/API/Excecoes.h>

#include <typeinfo>
#include <utility>

namespace Qor::KMS::API {

QOR_KMS_API_EXCEPTIONS(QOR_EXCEPTION_DEFINE_ROW)

#define QOR_KMS_API_DEFINE_ATTEMPT(CLS, BASE, NAME)                                              \
    CLS::CLS(std::string dataAlteracao, int tentativasRestantes, const std::string& message,     \
             const std::string& key, int code)                                                   \
        : BASE(message, key, code), dataAlteracao_(std::move(dataAlteracao)),                    \
          tentativasRestantes_(tentativasRestantes)                                              \
    {                                                                                            \
    }                                                                                            \
    QOR_EXCEPTION_DEFINE_MEMBERS(CLS, BASE, NAME)

QOR_KMS_API_CREDENTIAL_ATTEMPT_EXCEPTIONS(QOR_KMS_API_DEFINE_ATTEMPT)

} // namespace Qor::KMS::API
