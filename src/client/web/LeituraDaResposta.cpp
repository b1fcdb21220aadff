#include "LeituraDaResposta.h"

#include "ChamadasNaRede.h"

#include <Qor/KMS/Web/ClienteWebServiceBase.h>

#include <Poco/Net/NetException.h>

#include <algorithm>
#include <cstdint>

namespace Qor::KMS::Web {

namespace {

constexpr std::size_t maximo = ClienteWebServiceBase::maximoDaResposta;

Poco::Net::MessageException grandeDemais()
{
    const NaRede naRede;
    return Poco::Net::MessageException("The answer is larger than " + std::to_string(maximo) + " bytes");
}

// One line of a body in chunks, without its CR LF; a line far longer than any size line, or one
// the connection's end cuts, is refused.
std::string leLinha(BytesDaConexao& conexao)
{
    const NaRede naRede;
    constexpr std::size_t maximoDaLinha = 4096;
    std::string linha;
    for (;;) {
        const int c = conexao.proximoByte();
        if (c < 0)
            throw Poco::Net::MessageException("The answer ended inside its chunked body");
        if (c == '\n')
            break;
        if (linha.size() >= maximoDaLinha)
            throw Poco::Net::MessageException("The answer has a line of its chunked body too long");
        linha.push_back(static_cast<char>(c));
    }
    if (!linha.empty() && linha.back() == '\r')
        linha.pop_back();
    return linha;
}

int valorHexadecimal(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A body sent in chunks (RFC 9112, 7.1): each chunk's size line is hexadecimal digits, then
// only an extension (after ';') or blanks; a size past what is left of the bound is refused
// before its bytes are read; the chunks' trailer fields are read and left.
std::string leCorpoEmPartes(BytesDaConexao& conexao)
{
    std::string corpo;
    for (;;) {
        const std::string linha = leLinha(conexao);
        std::uint64_t tamanho = 0;
        std::size_t i = 0;
        for (; i < linha.size() && valorHexadecimal(linha[i]) >= 0; ++i) {
            tamanho = tamanho * 16 + static_cast<std::uint64_t>(valorHexadecimal(linha[i]));
            if (tamanho > maximo - corpo.size())
                throw grandeDemais();
        }
        const std::size_t resto = linha.find_first_not_of(" \t", i);
        if (i == 0 || (resto != std::string::npos && linha[resto] != ';'))
            throw Poco::Net::MessageException("The answer's chunk size is not a hexadecimal number: \""
                                              + linha.substr(0, 32) + "\"");
        if (tamanho == 0)
            break;
        char buffer[8192];
        for (std::uint64_t faltam = tamanho; faltam > 0;) {
            const int n = conexao.leBytes(buffer, static_cast<int>(std::min<std::uint64_t>(faltam, sizeof buffer)));
            if (n <= 0)
                throw Poco::Net::MessageException("The answer ended inside a chunk of its body");
            corpo.append(buffer, static_cast<std::size_t>(n));
            faltam -= static_cast<std::uint64_t>(n);
        }
        if (!leLinha(conexao).empty())
            throw Poco::Net::MessageException("A chunk of the answer is longer than its size says");
    }
    // The trailer: fields up to an empty line, as many as a header may have.
    for (int campos = 0; !leLinha(conexao).empty(); ++campos)
        if (campos >= 100)
            throw Poco::Net::MessageException("The answer's chunked body has too many trailer fields");
    return corpo;
}

} // namespace

std::string leCorpo(std::istream& in, BytesDaConexao& conexao, const Poco::Net::HTTPResponse& resposta,
                    bool semCorpo)
{
    const NaRede naRede;
    const bool temCorpo = !semCorpo && resposta.getStatus() >= 200
        && resposta.getStatus() != Poco::Net::HTTPResponse::HTTP_NO_CONTENT
        && resposta.getStatus() != Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED;
    if (temCorpo && resposta.getChunkedTransferEncoding())
        return leCorpoEmPartes(conexao);
    const bool temTamanho = temCorpo && resposta.hasContentLength();
    if (temTamanho && static_cast<std::uint64_t>(resposta.getContentLength64()) > maximo)
        throw grandeDemais();
    // A failure while reading (the deadline, a reset) is the request's failure, not the end of
    // a shorter body: the stream gives the library's exception back.
    in.exceptions(std::ios::badbit);
    std::string corpo;
    char buffer[8192];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n > maximo - corpo.size())
            throw grandeDemais();
        corpo.append(buffer, n);
    }
    if (temTamanho && corpo.size() < static_cast<std::uint64_t>(resposta.getContentLength64()))
        throw Poco::Net::MessageException("The answer ended after " + std::to_string(corpo.size())
                                          + " of the " + std::to_string(resposta.getContentLength64())
                                          + " bytes it said it had");
    return corpo;
}

} // namespace Qor::KMS::Web
