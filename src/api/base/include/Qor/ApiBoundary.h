#pragma once

#include <Qor/Boundary.h>
#include <Qor/Export.h>

namespace Qor {

// The rule of every service-facing public call (the KMS and portal clients): API errors pass as
// they are; any other failure is logged under the call's logger name and becomes ExcecaoSistema.
KEYHUB_API const Boundary<void>& apiBoundary();

} // namespace Qor
