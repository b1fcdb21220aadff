#pragma once

#include <Qor/Platform/CertificateStore.h>

#include <cstdint>

namespace Qor::Platform {

// A system store kept in a folder: per certificate "<thumbprint>.der" (the certificate) and
// "<thumbprint>.json" (its properties and the time it was added). Every read goes to the
// folder, so other processes' changes show at once; changes take the folder's lock and land
// file by file atomically (properties first, certificate last, removed in the other order).
class FolderCertificateStore : public CertificateStore {
public:
    FolderCertificateStore(std::string name, std::string folder, bool privateToUser);
    ~FolderCertificateStore() override;

    std::string name() const override;
    std::vector<std::shared_ptr<CertificateContext>> certificates() const override;
    std::shared_ptr<CertificateContext> find(const std::string& thumbprint) const override;
    std::shared_ptr<CertificateContext> add(const CertificateContext& certificate, AddMode mode) override;
    void setProperties(const std::string& thumbprint, const CertificateProperties& properties) override;
    bool remove(const std::string& thumbprint) override;

private:
    struct Entry {
        std::shared_ptr<CertificateContext> context;
        std::int64_t added = 0;
    };

    // The entry of a normalised thumbprint, or an empty one when it is missing or unreadable.
    Entry read(const std::string& thumbprint) const;
    void writeProperties(const std::string& thumbprint, const CertificateProperties& properties,
                         std::int64_t added) const;
    bool removeFiles(const std::string& thumbprint) const;

    std::string name_;
    std::string folder_;
};

} // namespace Qor::Platform
