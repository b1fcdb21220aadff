#pragma once

#include <Qor/Platform/InstanceChannel.h>

#include <mutex>
#include <string>
#include <thread>

namespace Qor::Platform {

// A Unix stream socket in the runtime folder (0700, the user's own): a request is one
// connection that sends one byte.
class UnixSocketInstanceChannel : public InstanceChannel {
public:
    explicit UnixSocketInstanceChannel(std::string path);
    ~UnixSocketInstanceChannel() override;

    void listen(std::function<void()> onRequest) override;
    void stop() override;
    bool notify() override;

private:
    std::string path_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
};

} // namespace Qor::Platform
