#pragma once

#include "ScopedEnv.h"
#include "TestEnvironment.h"
#include "TestHttpsServer.h"

#include <Qor/KMS/Web/ClienteWebServiceBase.h>
#include <Qor/KMS/Web/ConfiguracaoServico.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Qor::Test {

// One CA and server certificate for the whole test program, and a fresh HTTPS server per test;
// shared by the web clients' and the portal's tests.
class WebFixture : public ::testing::Test {
protected:
    static const TestTls& tls()
    {
        static TestTls files = TestTls::make(TestEnvironment::current().tmp());
        return files;
    }

    void SetUp() override { server = std::make_unique<TestHttpsServer>(serverOptions()); }

    // A server with the test certificate; with pedeCertificadoCliente it asks the client for a
    // certificate from the test CA.
    static TestHttpsServer::Options serverOptions(bool pedeCertificadoCliente = false)
    {
        TestHttpsServer::Options options;
        options.certFile = tls().serverCert;
        options.keyFile = tls().serverKey;
        if (pedeCertificadoCliente)
            options.clientCaFile = tls().caCert;
        return options;
    }

    void TearDown() override { server.reset(); }

    // A configuration for the test server (or another address), trusting the test CA.
    static Qor::KMS::Web::ConfiguracaoServico config(const std::string& url, int timeout = 3,
                                                     bool usarProxySO = false)
    {
        Qor::KMS::Web::ParametrosSSL ssl;
        ssl.caminhoCA = tls().caCert;
        return Qor::KMS::Web::ConfiguracaoServico(url, ssl,
                                                  Qor::KMS::Web::ConfiguracaoProxy(usarProxySO),
                                                  timeout);
    }

    // Issues a client certificate from the test CA as name, its key encrypted with "s3nha", and
    // gives the certificate, the key and the password to cfg.
    static void presentClientCertificate(Qor::KMS::Web::ConfiguracaoServico& cfg,
                                         const std::string& name, const std::string& commonName)
    {
        auto [cert, key] = tls().issue(name, commonName, "s3nha");
        cfg.parametrosSSL.certificadoCliente = readFile(cert);
        cfg.parametrosSSL.chavePrivada = readFile(key);
        cfg.parametrosSSL.senhaChave = "s3nha";
    }

    // A GET without body, query or headers through a web client.
    static std::string get(Qor::KMS::Web::ClienteWebServiceBase& c, const std::string& path,
                           std::int32_t* status = nullptr, std::uint32_t* total = nullptr,
                           std::int32_t extra = 0)
    {
        std::int32_t s = 0;
        std::uint32_t t = 0;
        return c.doRequest(path, "", "", {}, "GET", "", status ? status : &s, total ? total : &t,
                           extra);
    }

    // An openssl s_server answering on a port of 127.0.0.1 with the given arguments; the caller
    // waits for the port.
    static std::unique_ptr<TestProcess> opensslServer(unsigned short port,
                                                      const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                        "-www", "-quiet"};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<TestProcess>("openssl", all);
    }

    // The s_server arguments of servers every web client must refuse.
    struct TlsServer {
        const char* nome;
        std::vector<std::string> args;
    };
    static std::vector<TlsServer> refusedTlsServers()
    {
        const TestTls outra = TestTls::make(TestEnvironment::current().tmp());
        const TestTls vencida = TestTls::make(TestEnvironment::current().tmp(), true);
        return {
            {"untrusted CA", {"-cert", outra.serverCert, "-key", outra.serverKey}},
            {"expired certificate", {"-cert", vencida.serverCert, "-key", vencida.serverKey}},
            {"anonymous cipher", {"-nocert", "-tls1_2", "-cipher", "aNULL:@SECLEVEL=0"}},
        };
    }

    std::unique_ptr<TestHttpsServer> server;
};

} // namespace Qor::Test
