#pragma once

#include <Qor/Export.h>

#include <Poco/Channel.h>
#include <Poco/Message.h>

namespace Qor::KMS {

// The channel that joins a module's own loggers to the core's: every message goes to the
// core's root logger, so a process writes one log file, in one format, at one level.
class KEYHUB_API CanalLogDoCore : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override;
};

// Installs the channel on every logger of the calling module (tokenmod, keydesk), at the
// core's level; does nothing where the module's root logger is the core's own (one copy of
// Poco in the process). Called once the configuration store exists.
KEYHUB_API void setupCoreLogChannel();

} // namespace Qor::KMS
