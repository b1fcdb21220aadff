#pragma once

#include <Poco/Net/HTTPResponse.h>

#include <istream>
#include <string>

namespace Qor::KMS::Web {

// The body of an answer, at most ClienteWebServiceBase::maximoDaResposta bytes: one that says
// it is longer is refused before a byte of it is read, one that grows past it while it comes is
// refused there. One that ends before the length it said was cut on its way. semCorpo: an
// answer that has none whatever its header says (to a HEAD).
std::string leCorpo(std::istream& in, const Poco::Net::HTTPResponse& resposta, bool semCorpo = false);

} // namespace Qor::KMS::Web
