// PKCS#12 files a user imports, with the password the seeds were written with; keys stay in
// memory.
#include "FuzzInput.h"

#include <Qor/Platform/Pkcs12Importer.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Qor::Fuzz::expectedFailuresOnly([&] {
        Qor::Platform::Pkcs12Importer::import(Qor::Fuzz::bytes(data, size), std::string("senha"),
                                              Qor::Platform::Pkcs12ImportOptions());
    });
    return 0;
}
