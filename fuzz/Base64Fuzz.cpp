// Base64 of service values and stored secrets: the strict reading accepts only what decodes
// and encodes back to the same bytes.
#include "FuzzInput.h"

#include <Qor/KMS/API/ParserJson.h>
#include <Qor/KMS/Util.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string texto = Qor::Fuzz::text(data, size);
    (void)Qor::KMS::Util::base64Decoder(texto);
    std::string bytes;
    if (Qor::KMS::Util::base64DecoderChecked(texto, bytes)) {
        std::string again;
        if (!Qor::KMS::Util::base64DecoderChecked(Qor::KMS::Util::base64Encoder(bytes), again)
            || again != bytes)
            std::abort();
    }
    Qor::Fuzz::expectedFailuresOnly([&] {
        const auto decoded = Qor::KMS::API::ParserJson::processaBase64(Poco::Dynamic::Var(texto));
        if (std::string(decoded.begin(), decoded.end()) != bytes)
            std::abort();
    });
    return 0;
}
