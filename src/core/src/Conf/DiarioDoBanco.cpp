#include "DiarioDoBanco.h"

#include "VudIvaConfInterno.h"

#include <Qor/KMS/Conf/TravaDoBanco.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/RollbackJournal.h>

#include <Poco/Data/Session.h>
#include <Poco/Data/SQLite/Utility.h>
#include <Poco/Exception.h>

#include <cerrno>
#include <filesystem>

namespace Qor::KMS::Conf::Interno {

// A rollback journal beside the database that SQLite would play into a file it was not written
// for (a copy put back in the crashed file's place, a file made anew where the database went
// missing or empty) would mix the crashed file's pages into it, silently, and delete the journal,
// so that the file it belongs to could never be rolled back: it is kept aside, under a name of its
// own, for that file, and the name is logged. One written for the file is SQLite's to play back.
void guardaDiarioAlheio(const std::string& banco, Poco::Logger& log)
{
    Platform::RollbackJournal::Outcome julgado;
    try {
        julgado = Platform::RollbackJournal::settle(banco);
    } catch (const Platform::PlatformError& e) {
        // A link is never followed there (SQLite would play whatever file it names): the user
        // decides what the journal is.
        if (e.code() == ELOOP)
            throw Poco::FileException("O diário de transações do banco de dados é um link simbólico, que não é "
                                      "seguido: " + banco + "-journal. Remova o link, ou ponha no lugar dele o "
                                      "arquivo a que ele aponta, e abra o programa de novo.");
        throw Poco::FileException("Diário de transações do banco de dados não examinado: " + banco + "-journal",
                                  e.what());
    }
    if (julgado.state == Platform::RollbackJournal::State::SetAside) {
        poco_warning(log, "Diário de transações que não pertence ao banco de dados em " + banco + " guardado em " +
                              julgado.keptAs + ": pertence ao banco de dados que estava ali quando uma escrita foi "
                              "interrompida.");
    }
}

// The journal judged before any connection of this start opens the database: the migration of an
// older installation still on the machine looks into it before the store is made.
void guardaDiarioAlheioSeHouver(const std::string& banco, Poco::Logger& log)
{
    std::error_code erro;
    if (!std::filesystem::exists(std::filesystem::symlink_status(banco + "-journal", erro)))
        return;
    TravaDoBanco trava(log);
    guardaDiarioAlheio(banco, log);
}

void identificaBanco(const std::shared_ptr<Poco::Data::Session>& sessao, Poco::Logger& log) noexcept
{
    try {
        Platform::RollbackJournal::identify(Poco::Data::SQLite::Utility::dbHandle(*sessao));
    } catch (const std::exception& e) {
        poco_warning(log, std::string("Identidade do banco de dados não gravada: ") + e.what());
    } catch (...) {
    }
}

} // namespace Qor::KMS::Conf::Interno
