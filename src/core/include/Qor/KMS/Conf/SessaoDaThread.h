#pragma once

#include <Qor/Export.h>

namespace Qor::KMS::Conf {

// Closes the calling thread's database session of the configuration store now; the thread
// opens another at its next operation.
KEYHUB_API void liberaSessaoDaThread();

// Closes the database sessions of every thread of the process; each thread opens its own
// again at its next operation. A module calls it when its host finalises it, since the host's
// threads outlive the module's work. A session in use at that moment closes when its
// operation ends.
KEYHUB_API void liberaSessoesDasThreads();

} // namespace Qor::KMS::Conf
