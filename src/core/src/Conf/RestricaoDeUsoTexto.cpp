/*
 * Chooses the usage-restriction message, full or short, for a product name, and falls back to a
 * generic text when no table row matches.
 */
#include <Qor/KMS/Conf/RestricaoDeUsoTexto.h>

#include <Poco/String.h>

namespace Qor::KMS::Conf {

const char* const RESUMO_RESTRICAO_GENERICO =
    "Uso restrito pelo titular. Utilize o navegador com a extensão KMS.";

namespace {

struct TextoProduto {
    const char* produto;
    const char* completo;
    const char* resumido;
};

// Both texts must be filled in for a new row, because each is turned into a std::string and a null
// pointer cannot be.
const TextoProduto PRODUTOS[] = {
    {"Tremolin",
     "Este certificado possui restrição de uso. Para utilizá-lo no aplicativo desktop, faça o "
     "upgrade do seu certificado Tremolin.",
     "Restrição de uso. Faça o upgrade do Tremolin para utilizá-lo."},
};

const char* const COMPLETO_GENERICO =
    "Este certificado possui restrição de uso e não pode ser utilizado por este aplicativo. "
    "Entre em contato com o titular do certificado.";

const TextoProduto* procura(const std::string& produto)
{
    if (produto.empty())
        return nullptr;
    // "TREMOLIN" finds the "Tremolin" row, while "Tremolin " with a trailing space differs in
    // length and gets the generic text.
    for (const TextoProduto& linha : PRODUTOS) {
        // icompare folds ASCII letters only and requires equal lengths.
        if (Poco::icompare(produto, std::string(linha.produto)) == 0)
            return &linha;
    }
    return nullptr;
}

} // namespace

std::string mensagemRestricaoDeUso(const std::string& produto)
{
    const TextoProduto* linha = procura(produto);
    return linha ? linha->completo : COMPLETO_GENERICO;
}

std::string mensagemRestricaoDeUsoResumida(const std::string& produto)
{
    const TextoProduto* linha = procura(produto);
    return linha ? linha->resumido : RESUMO_RESTRICAO_GENERICO;
}

} // namespace Qor::KMS::Conf
