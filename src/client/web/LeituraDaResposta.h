#pragma once

#include <Poco/Net/HTTPResponse.h>

#include <istream>
#include <string>

namespace Qor::KMS::Web {

// The bytes of the connection an answer comes on, as its session holds them: the next one (a
// negative number at the connection's end), or up to `n` of them (0 at the end). Each wait is
// the session's, within the request's deadline.
class BytesDaConexao {
public:
    virtual int proximoByte() = 0;
    virtual int leBytes(char* buffer, int n) = 0;

protected:
    ~BytesDaConexao() = default;
};

// The body of an answer, at most ClienteWebServiceBase::maximoDaResposta bytes: one that says
// it is longer is refused before a byte of it is read, one that grows past it while it comes is
// refused there. One that ends before the length it said was cut on its way. semCorpo: an
// answer that has none whatever its header says (to a HEAD). `in` is the body as the network
// library reads it; a body in chunks is read here from the connection instead, each chunk's
// size checked as it comes (hexadecimal digits, within the bound), since the library's reader
// takes a size line it cannot read for the body's end.
std::string leCorpo(std::istream& in, BytesDaConexao& conexao, const Poco::Net::HTTPResponse& resposta,
                    bool semCorpo = false);

} // namespace Qor::KMS::Web
