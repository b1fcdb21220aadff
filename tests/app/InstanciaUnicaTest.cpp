#include "TestStore.h"

#include <Qor/KMS/InstanciaUnica.h>

#include <Poco/Event.h>

#include <gtest/gtest.h>

#include <atomic>

namespace Qor::Test {
namespace {

using KMS::InstanciaUnica;

// Run only as the second start, by the test below.
TEST(InstanciaUnicaTest, SecondStartChild)
{
    if (!isTestChild())
        GTEST_SKIP() << "runs as the child of SecondStartHandsOverToTheFirst";
    EXPECT_FALSE(InstanciaUnica::tentaAdquirir());
}

TEST(InstanciaUnicaTest, SecondStartHandsOverToTheFirst)
{
    if (isTestChild())
        GTEST_SKIP();
    TestStore::install();
    ASSERT_TRUE(InstanciaUnica::tentaAdquirir());
    Poco::Event pedido;
    std::atomic<int> pedidos{0};
    InstanciaUnica::registraAoSolicitarFoco([&] {
        ++pedidos;
        pedido.set();
    });

    EXPECT_EQ(0, runTestInChild("InstanciaUnicaTest.SecondStartChild"));
    EXPECT_TRUE(pedido.tryWait(20000));
    EXPECT_EQ(1, pedidos.load());

    // Once the first instance is gone, the next start takes the lock itself.
    InstanciaUnica::libera();
    ASSERT_TRUE(InstanciaUnica::tentaAdquirir());
    InstanciaUnica::libera();
}

} // namespace
} // namespace Qor::Test
