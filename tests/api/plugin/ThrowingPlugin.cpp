/*
 * Exports an unmangled function that throws an API exception out of a plugin.
 */
#include <Qor/KMS/API/Excecoes.h>

extern "C" __attribute__((visibility("default"))) void throwWrongPin()
{
    throw Qor::KMS::API::ExcecaoAutenticacaoPin("2026-01-02T03:04:05Z", 2, "PIN incorreto.",
                                                 "kms.erro.autenticacao.pin");
}
