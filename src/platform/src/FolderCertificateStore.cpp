/*
 * Keeps certificates as pairs of files in one folder and turns them back into certificate contexts
 * on request. Nothing is cached: lookups, listings and the checks before a change go through one
 * reader, which takes an entry as present only when its certificate file decodes and matches its
 * file name. The properties file is secondary, so its loss costs the properties and the time
 * added, which orders listings. Adding and changing properties take the folder's lock before they
 * read, so that the decision and the writes rest on the same content.
 */
#include "FolderCertificateStore.h"
#include "CertificateStoreRules.h"
#include "SecureFiles.h"

#include <Qor/Platform/PlatformError.h>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <chrono>
#include <sstream>

namespace Qor::Platform {

namespace {

const char* const DER = ".der";
const char* const JSON = ".json";

// Nanoseconds, so that certificates added shortly after one another still tend to sort in the
// order they came.
std::int64_t now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string toJson(const CertificateProperties& properties, std::int64_t added)
{
    Poco::JSON::Object root;
    root.set("added", static_cast<Poco::Int64>(added));
    root.set("friendlyName", properties.friendlyName);
    // Without a key provider the member is left out altogether, which fromJson reads back as no
    // provider rather than as an empty one.
    if (properties.keyProvider) {
        const KeyProviderInfo& info = *properties.keyProvider;
        Poco::JSON::Object::Ptr provider = new Poco::JSON::Object;
        provider->set("container", info.containerName);
        provider->set("provider", info.providerName);
        provider->set("providerType", static_cast<Poco::UInt32>(info.providerType));
        provider->set("keySpec", static_cast<Poco::UInt32>(info.keySpec));
        provider->set("scope", info.scope == KeyScope::Machine ? "machine" : "user");
        root.set("keyProvider", provider);
    }
    std::ostringstream out;
    root.stringify(out, 2);
    out << "\n";
    return out.str();
}

// A damaged properties file loses the properties, never the certificate.
CertificateProperties fromJson(const std::string& text, std::int64_t& added)
{
    CertificateProperties properties;
    added = 0;
    try {
        Poco::JSON::Parser parser;
        auto root = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
        if (!root)
            return properties;
        // Read before the properties, so the time already stored in `added` stays even if a later
        // member throws and the properties are dropped. Text that does not parse leaves it at 0.
        added = root->optValue<Poco::Int64>("added", 0);
        properties.friendlyName = root->optValue<std::string>("friendlyName", "");
        if (auto provider = root->getObject("keyProvider")) {
            KeyProviderInfo info;
            info.containerName = provider->optValue<std::string>("container", "");
            info.providerName = provider->optValue<std::string>("provider", "");
            info.providerType = provider->optValue<Poco::UInt32>("providerType", 0);
            info.keySpec = provider->optValue<Poco::UInt32>("keySpec", 0);
            // Any scope text other than "machine" counts as the user's, as does a missing one.
            info.scope = provider->optValue<std::string>("scope", "user") == "machine" ? KeyScope::Machine
                                                                                       : KeyScope::User;
            properties.keyProvider = info;
        }
    } catch (const Poco::Exception&) {
        return CertificateProperties();
    } catch (const std::exception&) {
        return CertificateProperties();
    }
    return properties;
}

} // namespace

FolderCertificateStore::FolderCertificateStore(std::string name, std::string folder, bool privateToUser)
    : name_(std::move(name)), folder_(std::move(folder))
{
    SecureFiles::makeFolder(folder_, privateToUser ? 0700 : 0755);
}

FolderCertificateStore::~FolderCertificateStore() = default;

std::string FolderCertificateStore::name() const
{
    return name_;
}

// A null context in the result means there is no usable entry. The thumbprint goes into the path
// as it is, so callers must normalise it first.
FolderCertificateStore::Entry FolderCertificateStore::read(const std::string& thumbprint) const
{
    Entry entry;
    const auto der = SecureFiles::readIfExists(folder_ + "/" + thumbprint + DER);
    // Properties without a certificate file are no entry. That is the state add leaves if it stops
    // between its two writes, and removeFiles between its two removals.
    if (!der)
        return entry;
    const auto json = SecureFiles::readIfExists(folder_ + "/" + thumbprint + JSON);
    CertificateProperties properties;
    if (json)
        properties = fromJson(*json, entry.added);
    try {
        entry.context = CertificateContext::fromDer(std::vector<unsigned char>(der->begin(), der->end()),
                                                    std::move(properties));
    } catch (const PlatformError&) {
        return Entry(); // a damaged entry is not a certificate of the store
    }
    // The content must match the name it is filed under: otherwise a renamed or swapped file would
    // be returned for a thumbprint it does not have.
    if (entry.context->thumbprint() != thumbprint)
        return Entry();
    return entry;
}

std::vector<std::shared_ptr<CertificateContext>> FolderCertificateStore::certificates() const
{
    std::vector<Entry> entries;
    const std::string suffix = DER;
    for (const std::string& file : SecureFiles::list(folder_)) {
        // The name must be 40 characters plus ".der", 44 in all; a properties file has 45 and
        // drops out here.
        if (file.size() != 40 + suffix.size() || file.compare(40, suffix.size(), suffix) != 0)
            continue;
        const auto thumbprint = CertificateStoreRules::normaliseThumbprint(file.substr(0, 40));
        // read builds the path from the normalised thumbprint, so a name in any other form would
        // lead it to a different file.
        if (!thumbprint || *thumbprint != file.substr(0, 40))
            continue;
        Entry entry = read(*thumbprint);
        if (entry.context)
            entries.push_back(std::move(entry));
    }
    // Oldest first. Entries without a readable time have 0 and precede those with a later one;
    // equal times fall back to the thumbprint, so the order does not depend on how the folder
    // lists its files.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.added != b.added ? a.added < b.added : a.context->thumbprint() < b.context->thumbprint();
    });
    std::vector<std::shared_ptr<CertificateContext>> out;
    out.reserve(entries.size());
    for (Entry& entry : entries)
        out.push_back(std::move(entry.context));
    return out;
}

