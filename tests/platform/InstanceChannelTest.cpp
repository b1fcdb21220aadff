/*
 * Checks that a request made through one handle of a named channel reaches the listener on another
 * handle of the same name, and that notifying reports false before listening starts and after it
 * stops.
 */
#include <Qor/Platform/InstanceChannel.h>
#include <Qor/Platform/PlatformError.h>

#include <Poco/Event.h>

#include <gtest/gtest.h>

#include <atomic>

namespace Qor::Platform {
namespace {

TEST(InstanceChannelTest, RequestsReachTheListenerOnlyWhileItListens)
{
    auto quemPede = InstanceChannel::open("canal.teste");
    EXPECT_FALSE(quemPede->notify());

    auto quemOuve = InstanceChannel::open("canal.teste");
    Poco::Event chegou;
    std::atomic<int> pedidos{0};
    quemOuve->listen([&] {
        ++pedidos;
        chegou.set();
    });
    EXPECT_TRUE(quemPede->notify());
    EXPECT_TRUE(chegou.tryWait(10000));
    EXPECT_TRUE(quemPede->notify());
    // A Poco::Event resets itself once a wait succeeds, so this wait needs the second request's
    // own signal.
    EXPECT_TRUE(chegou.tryWait(10000));
    quemOuve->stop();
    EXPECT_EQ(2, pedidos.load());
    EXPECT_FALSE(quemPede->notify());
    EXPECT_THROW(InstanceChannel::open("../fora"), PlatformError);
}

} // namespace
} // namespace Qor::Platform
