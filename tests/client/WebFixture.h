#pragma once

#include "TestEnvironment.h"
#include "TestHttpsServer.h"

#include <Qor/KMS/Web/ConfiguracaoServico.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Qor::Test {

// One CA and server certificate for the whole test program, and a fresh HTTPS server per test.
class WebFixture : public ::testing::Test {
protected:
    static const TestTls& tls()
    {
        static TestTls files = TestTls::make(TestEnvironment::current().tmp());
        return files;
    }

    void SetUp() override
    {
        TestHttpsServer::Options options;
        options.certFile = tls().serverCert;
        options.keyFile = tls().serverKey;
        server = std::make_unique<TestHttpsServer>(options);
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

    std::unique_ptr<TestHttpsServer> server;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

} // namespace Qor::Test
