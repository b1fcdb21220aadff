#include "LogCapture.h"

#include <Qor/Loggers.h>

#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Thread.h>

#include <cstring>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

void esperaIguais(const Poco::Message& poco, const Poco::Message& nossa)
{
    EXPECT_EQ(poco.getSource(), nossa.getSource());
    EXPECT_EQ(poco.getText(), nossa.getText());
    EXPECT_EQ(poco.getPriority(), nossa.getPriority());
    EXPECT_EQ(poco.getPid(), nossa.getPid());
    EXPECT_EQ(poco.getTid(), nossa.getTid());
    EXPECT_EQ(poco.getThread(), nossa.getThread());
    EXPECT_STREQ(poco.getSourceFile(), nossa.getSourceFile());
    EXPECT_EQ(poco.getSourceLine(), nossa.getSourceLine());
    EXPECT_LE(poco.getTime(), nossa.getTime());
    EXPECT_LT(nossa.getTime() - poco.getTime(), 10 * Poco::Timestamp::resolution());
}

} // namespace

// A line logged through registra is the message Poco's own constructor makes, field by field, on
// a thread of the host and on a named Poco thread, with and without a source position.
TEST(LoggersTest, RegistraMakesTheMessagePocoMakes)
{
    Poco::AutoPtr<Qor::Test::LogCapture> canal(new Qor::Test::LogCapture("Qor::Teste::registra", Poco::Message::PRIO_INFORMATION));
    Poco::Logger& log = Poco::Logger::get("Qor::Teste::registra");
    const auto parDeLinhas = [&] {
        log.warning("aviso sem posição");
        Qor::registra(log, Poco::Message::PRIO_WARNING, "aviso sem posição");
        log.information("informação com posição", "Arquivo.cpp", 42);
        Qor::registra(log, Poco::Message::PRIO_INFORMATION, "informação com posição", "Arquivo.cpp", 42);
    };
    parDeLinhas();
    Poco::Thread thread("thread-nomeada");
    thread.startFunc(parDeLinhas);
    thread.join();
    canal->detach();

    const std::vector<Poco::Message> m = canal->messages();
    ASSERT_EQ(8u, m.size());
    for (std::size_t i = 0; i < m.size(); i += 2) {
        SCOPED_TRACE(m[i].getText() + " / " + m[i].getThread());
        esperaIguais(m[i], m[i + 1]);
    }
    EXPECT_EQ(0, m[0].getTid());
    EXPECT_EQ("thread-nomeada", m[4].getThread());
    EXPECT_NE(0, m[4].getTid());
}

// Below the logger's level nothing is logged and the macros do not even build the text.
TEST(LoggersTest, LinesBelowTheLevelAreNotBuilt)
{
    Poco::AutoPtr<Qor::Test::LogCapture> canal(new Qor::Test::LogCapture("Qor::Teste::nivel", Poco::Message::PRIO_INFORMATION));
    Poco::Logger& log = Poco::Logger::get("Qor::Teste::nivel");
    int construidos = 0;
    const auto texto = [&] {
        ++construidos;
        return std::string("linha");
    };
    QOR_LOG_DEBUG(log, texto());
    Qor::registra(log, Poco::Message::PRIO_DEBUG, "depuração");
    QOR_LOG_NOTICE(log, texto());
    canal->detach();

    EXPECT_EQ(1, construidos);
    const std::vector<Poco::Message> m = canal->messages();
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ(Poco::Message::PRIO_NOTICE, m[0].getPriority());
    EXPECT_NE(nullptr, std::strstr(m[0].getSourceFile(), "LoggersTest.cpp"));
    EXPECT_GT(m[0].getSourceLine(), 0);
}

