#pragma once

#include <Qor/Export.h>

#include <functional>
#include <memory>
#include <string>

namespace Qor::Platform {

// A message known by name to every process of the user's session, as a registered window
// message broadcast to the top-level windows is: one process listens, another asks it to act
// (bring its window to the front). The message carries no data.
class KEYHUB_API InstanceChannel {
public:
    virtual ~InstanceChannel();

    // Starts answering requests: each one calls onRequest on the channel's own thread. Throws
    // PlatformError when the channel cannot be opened.
    virtual void listen(std::function<void()> onRequest) = 0;
    // Stops answering; returns after the last onRequest call has returned.
    virtual void stop() = 0;
    // Sends one request; false when nobody listens on the name.
    virtual bool notify() = 0;

    // Names as NamedLock takes them; anything else throws PlatformError (EINVAL).
    static std::unique_ptr<InstanceChannel> open(const std::string& name);

    using Factory = std::function<std::unique_ptr<InstanceChannel>(const std::string& name)>;
    // Replaces how open() makes channels (tests); an empty factory restores the real one.
    static void replace(Factory factory);
};

} // namespace Qor::Platform
