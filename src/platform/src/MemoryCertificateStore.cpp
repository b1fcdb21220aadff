/*
 * Keeps certificates in a vector guarded by one mutex and hands them out through copy(), not as
 * the stored pointers. Lookups first bring the thumbprint to a normal form; text that has none
 * matches nothing. Adding asks CertificateStoreRules what to keep or replace, then edits the
 * vector so that no two entries share a thumbprint.
 */
#include "MemoryCertificateStore.h"
#include "CertificateStoreRules.h"

#include <Qor/Platform/PlatformError.h>

#include <algorithm>

namespace Qor::Platform {

MemoryCertificateStore::MemoryCertificateStore() = default;
MemoryCertificateStore::~MemoryCertificateStore() = default;

std::string MemoryCertificateStore::name() const
{
    return std::string();
}

std::vector<std::shared_ptr<CertificateContext>> MemoryCertificateStore::certificates() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<CertificateContext>> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_)
        out.push_back(entry->copy());
    return out;
}

std::shared_ptr<CertificateContext> MemoryCertificateStore::find(const std::string& thumbprint) const
{
    const auto wanted = CertificateStoreRules::normaliseThumbprint(thumbprint);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_)
        if (wanted && entry->thumbprint() == *wanted)
            return entry->copy();
    return nullptr;
}

std::shared_ptr<CertificateContext> MemoryCertificateStore::add(const CertificateContext& certificate, AddMode mode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Decided under the same lock as the edit below, or another thread could change the entries in
    // between.
    const auto decision = CertificateStoreRules::decideAdd(entries_, certificate, mode);
    // An entry already held wins: the store stays unchanged and the given certificate is not
    // stored.
    if (decision.keep)
        return decision.keep->copy();
    // The same thumbprint goes even when the decision does not list it, so adding A again to A, B
    // leaves B, A.
    auto gone = [&](const std::shared_ptr<CertificateContext>& entry) {
        return entry->thumbprint() == certificate.thumbprint() ||
               std::find(decision.replace.begin(), decision.replace.end(), entry->thumbprint()) !=
                   decision.replace.end();
    };
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), gone), entries_.end());
    entries_.push_back(certificate.copy());
    return entries_.back()->copy();
}

void MemoryCertificateStore::setProperties(const std::string& thumbprint, const CertificateProperties& properties)
{
    const auto wanted = CertificateStoreRules::normaliseThumbprint(thumbprint);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : entries_) {
        if (wanted && entry->thumbprint() == *wanted) {
            entry->setProperties(properties);
            return;
        }
    }
    // Also reached when the thumbprint cannot be normalised; find returns null in that case and
    // remove returns false.
    throw PlatformError(NotFound, "the store holds no certificate " + thumbprint);
}

bool MemoryCertificateStore::remove(const std::string& thumbprint)
{
    const auto wanted = CertificateStoreRules::normaliseThumbprint(thumbprint);
    if (!wanted)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto before = entries_.size();
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const auto& entry) { return entry->thumbprint() == *wanted; }),
                   entries_.end());
    return entries_.size() != before;
}

} // namespace Qor::Platform
