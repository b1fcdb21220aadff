/*
 * Passes both the lookup and the replacement of the shared DataProtection on to its Seam
 * instantiation, keeping no state here.
 */
#include <Qor/Platform/DataProtection.h>

#include "Seam.h"

namespace Qor::Platform {

DataProtection::~DataProtection() = default;

std::shared_ptr<DataProtection> DataProtection::system()
{
    return Seam<DataProtection>::get();
}

void DataProtection::replace(std::shared_ptr<DataProtection> protection)
{
    Seam<DataProtection>::replace(std::move(protection));
}

} // namespace Qor::Platform
