#include "LeituraDaResposta.h"

#include "ChamadasNaRede.h"

#include <Qor/KMS/Web/ClienteWebServiceBase.h>

#include <Poco/Net/NetException.h>

#include <cstdint>

namespace Qor::KMS::Web {

std::string leCorpo(std::istream& in, const Poco::Net::HTTPResponse& resposta, bool semCorpo)
{
    const NaRede naRede;
    constexpr std::size_t maximo = ClienteWebServiceBase::maximoDaResposta;
    const auto grandeDemais = [] {
        const NaRede naRede;
        return Poco::Net::MessageException("The answer is larger than " + std::to_string(maximo) + " bytes");
    };
    const bool temTamanho = !semCorpo && resposta.hasContentLength()
        && resposta.getStatus() != Poco::Net::HTTPResponse::HTTP_NO_CONTENT
        && resposta.getStatus() != Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED;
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