std::shared_ptr<CertificateContext> FolderCertificateStore::find(const std::string& thumbprint) const
{
    const auto wanted = CertificateStoreRules::normaliseThumbprint(thumbprint);
    return wanted ? read(*wanted).context : nullptr;
}

void FolderCertificateStore::writeProperties(const std::string& thumbprint, const CertificateProperties& properties,
                                             std::int64_t added) const
{
    SecureFiles::writeAtomic(folder_ + "/" + thumbprint + JSON, toJson(properties, added), 0644);
}

bool FolderCertificateStore::removeFiles(const std::string& thumbprint) const
{
    // The result tells whether the certificate was there; a properties file left on its own is
    // still cleared away but does not count.
    const bool removed = SecureFiles::removeIfExists(folder_ + "/" + thumbprint + DER);
    SecureFiles::removeIfExists(folder_ + "/" + thumbprint + JSON);
    return removed;
}

std::shared_ptr<CertificateContext> FolderCertificateStore::add(const CertificateContext& certificate, AddMode mode)
{
    SecureFiles::FolderLock lock(folder_);
    std::vector<std::shared_ptr<CertificateContext>> held;
    // Newer is decided against the whole store, since other certificates may be the ones to
    // replace; the other modes need only the entry with the same thumbprint.
    if (mode == AddMode::Newer) {
        held = certificates();
    } else if (auto same = read(certificate.thumbprint()).context) {
        held.push_back(same);
    }
    const auto decision = CertificateStoreRules::decideAdd(held, certificate, mode);
    if (decision.keep)
        return decision.keep;

    // The certificate's own thumbprint is skipped because the writes below replace its files in
    // place. Its time added becomes the present one, which moves it towards the end of the
    // listing.
    for (const std::string& old : decision.replace)
        if (old != certificate.thumbprint())
            removeFiles(old);
    writeProperties(certificate.thumbprint(), certificate.properties(), now());
    const auto& der = certificate.der();
    SecureFiles::writeAtomic(folder_ + "/" + certificate.thumbprint() + DER, std::string(der.begin(), der.end()),
                             0644);

    auto stored = certificate.copy();
    // What the store keeps: an in-memory key does not outlive the process that holds it.
    stored->setMemoryKey(nullptr);
    return stored;
}

void FolderCertificateStore::setProperties(const std::string& thumbprint, const CertificateProperties& properties)
{
    const auto wanted = CertificateStoreRules::normaliseThumbprint(thumbprint);
    // Taken before the read, so that a remove in another process cannot slip in between and leave
    // properties without a certificate.
    SecureFiles::FolderLock lock(folder_);
    const Entry entry = wanted ? read(*wanted) : Entry();
    if (!entry.context)
        throw PlatformError(NotFound, "the store holds no certificate " + thumbprint);
    // The original time is written back, so changing properties does not alter the certificate's
    // place in the listing.
    writeProperties(*wanted, properties, entry.added);
}

bool FolderCertificateStore::remove(const std::string& thumbprint)
{
    const auto wanted = CertificateStoreRules::normaliseThumbprint(thumbprint);
    if (!wanted)
        return false;
    SecureFiles::FolderLock lock(folder_);
    return removeFiles(*wanted);
}

} // namespace Qor::Platform
