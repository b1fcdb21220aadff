#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <mutex>
#include <string>
#include <vector>

namespace Qor::Test {

// Collects the texts logged on one logger from construction until detach(); the logger's
// previous channel is put back by detach(). Make it with Poco::AutoPtr:
//   Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::ProtectedData::decrypt"));
class LogCapture : public Poco::Channel {
public:
    explicit LogCapture(const std::string& logger) : logger_(logger)
    {
        Poco::Logger& l = Poco::Logger::get(logger_);
        previous_ = l.getChannel();
        previousLevel_ = l.getLevel();
        l.setLevel(Poco::Message::PRIO_TRACE);
        l.setChannel(Poco::Channel::Ptr(this, true));
    }

    void detach()
    {
        Poco::Logger& l = Poco::Logger::get(logger_);
        l.setChannel(previous_);
        l.setLevel(previousLevel_);
    }

    void log(const Poco::Message& m) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(m.getText());
        priorities_.push_back(m.getPriority());
    }

    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::vector<Poco::Message::Priority> priorities()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return priorities_;
    }

private:
    std::string logger_;
    Poco::Channel::Ptr previous_;
    int previousLevel_ = Poco::Message::PRIO_INFORMATION;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<Poco::Message::Priority> priorities_;
};

} // namespace Qor::Test
