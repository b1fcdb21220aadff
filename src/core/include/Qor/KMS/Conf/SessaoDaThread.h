#pragma once

#include <Qor/Export.h>

namespace Qor::KMS::Conf {

// Closes the calling thread's database session of the configuration store now. A module that
// runs on its host's threads calls it before it returns: the host's thread may outlive the
// module, and the session would otherwise be closed when that thread ends.
KEYHUB_API void liberaSessaoDaThread();

} // namespace Qor::KMS::Conf