// A child made by fork logs with its own process id, not the one its parent read.
TEST(LoggersTest, AForkedChildLogsItsOwnProcessId)
{
    Poco::AutoPtr<Qor::Test::LogCapture> canal(new Qor::Test::LogCapture("Qor::Teste::fork", Poco::Message::PRIO_INFORMATION));
    Poco::Logger& log = Poco::Logger::get("Qor::Teste::fork");
    Qor::registra(log, Poco::Message::PRIO_INFORMATION, "pai");
    const pid_t filho = fork();
    ASSERT_NE(-1, filho);
    if (filho == 0) {
        Qor::registra(log, Poco::Message::PRIO_INFORMATION, "filho");
        const std::vector<Poco::Message> m = canal->messages();
        _exit(m.size() == 2 && m[1].getPid() == getpid() && m[0].getPid() == getppid() ? 0 : 1);
    }
    int estado = 0;
    ASSERT_EQ(filho, waitpid(filho, &estado, 0));
    canal->detach();
    EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << estado;
    ASSERT_EQ(1u, canal->messages().size());
    EXPECT_EQ(getpid(), canal->messages()[0].getPid());
}

namespace {

// Returns once the clock reads later than `t` (microseconds: at once, in practice).
void esperaORelogioPassar(const Poco::Timestamp& t)
{
    while (Poco::Timestamp() <= t) {
    }
}

} // namespace

// The lines of one event carry the time of its first line, nested events included; the lines
// after it read the clock again.
TEST(LoggersTest, LinesOfOneInstantCarryTheTimeOfTheFirst)
{
    Poco::AutoPtr<Qor::Test::LogCapture> canal(new Qor::Test::LogCapture("Qor::Teste::instante", Poco::Message::PRIO_INFORMATION));
    Poco::Logger& log = Poco::Logger::get("Qor::Teste::instante");
    const Poco::Timestamp inicio;
    {
        const Qor::MesmoInstante instante;
        esperaORelogioPassar(inicio);
        Qor::registra(log, Poco::Message::PRIO_INFORMATION, "primeira");
        {
            const Qor::MesmoInstante interno;
            esperaORelogioPassar(canal->messages().at(0).getTime());
            Qor::registra(log, Poco::Message::PRIO_INFORMATION, "segunda");
        }
        esperaORelogioPassar(canal->messages().at(0).getTime());
        Qor::registra(log, Poco::Message::PRIO_INFORMATION, "terceira");
    }
    esperaORelogioPassar(canal->messages().at(0).getTime());
    Qor::registra(log, Poco::Message::PRIO_INFORMATION, "depois");
    {
        const Qor::MesmoInstante outro;
        esperaORelogioPassar(canal->messages().at(3).getTime());
        Qor::registra(log, Poco::Message::PRIO_INFORMATION, "outro evento");
    }
    canal->detach();

    const std::vector<Poco::Message> m = canal->messages();
    ASSERT_EQ(5u, m.size());
    EXPECT_GT(m[0].getTime(), inicio);
    EXPECT_EQ(m[0].getTime(), m[1].getTime());
    EXPECT_EQ(m[0].getTime(), m[2].getTime());
    EXPECT_GT(m[3].getTime(), m[0].getTime());
    EXPECT_GT(m[4].getTime(), m[3].getTime());
}

// A logger is found by the text its name points at when it is asked for, also when the same
// buffer held another name before.
TEST(LoggersTest, LoggerDeFollowsTheTextOfAReusedBuffer)
{
    char nome[32];
    std::strcpy(nome, "Teste::buffer::um");
    Poco::Logger& um = Qor::loggerDe("Qor::", nome);
    EXPECT_EQ("Qor::Teste::buffer::um", um.name());
    EXPECT_EQ(&um, &Qor::loggerDe("Qor::", nome));
    std::strcpy(nome, "Teste::buffer::dois");
    EXPECT_EQ("Qor::Teste::buffer::dois", Qor::loggerDe("Qor::", nome).name());
    std::strcpy(nome, "Teste::buffer::um");
    EXPECT_EQ(&um, &Qor::loggerDe("Qor::", nome));
}
