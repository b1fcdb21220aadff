// A client certificate given as PEM texts (certificate, key, password, CA), turned into a
// store: four parts of the input, apart by "\n--\n" lines.
#include "FuzzInput.h"

#include <Qor/X509/StoreFactory.h>

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto texto = Qor::Fuzz::parts(Qor::Fuzz::text(data, size), 4);
    Qor::Fuzz::expectedFailuresOnly([&] {
        try {
            Qor::X509::StoreFactory::fromPem(texto[0], texto[1], texto[2], texto[3], 0);
        } catch (const std::runtime_error&) {
            // The conversion's own failures: texts that are no certificate or key.
        } catch (const Qor::Exception&) {
            throw;
        } catch (const std::exception& e) {
            // An empty key text gives the bare std::exception the conversion is known for.
            if (!texto[1].empty() || std::string(e.what()) != "std::exception")
                throw;
        }
    });
    return 0;
}
