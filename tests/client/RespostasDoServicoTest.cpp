#include "Poll.h"
#include "TabelaTcp.h"
#include "WebFixture.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/KMS/Web/PocoClienteWeb.h>

#include <Poco/Net/Context.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Qor::KMS::Web;

namespace {

// A TLS server in the test's hands on 127.0.0.1, for answers no HTTP server library would send:
// for each request that comes (its header read whole), the next of its answers goes out byte for
// byte. After an answer marked so, it sends a 408 on the connection, now idle, and closes it, as
// a server's idle time-out does. It counts the requests and the connections they came on.
class ServidorCru {
public:
    struct Resposta {
        std::string bytes;
        bool depois408 = false;
    };

    ServidorCru(const Qor::Test::TestTls& tls, std::vector<Resposta> respostas)
        : respostas_(std::move(respostas)),
          contexto_(new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, tls.serverKey, tls.serverCert, "",
                                           Poco::Net::Context::VERIFY_NONE)),
          escuta_(contexto_)
    {
        escuta_.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        escuta_.listen(8);
        servindo_ = std::thread([this] { serve(); });
    }
    ~ServidorCru()
    {
        parar_ = true;
        servindo_.join();
    }

    unsigned short port() const { return escuta_.address().port(); }
    int pedidos() const { return pedidos_; }
    int conexoes() const { return conexoes_; }

private:
    void serve()
    {
        while (!parar_) {
            if (!escuta_.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ))
                continue;
            try {
                Poco::Net::SecureStreamSocket conexao = escuta_.acceptConnection();
                ++conexoes_;
                atende(conexao);
            } catch (const Poco::Exception&) {
                // The client went: the next connection.
            }
        }
    }

    void atende(Poco::Net::SecureStreamSocket& conexao)
    {
        std::string lido;
        char buffer[4096];
        while (!parar_) {
            const std::size_t fim = lido.find("\r\n\r\n");
            if (fim == std::string::npos) {
                if (!conexao.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ))
                    continue;
                const int n = conexao.receiveBytes(buffer, sizeof buffer);
                if (n <= 0)
                    return;
                lido.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            lido.erase(0, fim + 4);
            const std::size_t esta = static_cast<std::size_t>(pedidos_++);
            if (esta >= respostas_.size())
                return;
            const Resposta& r = respostas_[esta];
            conexao.sendBytes(r.bytes.data(), static_cast<int>(r.bytes.size()));
            if (r.depois408) {
                const std::string tempo = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
                conexao.sendBytes(tempo.data(), static_cast<int>(tempo.size()));
                conexao.shutdown();
                conexao.close();
                return;
            }
        }
    }

    const std::vector<Resposta> respostas_;
    Poco::Net::Context::Ptr contexto_;
    Poco::Net::SecureServerSocket escuta_;
    std::atomic<bool> parar_{false};
    std::atomic<int> pedidos_{0};
    std::atomic<int> conexoes_{0};
    std::thread servindo_;
};

std::string json(const std::string& corpo)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(corpo.size())
        + "\r\n\r\n" + corpo;
}

std::string emPartes(const std::string& partes)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + partes;
}

// Whether a connection to 127.0.0.1:porta is closed at the server's end and not yet at the
// client's (CLOSE_WAIT): whatever the server sent before its close is there for the client to read.
bool fechadaPeloServidor(unsigned short porta)
{
    return Qor::Test::haSocketTcp("08", Qor::Test::Lado::Remoto, porta);
}

class RespostasDoServicoTest : public Qor::Test::WebFixture {};

// Answers as fronts and servers send them: an interim answer before the request's own is skipped
// and the final one read; a body in chunks is read whole, and one whose chunk size is not a
// hexadecimal number, or one far past the answers' bound (2^63), is refused as a connection
// error that says so, never taken as the body's end nor told as a fault of the system.
TEST_F(RespostasDoServicoTest, InterimAnswersAreSkippedAndABadChunkSizeIsRefusedWithAClearError)
{
    const struct {
        const char* caso;
        std::string resposta;
        std::string corpo; // the body read; empty: refused
        std::string erro;  // a part of the refusal's message
    } casos[] = {
        {"103 Early Hints first",
         "HTTP/1.1 103 Early Hints\r\nLink: </estilo.css>; rel=preload\r\n\r\n" + json("{\"a\":1}"), "{\"a\":1}", ""},
        {"102 Processing twice first",
         "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + json("{\"a\":2}"), "{\"a\":2}", ""},
        {"chunks with an extension and a trailer", emPartes("4;x=y\r\n{\"a\"\r\n3 \r\n:3}\r\n0\r\nX-Fim: 1\r\n\r\n"),
         "{\"a\":3}", ""},
        {"a chunk size of 2^63", emPartes("8000000000000000\r\n{}\r\n0\r\n\r\n"), "", "larger than"},
        {"a chunk size line that is not hexadecimal", emPartes("2\r\n{}\r\nzz\r\n{}\r\n0\r\n\r\n"), "",
         "not a hexadecimal number"},
        {"a chunk longer than its size", emPartes("1\r\n{}\r\n0\r\n\r\n"), "", "longer than its size"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        ServidorCru servidor(tls(), {{c.resposta}});
        PocoClienteWeb cliente(config("https://127.0.0.1:" + std::to_string(servidor.port())));
        std::int32_t status = 0;
        try {
            EXPECT_EQ(get(cliente, "/r", &status), c.corpo);
            EXPECT_EQ(status, 200);
            EXPECT_TRUE(c.erro.empty());
        } catch (const ExcecaoConexao& e) {
            EXPECT_FALSE(c.erro.empty()) << e.message();
            EXPECT_NE(e.message().find(c.erro), std::string::npos) << e.message();
        } catch (const Qor::Exception& e) {
            ADD_FAILURE() << e.className() << ": " << e.message();
        }
        EXPECT_EQ(servidor.pedidos(), 1);
    }
}

// A server that sends a 408 on a kept connection once it has been idle a while and closes it
// (RFC 9110, 15.5.9): the next request goes on a new connection, with no error and sent once.
TEST_F(RespostasDoServicoTest, A408OnAnIdleKeptConnectionCostsTheNextRequestNothing)
{
    ServidorCru servidor(tls(), {{json("{\"a\":1}"), true}, {json("{\"a\":2}")}});
    PocoClienteWeb cliente(config("https://127.0.0.1:" + std::to_string(servidor.port())));
    EXPECT_EQ(get(cliente, "/r"), "{\"a\":1}");
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return fechadaPeloServidor(servidor.port()); }));
    EXPECT_EQ(get(cliente, "/r"), "{\"a\":2}");
    EXPECT_EQ(servidor.pedidos(), 2);
    EXPECT_EQ(servidor.conexoes(), 2);
}

} // namespace
