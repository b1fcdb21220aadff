#pragma once

#include <Qor/Export.h>

#include <string>

namespace Qor::KMS::Conf {

// Short text for a restricted certificate of a product without a text of its own.
KEYHUB_API extern const char* const RESUMO_RESTRICAO_GENERICO;

// The texts that tell the user why a certificate with a usage restriction cannot be used here:
// the product's own texts when the product is known (compared ignoring ASCII case), else the
// generic ones.
KEYHUB_API std::string mensagemRestricaoDeUso(const std::string& produto);
KEYHUB_API std::string mensagemRestricaoDeUsoResumida(const std::string& produto);

} // namespace Qor::KMS::Conf
