#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/KSP/Store.h>

#include <memory>

namespace Qor::KMS::KSP {

// Opens the system stores by name and location, and scratch stores in memory. Failures are
// plain standard exceptions with the texts of the table in StoreFactory.cpp.
class KEYHUB_API StoreFactory {
public:
    // A store that does not exist yet is created.
    static std::shared_ptr<Store> from(Store::StoreLocations location, Store::SystemStoreTypes type);
    static std::shared_ptr<Store> fromMemory();

private:
    StoreFactory();
};

} // namespace Qor::KMS::KSP
