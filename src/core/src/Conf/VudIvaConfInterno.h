#pragma once

// What the source files of VudIvaConf share: the operation loggers and the catch convention.

#include <Qor/Loggers.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

struct sqlite3;
struct sqlite3_file;

namespace Poco::Data {
class Session;
}

namespace Qor::KMS::API {
class Certificado;
}

namespace Qor::KMS::Conf::Interno {

// The certificate of a stored Base64 DER text, decoded when it is first read. Certificates read
// before are not decoded again: a module lists every key with its chain at each start, and the
// chains share their authorities. The copy shares the decoded certificate, which is never
// changed; it carries no chain.
API::Certificado certificadoArmazenado(const std::string& base64);

// The logger of an operation of the store: "Qor::KMS::Conf::VudIvaConf::" + its name.
inline Poco::Logger& loggerDe(const char* operacao)
{
    return Qor::loggerDe("Qor::KMS::Conf::VudIvaConf::", operacao);
}

// One operation of the store on the calling thread, from its start to its end (the outermost of
// nested ones counts). The process's exit refuses new ones from then on (ExcecaoConfig) and waits,
// a second at most, for those under way on other threads: its later steps destroy the database
// library's static objects, which an operation reaches.
class OperacaoNoBanco {
public:
    OperacaoNoBanco();
    ~OperacaoNoBanco();
    OperacaoNoBanco(const OperacaoNoBanco&) = delete;
    OperacaoNoBanco& operator=(const OperacaoNoBanco&) = delete;
};

// Runs the body of a guarded operation, as one OperacaoNoBanco: a Poco exception is logged at
// error on the operation's logger and rethrown unchanged; any other exception passes without a
// line.
template <class Corpo>
decltype(auto) guardado(Poco::Logger& logger, Corpo&& corpo)
{
    const OperacaoNoBanco operacao;
    try {
        return corpo();
    } catch (const Poco::Exception& e) {
        poco_error(logger, e.displayText());
        throw;
    }
}

// What the calling thread has read through its own connection since the database last changed.
// Any commit of another connection or process moves the change counter in the database's header,
// and any row this connection writes moves its count of changes: either empties the readings.
struct LeiturasGuardadas {
    std::int64_t versaoDados = -1;
    std::int64_t alteracoes = -1;
    std::unordered_map<std::string, std::any> valores;
};

// The file handle of the connection's main database; nullptr when SQLite gives none.
sqlite3_file* arquivoDoBanco(sqlite3* banco);

// Gives the database of the session an identity of its own where it has none
// (Platform::RollbackJournal::identify), so that no other store's journal is ever played into it;
// a failure is logged and the next start tries again.
void identificaBanco(const std::shared_ptr<Poco::Data::Session>& sessao, Poco::Logger& log) noexcept;

// The readings of the calling thread valid for the database as it is now; nullptr when the
// session is not the thread's own or is inside a transaction, where nothing is kept.
LeiturasGuardadas* leiturasGuardadas(const std::shared_ptr<Poco::Data::Session>& sessao);

// The result of a read of the store that is answered from the thread's readings while the
// database has not changed. The key names the query and its parameters.
template <class T, class Le>
T lidoOuGuardado(const std::shared_ptr<Poco::Data::Session>& sessao, const std::string& chave, Le&& le)
{
    LeiturasGuardadas* guardadas = leiturasGuardadas(sessao);
    if (guardadas == nullptr)
        return le();
    const auto it = guardadas->valores.find(chave);
    if (it != guardadas->valores.end())
        if (const T* valor = std::any_cast<T>(&it->second))
            return *valor;
    T valor = le();
    guardadas->valores.insert_or_assign(chave, valor);
    return valor;
}

} // namespace Qor::KMS::Conf::Interno
