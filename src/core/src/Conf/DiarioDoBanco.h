#pragma once

// The journal beside the store's database, kept for the file it was written for.

#include <Poco/Logger.h>

#include <string>

namespace Qor::KMS::Conf::Interno {

// A journal beside the database that was not written for it is kept aside and logged
// (Platform::RollbackJournal); one written for it is SQLite's to play back.
void guardaDiarioAlheio(const std::string& banco, Poco::Logger& log);

// The same before any connection of this start opens the database, under the store's lock.
void guardaDiarioAlheioSeHouver(const std::string& banco, Poco::Logger& log);

} // namespace Qor::KMS::Conf::Interno
