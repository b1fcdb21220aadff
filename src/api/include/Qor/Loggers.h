#pragma once
// The loggers of the code that runs at every signature, found without Poco's registry: the
// registry builds the whole name and searches its map under a lock at each look-up.
#include <Qor/Export.h>

#include <Poco/Logger.h>

namespace Qor {

// Poco::Logger::get(std::string(prefixo) + nome), remembered by the two pointers (and checked
// against the logger's name, so a pointer to a changing buffer still gets its own logger).
KEYHUB_API Poco::Logger& loggerDe(const char* prefixo, const char* nome);

inline Poco::Logger& loggerDe(const char* nome)
{
    return loggerDe("", nome);
}

} // namespace Qor
