#include "MensagemNativa.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <algorithm>

namespace Qor::KMS::WebLogger {

namespace {

constexpr std::size_t BYTES_TAMANHO = 4;
constexpr std::size_t BLOCO_LEITURA = 64 * 1024;

bool espacoJson(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the object that opens the message ends (one past its closing brace), found by its
// brackets outside strings; npos when the message does not open with an object or never closes
// it, which the parser refuses by itself.
std::size_t fimDoObjeto(const std::string& mensagem)
{
    std::size_t i = 0;
    while (i < mensagem.size() && espacoJson(mensagem[i]))
        ++i;
    if (i == mensagem.size() || mensagem[i] != '{')
        return std::string::npos;
    int profundidade = 0;
    bool emTexto = false;
    for (; i < mensagem.size(); ++i) {
        const char c = mensagem[i];
        if (emTexto) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                emTexto = false;
        } else if (c == '"') {
            emTexto = true;
        } else if (c == '{' || c == '[') {
            ++profundidade;
        } else if ((c == '}' || c == ']') && --profundidade == 0) {
            return i + 1;
        }
    }
    return std::string::npos;
}

} // namespace

std::string readNativeMessage(std::FILE* entrada)
{
    unsigned char tamanhoLido[BYTES_TAMANHO];
    if (std::fread(tamanhoLido, 1, BYTES_TAMANHO, entrada) != BYTES_TAMANHO)
        throw MensagemNativaInvalida("a entrada terminou antes do tamanho da mensagem");
    std::uint32_t tamanho = 0;
    for (std::size_t i = BYTES_TAMANHO; i-- > 0;)
        tamanho = (tamanho << 8) | tamanhoLido[i];
    if (tamanho > TAMANHO_MAXIMO_MENSAGEM)
        throw MensagemNativaInvalida("mensagem de " + std::to_string(tamanho) + " bytes excede o máximo de "
                                     + std::to_string(TAMANHO_MAXIMO_MENSAGEM));

    // Grows with what actually arrives, so a short input never costs the announced size.
    std::string mensagem;
    while (mensagem.size() < tamanho) {
        const std::size_t inicio = mensagem.size();
        const std::size_t pedido = std::min<std::size_t>(BLOCO_LEITURA, tamanho - inicio);
        mensagem.resize(inicio + pedido);
        const std::size_t lidos = std::fread(&mensagem[inicio], 1, pedido, entrada);
        mensagem.resize(inicio + lidos);
        if (lidos < pedido)
            throw MensagemNativaInvalida("a entrada terminou após " + std::to_string(mensagem.size()) + " de "
                                         + std::to_string(tamanho) + " bytes da mensagem");
    }
    return mensagem;
}

std::string urlDaMensagem(const std::string& mensagem)
{
    // The parser takes some bytes (0xFF among them) for the end of its input: whatever follows
    // the object is checked here, and only white space may.
    const std::size_t fim = fimDoObjeto(mensagem);
    if (fim != std::string::npos
        && !std::all_of(mensagem.begin() + static_cast<std::ptrdiff_t>(fim), mensagem.end(), espacoJson))
        throw MensagemNativaInvalida("bytes após o objeto JSON da mensagem");
    try {
        Poco::JSON::Parser parser;
        const Poco::Dynamic::Var raiz = parser.parse(mensagem);
        if (raiz.type() != typeid(Poco::JSON::Object::Ptr))
            throw MensagemNativaInvalida("mensagem não é um objeto JSON");
        const Poco::JSON::Object::Ptr objeto = raiz.extract<Poco::JSON::Object::Ptr>();
        if (!objeto->has("url") || objeto->isNull("url"))
            throw MensagemNativaInvalida("mensagem sem \"url\"");
        return objeto->get("url").convert<std::string>();
    } catch (const Poco::Exception& e) {
        throw MensagemNativaInvalida("mensagem JSON ilegível: " + e.displayText());
    }
}

void writeNativeMessage(std::FILE* saida, const std::string& mensagem)
{
    if (mensagem.size() > TAMANHO_MAXIMO_MENSAGEM)
        throw RespostaNaoEnviada("resposta de " + std::to_string(mensagem.size()) + " bytes excede o máximo");
    const auto tamanho = static_cast<std::uint32_t>(mensagem.size());
    std::string quadro(BYTES_TAMANHO, '\0');
    for (std::size_t i = 0; i < BYTES_TAMANHO; ++i)
        quadro[i] = static_cast<char>((tamanho >> (8 * i)) & 0xFF);
    quadro += mensagem;
    if (std::fwrite(quadro.data(), 1, quadro.size(), saida) != quadro.size() || std::fflush(saida) != 0)
        throw RespostaNaoEnviada("a saída padrão não aceitou a resposta inteira");
}

} // namespace Qor::KMS::WebLogger
