// A client certificate given as PEM texts (certificate, key, password, CA), turned into a
// store: four parts of the input, apart by "\n--\n" lines.
#include "FuzzInput.h"

#include <Qor/X509/StoreFactory.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto texto = Qor::Fuzz::parts(Qor::Fuzz::text(data, size), 4);
    Qor::Fuzz::expectedFailuresOnly(
        [&] { Qor::X509::StoreFactory::fromPem(texto[0], texto[1], texto[2], texto[3], 0); });
    return 0;
}
