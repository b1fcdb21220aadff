/*
 * Opens certificate stores, either a named system store or one in memory, and wraps them in Store.
 * A system store is found in two steps: the location indexes a table of names and the type is
 * looked up in a table of places. Platform errors leave here as std::runtime_error.
 */
#include <Qor/KMS/KSP/StoreFactory.h>
#include <Qor/Platform/PlatformError.h>

#include <optional>
#include <stdexcept>

namespace Qor::KMS::KSP {

namespace {

using Location = Platform::CertificateStore::Location;

// Indexed directly by Store::StoreLocations, so the order must follow that enum from My to CA.
const char* const STORE_NAMES[] = {"MY", "Root", "Trust", "CA"};

// The system-store locations with the flag the system this stands in for gives them, and where
// this machine keeps them. Only the user's and the machine's own stores exist here.
struct StoreType {
    Store::SystemStoreTypes type;
    unsigned flag;
    // Empty for a type that is known but has no store here; from then fails as if opening had
    // failed.
    std::optional<Location> location;
};

const StoreType STORE_TYPES[] = {
    {Store::CurrentUser, 0x10000, Location::CurrentUser},
    {Store::CurrentUserGroupPolicy, 0x70000, std::nullopt},
    {Store::CurrentService, 0x40000, std::nullopt},
    {Store::LocalMachine, 0x20000, Location::LocalMachine},
    {Store::LocalMachineEnterprise, 0x90000, std::nullopt},
    {Store::LocalMachineGroupPolicy, 0x80000, std::nullopt},
    {Store::Services, 0x50000, std::nullopt},
    {Store::Users, 0x60000, std::nullopt},
};

} // namespace

StoreFactory::StoreFactory() = default;

std::shared_ptr<Store> StoreFactory::from(Store::StoreLocations location, Store::SystemStoreTypes type)
{
    // Guards the index into STORE_NAMES below, since an enum variable can hold a value outside its
    // named ones.
    if (location < Store::My || location > Store::CA)
        throw std::runtime_error("StoreFactory::from systemStore location");
    const StoreType* found = nullptr;
    for (const StoreType& row : STORE_TYPES)
        if (row.type == type)
            found = &row;
    // Unknown types and known types without a location fail with different messages.
    if (!found)
        throw std::runtime_error("StoreFactory::from systemStore desconhecido");
    if (!found->location)
        throw std::runtime_error("StoreFactory::from hCertStore == NULL");
    try {
        return std::make_shared<Store>(Platform::CertificateStore::openSystem(STORE_NAMES[location], *found->location));
    } catch (const Platform::PlatformError&) {
        throw std::runtime_error("StoreFactory::from hCertStore == NULL");
    }
}

std::shared_ptr<Store> StoreFactory::fromMemory()
{
    try {
        return std::make_shared<Store>(Platform::CertificateStore::openMemory());
    } catch (const Platform::PlatformError&) {
        throw std::runtime_error("StoreFactory::fromMemory hCertStore == NULL");
    }
}

} // namespace Qor::KMS::KSP
