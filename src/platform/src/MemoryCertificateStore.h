#pragma once

#include <Qor/Platform/CertificateStore.h>

#include <mutex>

namespace Qor::Platform {

// A store that lives in memory only; its contexts keep their in-memory keys.
class MemoryCertificateStore : public CertificateStore {
public:
    MemoryCertificateStore();
    ~MemoryCertificateStore() override;

    std::string name() const override;
    std::vector<std::shared_ptr<CertificateContext>> certificates() const override;
    std::shared_ptr<CertificateContext> find(const std::string& thumbprint) const override;
    std::shared_ptr<CertificateContext> add(const CertificateContext& certificate, AddMode mode) override;
    void setProperties(const std::string& thumbprint, const CertificateProperties& properties) override;
    bool remove(const std::string& thumbprint) override;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<CertificateContext>> entries_; // in the order added
};

} // namespace Qor::Platform
