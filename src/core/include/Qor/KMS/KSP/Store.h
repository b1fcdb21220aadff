#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/KSP/Certificate.h>
#include <Qor/Platform/CertificateStore.h>

#include <memory>
#include <vector>

namespace Qor::KMS::KSP {

// One open certificate store and the certificates read from it. Not safe to share between
// threads (the list is filled lazily).
class KEYHUB_API Store {
public:
    enum StoreLocations { My = 0, Root = 1, Trust = 2, CA = 3 };
    enum SystemStoreTypes {
        CurrentUser = 0,
        CurrentUserGroupPolicy = 1,
        CurrentService = 2,
        LocalMachine = 3,
        LocalMachineEnterprise = 4,
        LocalMachineGroupPolicy = 5,
        Services = 6,
        Users = 7,
    };

    using HCertStore = std::shared_ptr<Platform::CertificateStore>;

    // An empty store throws ExcecaoKSP.
    explicit Store(const HCertStore& hCertStore);
    virtual ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const HCertStore& getHCertStore() const noexcept { return hCertStore; }

    // Adds the certificate unless the store holds it, or a copy that is not older:
    // ExcecaoKSPCertJaExiste then; ExcecaoKSP for any other failure.
    void add(const std::shared_ptr<Certificate>& certificate);

    // Read once, on the first call that finds the list empty; later changes of the store do
    // not show until the list is read again.
    std::vector<std::shared_ptr<Certificate>>& getCertificates();

private:
    void loadCertificates();
    static const HCertStore& isHCertStoreValid(const HCertStore& hCertStore);

    HCertStore hCertStore;
    std::vector<std::shared_ptr<Certificate>> certificates;
};

} // namespace Qor::KMS::KSP
