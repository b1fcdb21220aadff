// The browser's native-messaging frame as the web-log host reads it: the input is what the
// browser wrote on the host's standard input. A message read whole must come back as the same
// frame, and its "url" must be found or refused cleanly.
#include "FuzzInput.h"
#include "MensagemNativa.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using Arquivo = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

Arquivo comConteudo(const std::uint8_t* data, std::size_t size)
{
    Arquivo arquivo(std::tmpfile(), &std::fclose);
    if (!arquivo || std::fwrite(data, 1, size, arquivo.get()) != size)
        std::abort();
    std::rewind(arquivo.get());
    return arquivo;
}

std::string conteudo(std::FILE* arquivo)
{
    std::rewind(arquivo);
    std::string texto;
    char bloco[4096];
    for (std::size_t n; (n = std::fread(bloco, 1, sizeof bloco, arquivo)) > 0;)
        texto.append(bloco, n);
    return texto;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Qor::KMS::WebLogger;
    Qor::Fuzz::quietLogs();
    Arquivo entrada = comConteudo(data, size);
    std::string mensagem;
    try {
        mensagem = readNativeMessage(entrada.get());
    } catch (const MensagemNativaInvalida&) {
        return 0;
    }
    // Exactly the frame was read, and it is echoed byte for byte.
    if (4 + mensagem.size() > size || std::ftell(entrada.get()) != static_cast<long>(4 + mensagem.size()))
        std::abort();
    Arquivo saida(std::tmpfile(), &std::fclose);
    writeNativeMessage(saida.get(), mensagem);
    if (conteudo(saida.get()) != Qor::Fuzz::text(data, 4 + mensagem.size()))
        std::abort();
    try {
        (void)urlDaMensagem(mensagem);
    } catch (const MensagemNativaInvalida&) {
    }
    return 0;
}
