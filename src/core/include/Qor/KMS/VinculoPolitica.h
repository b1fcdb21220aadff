#pragma once

#include <Qor/Export.h>

#include <cstdint>
#include <string>
#include <vector>

// The warnings about a plan whose end is near or past: the day arithmetic in the user's local
// calendar days, the notice shown to the user and the log line of a check. Times are seconds
// since 1970 UTC; offset is the number of seconds to add to a UTC time to get local time
// (Platform::Clock::utcOffset). A validity of 0 is unknown and never warns. All pure.
namespace Qor::KMS::VinculoPolitica {

// One certificate of a notice: its name as the user sees it and its plan's validity.
struct ItemAviso {
    std::string nome;
    std::int64_t validade = 0;
};

struct Aviso {
    std::string titulo;
    std::string texto;
};

// The local day of an instant as "%Y-%m-%d".
KEYHUB_API std::string diaLocal(std::int64_t instante, std::int32_t offset);
// Local day of the validity minus local day of now: negative once its day has passed, 0 on
// the same day, 1 on the next.
KEYHUB_API std::int32_t diasAteVencer(std::int64_t validade, std::int64_t agora, std::int32_t offset);
// Whether the validity is known and at most 7 local days ahead (a past one included).
KEYHUB_API bool naJanela(std::int64_t validade, std::int64_t agora, std::int32_t offset);
// The notice for the certificates, earliest validity first; empty title and text for none.
// comLinkRenovacao: the notice offers a renewal link; otherwise it names the support e-mail
// when there is one.
KEYHUB_API Aviso montaAviso(std::vector<ItemAviso> itens, std::int64_t agora, std::int32_t offset,
                            bool comLinkRenovacao, const std::string& emailSuporte);
// The log line of one check; the key count is written only for the result "aviso".
KEYHUB_API std::string linhaChecagem(const std::string& evento, const std::string& conta,
                                     const std::string& resultado, std::uint64_t chaves);

} // namespace Qor::KMS::VinculoPolitica
