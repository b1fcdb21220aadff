#pragma once

#include <Poco/Exception.h>
#include <Poco/Net/SSLException.h>

#include <functional>

namespace Qor::KMS::Web {

// A failure of the TLS layer that is the connection's end under it, with no word of TLS (the
// peer, or something on the way, closed or reset it), is thrown as the connection fault it is;
// any other is left to its caller.
void lancaSeCortada(const Poco::Net::SSLException& e);

// Runs a request's steps, and turns a failure of the network library into the system's own:
// of TLS, ExcecaoSSL; of the connection, ExcecaoConexao; the deadline, ExcecaoTimeout; any
// other, Qor::ExcecaoSistema. `falhou` is told first, with the failure's class for the log.
using AoFalhar = std::function<void(const char* classe, const Poco::Exception& e)>;
void traduzFalhas(const std::function<void()>& passos, const AoFalhar& falhou);

} // namespace Qor::KMS::Web
