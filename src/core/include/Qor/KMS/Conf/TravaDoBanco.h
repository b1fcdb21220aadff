#pragma once

#include <Qor/Export.h>

#include <memory>

namespace Poco {
class Logger;
}
namespace Qor::Platform {
class NamedLock;
}

namespace Qor::KMS::Conf {

// While one lives, this process alone among the user's processes creates, replaces or migrates
// the user's database, or opens it to read its version at its start (the named lock
// "keyhub.criacao-banco"): processes that start together would otherwise each put a database in
// place of one the others already opened and wrote to, or work on a file another replaced.
// Whoever holds it looks again at what it came to do, since another may have done it meanwhile.
// A lock that cannot be had is logged on the caller's logger and the work goes on without it.
class KEYHUB_API TravaDoBanco {
public:
    explicit TravaDoBanco(Poco::Logger& log);
    ~TravaDoBanco();
    TravaDoBanco(const TravaDoBanco&) = delete;
    TravaDoBanco& operator=(const TravaDoBanco&) = delete;

private:
    std::unique_ptr<Platform::NamedLock> trava_;
};

} // namespace Qor::KMS::Conf
