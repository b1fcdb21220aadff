#include "WebFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class SaidaDoProcessoTest : public Qor::Test::WebFixture {};

// A host that loaded keyhub at run time exits while a thread of its readies the web transport
// (as a first signature's renewal does), its own clean-up registered before the load waiting for
// that thread: the exit destroys the TLS library's objects right after the web library's end,
// while the thread still decodes a large CA bundle. The thread never makes its TLS context from
// what the exit destroyed (whose lock this C library refuses once destroyed: "System
// exception"); it is refused as the process ends, or it was done before the exit went on.
TEST_F(SaidaDoProcessoTest, AThreadReadyingTheTransportAsTheHostExitsNeverUsesTheTlsLibrarysDestroyedObjects)
{
    const std::string pasta = Qor::Test::TestEnvironment::current().tmp() + "/saida";
    Qor::Test::run("rm -rf " + pasta + " && mkdir -p " + pasta);
    // The same certificate many times over: seconds to decode.
    const std::string ca = Qor::Test::readFile(tls().caCert);
    std::string grande;
    for (int i = 0; i < 6000; ++i)
        grande += ca;
    Qor::Test::writeFile(pasta + "/grande.pem", grande);
    for (int vez = 0; vez < 2; ++vez) {
        SCOPED_TRACE(vez);
        const std::string saida = pasta + "/saida" + std::to_string(vez) + ".txt";
        ASSERT_EQ(Qor::Test::run(std::string(WEB_EXIT_HOST) + " " + KEYHUB_SONAME_PATH + " " + tls().caCert + " "
                                 + pasta + "/grande.pem " + saida),
                  0);
        const std::string resultado = Qor::Test::readFile(saida);
        EXPECT_TRUE(resultado == "what=Erro de conexão\n" || resultado == "ok\n") << resultado;
    }
}

} // namespace
