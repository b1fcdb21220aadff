#include <Qor/Loggers.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace Qor {

namespace {

struct Chave {
    const char* prefixo;
    const char* nome;
    bool operator==(const Chave& outra) const
    {
        return prefixo == outra.prefixo && nome == outra.nome;
    }
};

struct HashDaChave {
    std::size_t operator()(const Chave& c) const noexcept
    {
        return std::hash<const void*>()(c.prefixo) * 31 ^ std::hash<const void*>()(c.nome);
    }
};

// Every logger found here holds a reference of ours while the library is loaded, so that one
// stays valid even if the host's own use of Poco shuts its registry down. The references go
// when the library is unloaded (or the process exits); a look-up after that goes to Poco.
std::atomic<bool> g_memoriaViva{false};

struct Memoria {
    std::mutex trava;
    std::unordered_map<Chave, Poco::Logger*, HashDaChave> loggers;
    std::unordered_set<Poco::Logger*> seguros;

    Memoria() { g_memoriaViva = true; }
    ~Memoria()
    {
        g_memoriaViva = false;
        for (Poco::Logger* logger : seguros)
            logger->release();
    }
};

Memoria& memoria()
{
    static Memoria m;
    return m;
}

bool mesmoNome(const Poco::Logger& logger, const char* prefixo, const char* nome)
{
    const std::string& completo = logger.name();
    const std::size_t n = std::strlen(prefixo);
    return completo.compare(0, n, prefixo) == 0 && completo.compare(n, std::string::npos, nome) == 0;
}

} // namespace

Poco::Logger& loggerDe(const char* prefixo, const char* nome)
{
    Memoria& m = memoria();
    if (!g_memoriaViva)
        return Poco::Logger::get(std::string(prefixo) + nome);
    const Chave chave{prefixo, nome};
    {
        std::lock_guard<std::mutex> trava(m.trava);
        const auto it = m.loggers.find(chave);
        if (it != m.loggers.end() && mesmoNome(*it->second, prefixo, nome))
            return *it->second;
    }
    Poco::Logger& logger = Poco::Logger::get(std::string(prefixo) + nome);
    std::lock_guard<std::mutex> trava(m.trava);
    Poco::Logger*& guardado = m.loggers[chave];
    if (m.seguros.insert(&logger).second)
        logger.duplicate();
    guardado = &logger;
    return logger;
}

} // namespace Qor
