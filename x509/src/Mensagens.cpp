/*
 * Finds a message by exact key in a constant table built from the QOR_X509_MENSAGENS list; an
 * unknown key gives null.
 */
#include <Qor/X509/Mensagens.h>

namespace Qor::X509 {

namespace {
#define QOR_X509_ROW(ID, KEY, CODE, TEXT) Mensagens::ID,
const Mensagem CATALOGO[] = {QOR_X509_MENSAGENS(QOR_X509_ROW)};
#undef QOR_X509_ROW
} // namespace

const Mensagem* procuraMensagem(const std::string& chave)
{
    for (const Mensagem& m : CATALOGO)
        if (chave == m.chave)
            return &m;
    return nullptr;
}

} // namespace Qor::X509
