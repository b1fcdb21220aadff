#pragma once

#include "LeituraDaResposta.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Qor::KMS::Web {

class SocketComPrazo;

// A session whose connection may be kept between requests, each new connection made to an
// address looked up outside the fork's section.
class SessaoPoco : public Poco::Net::HTTPSClientSession, public BytesDaConexao {
public:
    using Prazo = std::optional<std::chrono::steady_clock::time_point>;

    using HTTPSClientSession::HTTPSClientSession;

    // The deadline of the request under way, which the host name's look-up is held to.
    void limitaPor(std::shared_ptr<Prazo> prazo) { prazo_ = std::move(prazo); }

    // The library's sendRequest opens the connection it needs after a look-up of the host's
    // name inside the request's section (its reconnect): a fork would wait for as long as a
    // name look-up lasts (a resolver's time-outs: seconds). So that connection is opened here
    // first, when the library would open one: the name looked up outside the section, the
    // connection made to that address inside it through the session's own connect, which gives
    // the host's name to the TLS layer (SNI, the certificate's check); the Host header is the
    // name too. Through a proxy, the same for the proxy's name and its tunnel (see conecta).
    std::ostream& sendRequest(Poco::Net::HTTPRequest& request) override;

    // Whether the connection kept from an earlier request can no longer carry one. Between two
    // requests nothing is due on it: anything there to read is the peer's close (a restart of
    // the service, its idle time-out) or bytes nobody asked for. A request sent on it would be
    // lost or paired with the wrong answer, and whether it reached the service could not be
    // known; so it is never sent there. Looked at without waiting, and with one system call:
    // every request pays for the look.
    bool conexaoOciosaPerdida();

    // The request's own answer: an interim one before it (102 Processing, 103 Early Hints; the
    // library skips 100 Continue itself) is read and left (RFC 9110, 15.2). A 101 is taken as
    // final, since no request asks to switch protocols.
    std::istream& receiveResponse(Poco::Net::HTTPResponse& resposta) override;

    int proximoByte() override;
    int leBytes(char* buffer, int n) override;

protected:
    // A connection opened for the request under way is not one to reopen.
    bool mustReconnect() const override;

    // The library writes a request's first bytes again on a new connection when the write on a
    // kept one fails (its write, through its reconnect): so does this, with the connection
    // opened as sendRequest opens it.
    int write(const char* buffer, std::streamsize length) override;

private:
    // Whether the connections go through a proxy: one is set, and the host is not on the
    // library's list of those it bypasses.
    bool peloProxy() const { return !getProxyHost().empty() && !bypassProxy(); }

    // Whether the library opens the connections itself: through a proxy whose authentication
    // takes a challenge first (Digest, NTLM), which only a host's own process-wide proxy
    // settings for the library ask for; the library answers it on connections of its own.
    bool pelaBiblioteca() const
    {
        const ProxyAuthentication metodo = getProxyConfig().authMethod;
        return peloProxy() && metodo != PROXY_AUTH_NONE && metodo != PROXY_AUTH_HTTP_BASIC;
    }

    // A new connection to the host's address; through a proxy, to the proxy's, and a tunnel
    // from there to the host. The library's own tunnel would look up the proxy's name, connect
    // to it and wait for its answer on a connection of its own, all inside the request's
    // section: here the proxy's name is looked up outside it as the host's is, and the
    // session's own socket asks for the tunnel before its handshake, each wait outside the
    // section and within the request's deadline. For that connection the library's connect is
    // told of no proxy: it connects the socket to the address it is given, the TLS layer
    // naming the host as on a direct connection.
    void conecta();

    // Connects to one of the addresses within the request's deadline: the first that takes the
    // TCP connection, each next one tried beside those before after a short head start or at
    // once when one fails (Sockets::connectFirst); then the session's own connect on it (the
    // handshake, a proxy's tunnel). One that drops the connection before the request goes (a
    // reset or a cut in the handshake, a proxy that closes without answering) gives way to the
    // others, since nothing of the request has left. What the peer refuses (its TLS, a proxy's
    // answer other than 200) is the request's.
    template <typename Conecta>
    void aUmDosEnderecos(std::vector<std::string> enderecos, Poco::UInt16 porta,
                         SocketComPrazo& socket, Conecta&& conecta);

    // The request for a tunnel to the host, as the library makes its own: the host's name and
    // port, the connection to the proxy kept, the proxy's credentials as configured (Basic).
    std::string pedidoDeTunel();

    std::shared_ptr<Prazo> prazo_;
    // Whether the connection was opened by the request under way; whether its first write is
    // still to come.
    bool aberta_ = false;
    bool primeiraEscrita_ = false;
};

// The request's deadline, `limite` from the start of its call.
void comecaPrazo(Poco::Net::HTTPSClientSession& s,
                 std::optional<std::chrono::steady_clock::time_point>& prazo,
                 const Poco::Timespan& limite,
                 std::chrono::steady_clock::time_point inicio);

// The port a service's address names, else its scheme's well-known one; the target of a
// request for it.
Poco::UInt16 portaDe(const Poco::URI& uri);
std::string alvoDe(const Poco::URI& uri);

} // namespace Qor::KMS::Web
