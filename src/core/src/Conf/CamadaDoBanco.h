#pragma once

// The store's SQLite files: a layer over SQLite's Unix files that makes each lock call a section a
// fork waits for, and the store's sessions opened through it with their waits for other
// connections.

#include <memory>
#include <string>

struct sqlite3_file;

namespace Poco::Data {
class Session;
}

namespace Qor::KMS::Conf::Interno {

// A session on the database file through the store's layer, read-only or not, with the store's
// wait for another connection's lock.
std::shared_ptr<Poco::Data::Session> abreSessao(const std::string& arquivo, bool somenteLeitura);

// The file the store's layer watches: SQLite's Unix file itself.
sqlite3_file* arquivoDaCamadaUnix(sqlite3_file* arquivo);

} // namespace Qor::KMS::Conf::Interno
