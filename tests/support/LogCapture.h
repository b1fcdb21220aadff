#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Qor::Test {

// Collects the texts logged on one logger from construction until detach(); the logger's
// previous channel is put back by detach(). Make it with Poco::AutoPtr:
//   Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::ProtectedData::decrypt"));
class LogCapture : public Poco::Channel {
public:
    // The logger's level is `level` meanwhile.
    explicit LogCapture(const std::string& logger, int level = Poco::Message::PRIO_TRACE) : logger_(logger)
    {
        Poco::Logger& l = Poco::Logger::get(logger_);
        previous_ = l.getChannel();
        previousLevel_ = l.getLevel();
        l.setLevel(level);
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
        messages_.push_back(m);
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
    // The messages whole, every field as the channel received it.
    std::vector<Poco::Message> messages()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    std::string logger_;
    Poco::Channel::Ptr previous_;
    int previousLevel_ = Poco::Message::PRIO_INFORMATION;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<Poco::Message::Priority> priorities_;
    std::vector<Poco::Message> messages_;
};

// Every text logged by the process between start() and stop(); the loggers get their channels
// and levels back, those made meanwhile the root's.
class AllLogsCapture : public Poco::Channel {
public:
    void start()
    {
        std::vector<std::string> nomes;
        Poco::Logger::names(nomes);
        for (const std::string& n : nomes) {
            Poco::Logger& l = Poco::Logger::get(n);
            anteriores[n] = {l.getChannel(), l.getLevel()};
        }
        raiz = {Poco::Logger::root().getChannel(), Poco::Logger::root().getLevel()};
        Poco::Logger::setChannel("", Poco::Channel::Ptr(this, true));
        Poco::Logger::setLevel("", Poco::Message::PRIO_TRACE);
    }
    void stop()
    {
        std::vector<std::string> nomes;
        Poco::Logger::names(nomes);
        for (const std::string& n : nomes) {
            const auto it = anteriores.find(n);
            const auto& a = it != anteriores.end() ? it->second : raiz;
            Poco::Logger::get(n).setChannel(a.first);
            Poco::Logger::get(n).setLevel(a.second);
        }
        Poco::Logger::root().setChannel(raiz.first);
        Poco::Logger::root().setLevel(raiz.second);
    }
    void log(const Poco::Message& m) override
    {
        std::lock_guard<std::mutex> trava(mutex);
        texto += m.getSource() + ": " + m.getText() + "\n";
    }
    std::string tudo()
    {
        std::lock_guard<std::mutex> trava(mutex);
        return texto;
    }

private:
    std::map<std::string, std::pair<Poco::Channel::Ptr, int>> anteriores;
    std::pair<Poco::Channel::Ptr, int> raiz;
    std::mutex mutex;
    std::string texto;
};

} // namespace Qor::Test
