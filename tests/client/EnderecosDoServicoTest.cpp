#include "ChildProcess.h"
#include "Poll.h"
#include "WebFixture.h"

#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/KMS/Web/PocoClienteWeb.h>
#include <Qor/KMS/Web/WinHttpClienteWeb.h>
#include <Qor/Platform/Sockets.h>

#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

using namespace Qor::KMS::Web;
using Qor::Test::TestHttpsServer;

namespace {

// A network of the test's own, made in the forked child that runs a case: the loopback up, and
// a link (a veth pair) on which the addresses 10.77.0.x and fd77::x other than .1 answer nothing:
// their neighbour entries name a MAC address nobody has, so a connection's SYN leaves and never
// comes back, as behind a firewall that drops or a route gone dead. Names come from a hosts file
// of the test's own, in a mount namespace of the child's; the resolver's preferences are the C
// library's defaults changed by `gai` (the system's /etc/gai.conf is covered by it).
bool redeDoTeste(const std::string& pasta, const std::string& nome, const std::vector<std::string>& enderecos,
                 const std::string& gai)
{
    std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
    for (const std::string& e : enderecos)
        hosts += e + " " + nome + "\n";
    Qor::Test::writeFile(pasta + "/hosts", hosts);
    Qor::Test::writeFile(pasta + "/gai.conf", gai);
    if (::mount((pasta + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return false;
    if (Qor::Test::run("test -e /etc/gai.conf") == 0
        && ::mount((pasta + "/gai.conf").c_str(), "/etc/gai.conf", nullptr, MS_BIND, nullptr) != 0)
        return false;
    std::string comandos = "ip link set lo up && ip link add v0 type veth peer name v1"
                           " && ip link set v0 up && ip link set v1 up"
                           " && ip addr add 10.77.0.1/24 dev v0 && ip -6 addr add fd77::1/64 dev v0 nodad";
    for (int i = 2; i <= 5; ++i) {
        const std::string n = std::to_string(i);
        comandos += " && ip neigh add 10.77.0." + n + " lladdr 02:00:00:00:00:0" + n + " dev v0 nud permanent";
        comandos += " && ip -6 neigh add fd77::" + n + " lladdr 02:00:00:00:00:0" + n + " dev v0 nud permanent";
    }
    return Qor::Test::run("(" + comandos + ") >/dev/null 2>&1") == 0;
}

class EnderecosDoServicoTest : public Qor::Test::WebFixture {};

// A name whose first addresses never answer and a later one is the service's: the request goes
// to the addresses in the order the system's resolver prefers them (the C library's sort: IPv6
// before IPv4 here), each next one tried after a short head start, and is answered well within
// its deadline, where waiting out a dead address's connection would have spent all of it. An
// address that takes the connection and cuts its TLS handshake gives way to the next one too:
// nothing of the request had left. Both transports, the system-proxy one's connection made
// ahead of libcurl's (which would give the dead address its share of the connect time-out).
TEST_F(EnderecosDoServicoTest, ANameWhoseFirstAddressesAreDeadIsReachedAtTheOneThatAnswersInTheSystemsOrder)
{
    // Named, not bound: the child's lambda takes them.
    const std::pair<std::string, std::string> emitido = tls().issue("servico", "servico.test");
    const std::string cert = emitido.first, chave = emitido.second;
    const int prazo = 8; // seconds
    const struct {
        const char* caso;
        std::vector<std::string> enderecos; // as the hosts file lists them
        std::vector<std::string> ordem;     // as the resolver gives them
        std::string servico;                // where the service listens
        std::string corta = {};             // where something takes the connection and cuts its TLS handshake
        bool sistemaProxy = false;          // the system-proxy transport (libcurl's) rather than Poco
        std::string gai = {};               // the resolver's preferences, as /etc/gai.conf writes them
        bool proxyIsento = false;           // a proxy in the environment, whose no_proxy exempts the name
    } casos[] = {
        {"a dead IPv4 address, then the service's IPv6 one", {"10.77.0.2", "::1"}, {"::1", "10.77.0.2"}, "::1"},
        {"a dead IPv6 address the system prefers, then the service's IPv4 one", {"127.0.0.1", "fd77::2"},
         {"fd77::2", "127.0.0.1"}, "127.0.0.1"},
        {"four dead addresses before the service's", {"127.0.0.1", "fd77::2", "fd77::3", "fd77::4", "fd77::5"},
         {"fd77::2", "fd77::3", "fd77::4", "fd77::5", "127.0.0.1"}, "127.0.0.1"},
        {"the address the system prefers cuts the TLS handshake", {"127.0.0.1", "::1"}, {"::1", "127.0.0.1"},
         "127.0.0.1", "::1"},
        {"system proxy: two IPv4 addresses, the one the system prefers dead", {"127.0.0.1", "10.77.0.2"},
         {"10.77.0.2", "127.0.0.1"}, "127.0.0.1", "", true,
         "precedence ::ffff:10.77.0.0/120 100\nprecedence ::ffff:0:0/96 10\n"},
        {"system proxy: four dead addresses before the service's",
         {"127.0.0.1", "fd77::2", "fd77::3", "fd77::4", "fd77::5"},
         {"fd77::2", "fd77::3", "fd77::4", "fd77::5", "127.0.0.1"}, "127.0.0.1", "", true},
        {"system proxy: the address the system prefers cuts the TLS handshake", {"127.0.0.1", "::1"},
         {"::1", "127.0.0.1"}, "127.0.0.1", "::1", true},
        {"system proxy: a proxy the name is exempt from, four dead addresses before the service's",
         {"127.0.0.1", "fd77::2", "fd77::3", "fd77::4", "fd77::5"},
         {"fd77::2", "fd77::3", "fd77::4", "fd77::5", "127.0.0.1"}, "127.0.0.1", "", true, "", true},
    };
    const std::string pasta = Qor::Test::TestEnvironment::current().tmp();
    int n = 0;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const std::string resultado = pasta + "/enderecos" + std::to_string(++n) + ".txt";
        const int pid = Qor::Test::startInNamespaces(CLONE_NEWNS | CLONE_NEWNET, [&] {
            if (!redeDoTeste(pasta, "servico.test", c.enderecos, c.gai))
                return 2;
            for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                                      "no_proxy", "NO_PROXY"})
                ::unsetenv(proxy);
            // A proxy at a dead address: a request that went through it would never be answered.
            if (c.proxyIsento) {
                ::setenv("https_proxy", "http://10.77.0.3:3128", 1);
                ::setenv("no_proxy", "localhost, .test", 1);
            }
            std::ostringstream saida;
            std::string ordem;
            for (const std::string& e : Qor::Platform::Sockets::addressesOf("servico.test"))
                ordem += e + " ";
            saida << "ordem=" << ordem << "\n";
            TestHttpsServer::Options opcoes = serverOptions();
            opcoes.certFile = cert;
            opcoes.keyFile = chave;
            opcoes.host = c.servico;
            TestHttpsServer servidor(opcoes);
            servidor.on("GET", "/r", TestHttpsServer::Response{200, "{}"});
            const unsigned short porta = servidor.port();
            // Takes each connection and closes it at once, before the handshake's answer.
            Poco::Net::ServerSocket corta;
            std::atomic<bool> parar{false};
            std::atomic<int> cortadas{0};
            std::thread cortando;
            if (!c.corta.empty()) {
                Qor::Test::listenAlone(corta, porta, 8, c.corta);
                cortando = std::thread([&] {
                    while (!parar)
                        if (corta.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ)) {
                            corta.acceptConnection().close();
                            ++cortadas;
                        }
                });
            }
            const std::string url = "https://servico.test:" + std::to_string(porta);
            std::unique_ptr<ClienteWebServiceBase> cliente;
            if (c.sistemaProxy)
                cliente = std::make_unique<WinHttpClienteWeb>(config(url, prazo, true));
            else
                cliente = std::make_unique<PocoClienteWeb>(config(url, prazo));
            const auto inicio = std::chrono::steady_clock::now();
            std::string fim;
            try {
                fim = get(*cliente, "/r") == "{}" ? "respondido" : "corpo";
            } catch (const Qor::Exception& e) {
                fim = std::string(e.className()) + ": " + e.message();
            }
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()
                                                                                  - inicio);
            saida << "fim=" << fim << "\nms=" << ms.count() << "\n";
            saida << "pedidos=" << servidor.requests().size() << "\n";
            parar = true;
            if (cortando.joinable())
                cortando.join();
            saida << "cortadas=" << (cortadas > 0 ? "sim" : "nao") << "\n";
            Qor::Test::writeFile(resultado, saida.str());
            return 0;
        });
        if (pid < 0)
            GTEST_SKIP() << "no network namespace can be made here";
        const std::optional<int> status = Qor::Test::waitForChildProcess(pid, Qor::Test::timeLeft());
        ASSERT_EQ(status, std::optional<int>(0)) << "2: the test's network could not be made";
        const std::string lido = Qor::Test::readFile(resultado);
        std::string ordem;
        for (const std::string& e : c.ordem)
            ordem += e + " ";
        EXPECT_NE(lido.find("ordem=" + ordem + "\n"), std::string::npos) << lido;
        EXPECT_NE(lido.find("fim=respondido\n"), std::string::npos) << lido;
        EXPECT_NE(lido.find("pedidos=1\n"), std::string::npos) << lido;
        // The dead addresses' head starts, not a share of the deadline each.
        const std::size_t ms = lido.find("ms=");
        EXPECT_LT(ms == std::string::npos ? prazo * 1000 : std::stoi(lido.substr(ms + 3)), prazo * 1000 / 3) << lido;
        EXPECT_NE(lido.find(std::string("cortadas=") + (c.corta.empty() ? "nao" : "sim")), std::string::npos) << lido;
        std::cerr << c.caso << ": " << Qor::Test::oneLine(lido) << "\n";
    }
}

} // namespace
