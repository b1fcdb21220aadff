/*
 * Opens certificate stores, searches and prints their contents, and holds the rules for adding to
 * them. A system store is a folder whose path comes from its location and encoded name, while a
 * memory store has no path. Searching and printing work on whatever certificates() returns, so
 * they do not depend on the kind of store. The add rules touch no store: they compare the held
 * certificates with the new one and return a decision for the caller to carry out, or throw.
 */
#include "CertificateStoreRules.h"
#include "FolderCertificateStore.h"
#include "MemoryCertificateStore.h"
#include "SecureFiles.h"

#include <Qor/Platform/CertificateStore.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace Qor::Platform {

namespace {

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// An issuer gives each of its certificates a distinct serial number, so this pair identifies a
// certificate even where the thumbprints differ.
bool sameIssuerAndSerial(const CertificateContext& a, const CertificateContext& b)
{
    return a.issuer() == b.issuer() && a.serialNumber() == b.serialNumber();
}

} // namespace

CertificateStore::~CertificateStore() = default;

std::shared_ptr<CertificateStore> CertificateStore::openSystem(const std::string& name, Location location)
{
    if (name.empty())
        throw PlatformError(EINVAL, "a system store needs a name");
    return std::make_shared<FolderCertificateStore>(name, folder(name, location),
                                                    location == Location::CurrentUser);
}

std::shared_ptr<CertificateStore> CertificateStore::openMemory()
{
    return std::make_shared<MemoryCertificateStore>();
}

std::string CertificateStore::folder(const std::string& name, Location location)
{
    const std::string base = location == Location::LocalMachine
                                 ? Locations::machinePath("/var/lib/keyhub-platform/certificate-stores")
                                 : Locations::join(Locations::userDataDir(), "keyhub-platform/certificate-stores");
    // The name is encoded before it becomes a path component, so openSystem and other callers must
    // get the path from here rather than join the raw name.
    return base + "/" + SecureFiles::encodeName(name, true);
}

// Matches a substring of the short display name, not of the full subject, ignoring case byte by
// byte. "exam" finds "Example", and an empty text matches every certificate.
std::vector<std::shared_ptr<CertificateContext>> CertificateStore::findBySubjectName(const std::string& text) const
{
    const std::string wanted = lower(text);
    std::vector<std::shared_ptr<CertificateContext>> found;
    for (auto& cert : certificates())
        if (lower(cert->subjectName()).find(wanted) != std::string::npos)
            found.push_back(cert);
    return found;
}

namespace {

std::string utcText(CertificateContext::Time time)
{
    const std::optional<std::tm> parts = Clock::utcFields(std::chrono::system_clock::to_time_t(time));
    char text[32];
    // strftime returns 0 when the result does not fit; this format takes 23 characters for a
    // four-digit year, well within the 32. A time that cannot be broken into fields also prints as
    // "?".
    if (!parts || !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &*parts))
        return "?";
    return text;
}

} // namespace

std::string CertificateStore::describe() const
{
    std::string out;
    std::size_t index = 0;
    for (const auto& cert : certificates()) {
        out += "================ Certificate " + std::to_string(index++) + " ================\n";
        out += "Serial Number: " + cert->serialNumber() + "\n";
        out += "Issuer: " + cert->issuer() + "\n";
        out += " NotBefore: " + utcText(cert->notBefore()) + "\n";
        out += " NotAfter: " + utcText(cert->notAfter()) + "\n";
        out += "Subject: " + cert->subject() + "\n";
        out += "Cert Hash(sha1): " + cert->thumbprint() + "\n";
        if (const auto& info = cert->properties().keyProvider) {
            out += "  Key Container = " + info->containerName + "\n";
            out += "  Provider = " + info->providerName + "\n";
        } else {
            out += "No key provider information\n";
        }
    }
    return out;
}

namespace CertificateStoreRules {

// Gives thumbprints one spelling, so "ab" followed by 38 digits becomes "AB" and those digits.
// Separators are not stripped: a text with spaces or colons has the wrong length or fails the
// digit test, and yields nullopt.
std::optional<std::string> normaliseThumbprint(const std::string& thumbprint)
{
    if (thumbprint.size() != 40)
        return std::nullopt;
    std::string out = thumbprint;
    for (char& c : out) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// Thumbprints are compared as they stand, which works because contexts built from DER carry
// upper-case ones. A throw leaves the caller without a decision, so a refused add never comes with
// a partial replace list.
AddDecision decideAdd(const std::vector<std::shared_ptr<CertificateContext>>& held,
                      const CertificateContext& added, CertificateStore::AddMode mode)
{
    using AddMode = CertificateStore::AddMode;
    AddDecision decision;
    std::shared_ptr<CertificateContext> same;
    for (const auto& cert : held)
        if (cert->thumbprint() == added.thumbprint())
            same = cert;

    switch (mode) {
    case AddMode::New:
        if (same)
            throw PlatformError(CertificateStore::AlreadyExists, "the store already holds " + added.thumbprint());
        decision.write = true;
        break;
    // Writes whether or not the certificate is held, and leaves the replace list empty.
    case AddMode::ReplaceExisting:
        decision.write = true;
        break;
    case AddMode::UseExisting:
        // Hands back the held object itself, with its own properties, and asks for no write.
        if (same)
            decision.keep = same;
        else
            decision.write = true;
        break;
    case AddMode::Newer:
        for (const auto& cert : held) {
            if (cert->thumbprint() != added.thumbprint() && !sameIssuerAndSerial(*cert, added))
                continue;
            // An equal start date counts as not newer, so adding the same certificate twice
            // throws. With a held copy valid from 2023, one from 2024 with the same issuer and
            // serial replaces it, while one from 2022 is refused.
            if (cert->notBefore() >= added.notBefore())
                throw PlatformError(CertificateStore::AlreadyExists,
                                    "the store already holds " + added.thumbprint() + " or a newer copy");
            // Several held copies can match, so each older one is listed; a single copy that is
            // not older refuses the whole add.
            decision.replace.push_back(cert->thumbprint());
        }
        decision.write = true;
        break;
    }
    return decision;
}

} // namespace CertificateStoreRules

} // namespace Qor::Platform
