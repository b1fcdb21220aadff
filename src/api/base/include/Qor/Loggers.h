#pragma once
// The loggers of the code that runs at every signature, found without Poco's registry: the
// registry builds the whole name and searches its map under a lock at each look-up.
#include <Qor/Export.h>

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <string>

namespace Qor {

// Poco::Logger::get(std::string(prefixo) + nome), remembered by the two pointers (and checked
// against the logger's name, so a pointer to a changing buffer still gets its own logger).
KEYHUB_API Poco::Logger& loggerDe(const char* prefixo, const char* nome);

inline Poco::Logger& loggerDe(const char* nome)
{
    return loggerDe("", nome);
}

// Poco::Logger::log(texto, prioridade, arquivo, linha), for the lines of code that runs at every
// signature: each of Poco's message constructors asks the system for the process id, this reads
// it once per process (and again in a child made by fork). The message is the same in every
// field. Nothing is built when the logger's level leaves the line out.
KEYHUB_API void registra(Poco::Logger& logger, Poco::Message::Priority prioridade, const std::string& texto,
                         const char* arquivo = nullptr, int linha = 0);
// The same, taking the text over rather than copying it.
KEYHUB_API void registra(Poco::Logger& logger, Poco::Message::Priority prioridade, std::string&& texto,
                         const char* arquivo = nullptr, int linha = 0);

// While one lives on a thread, the lines registra logs there carry one time, read at the first
// of them: the lines of one event, which would otherwise read the clock each.
class KEYHUB_API MesmoInstante {
public:
    MesmoInstante() noexcept;
    ~MesmoInstante();
    MesmoInstante(const MesmoInstante&) = delete;
    MesmoInstante& operator=(const MesmoInstante&) = delete;
};

// A channel that takes a message over (the core's, which keeps every line until it is written):
// registra hands the lines of the loggers that write to it straight to `entrega` rather than
// through Channel::log, which copies them. Null forgets it. The channel must outlive its
// registration.
KEYHUB_API void defineCanalQueAssume(Poco::Channel* canal, void (*entrega)(Poco::Channel&, Poco::Message&&));

} // namespace Qor

// poco_information and its kin through Qor::registra: the text is built only when the logger's
// level takes the line, which carries this source file and line.
#define QOR_LOG(logger, prioridade, texto)                                                       \
    do {                                                                                         \
        Poco::Logger& qorLogDaLinha = (logger);                                                  \
        if (qorLogDaLinha.is(prioridade))                                                        \
            ::Qor::registra(qorLogDaLinha, prioridade, (texto), __FILE__, __LINE__);             \
    } while (false)
#define QOR_LOG_ERROR(logger, texto) QOR_LOG(logger, Poco::Message::PRIO_ERROR, texto)
#define QOR_LOG_WARNING(logger, texto) QOR_LOG(logger, Poco::Message::PRIO_WARNING, texto)
#define QOR_LOG_NOTICE(logger, texto) QOR_LOG(logger, Poco::Message::PRIO_NOTICE, texto)
#define QOR_LOG_INFORMATION(logger, texto) QOR_LOG(logger, Poco::Message::PRIO_INFORMATION, texto)
#define QOR_LOG_DEBUG(logger, texto) QOR_LOG(logger, Poco::Message::PRIO_DEBUG, texto)
