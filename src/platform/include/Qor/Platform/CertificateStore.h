#pragma once

#include <Qor/Export.h>
#include <Qor/Platform/CertificateContext.h>

#include <memory>
#include <string>
#include <vector>

namespace Qor::Platform {

// A certificate store: a named system store of the current user or of the machine (a folder
// of entries, shared by every process of that user or machine), or a store in memory (what a
// PKCS#12 import gives, or a scratch store for an export). Both kinds answer the same
// interface; tests of callers can implement it.
//
// Certificates are identified by their SHA-1 thumbprint. Contexts handed out are copies made at
// the time of the call; reading again shows what other processes changed meanwhile. Failures
// throw PlatformError: AlreadyExists when an add is refused, NotFound for a missing entry, the
// errno of a failed file operation otherwise.
class KEYHUB_API CertificateStore {
public:
    static constexpr int NotFound = 2;       // ENOENT
    static constexpr int AlreadyExists = 17; // EEXIST

    enum class Location { CurrentUser, LocalMachine };

    // What add does when the store already holds the certificate.
    enum class AddMode {
        // Refuse with AlreadyExists.
        New,
        // Replace the store's copy (same thumbprint, or same issuer and serial number) only when
        // it starts earlier than the one added; otherwise refuse with AlreadyExists.
        Newer,
        // Replace the store's copy, properties included.
        ReplaceExisting,
        // Keep the store's copy and hand it back.
        UseExisting,
    };

    // Opens a system store by name (compared without regard to ASCII case: "MY" and "My" are one
    // store), creating it when it does not exist yet.
    static std::shared_ptr<CertificateStore> openSystem(const std::string& name, Location location);
    // A new, empty store in memory, private to its holders.
    static std::shared_ptr<CertificateStore> openMemory();
    // The folder of a system store.
    static std::string folder(const std::string& name, Location location);

    virtual ~CertificateStore();

    // The system store's name as opened; empty for a memory store.
    virtual std::string name() const = 0;

    // Every certificate, in the order they were added.
    virtual std::vector<std::shared_ptr<CertificateContext>> certificates() const = 0;
    // The certificate with this thumbprint (hexadecimal, either case), or null.
    virtual std::shared_ptr<CertificateContext> find(const std::string& thumbprint) const = 0;
    // The certificates whose simple subject display name contains the text (ASCII case ignored).
    std::vector<std::shared_ptr<CertificateContext>> findBySubjectName(const std::string& text) const;

    // A listing of the certificates for a support report: names, serial number, validity (UTC),
    // thumbprint and the key container each is bound to. No key material.
    std::string describe() const;

    // Adds a copy of the certificate with its properties and returns the store's copy.
    virtual std::shared_ptr<CertificateContext> add(const CertificateContext& certificate, AddMode mode) = 0;
    // Replaces the properties of a certificate of the store (NotFound when it is not there).
    virtual void setProperties(const std::string& thumbprint, const CertificateProperties& properties) = 0;
    // Removes a certificate; false when the store did not hold it.
    virtual bool remove(const std::string& thumbprint) = 0;
};

} // namespace Qor::Platform
