#pragma once

#include <Qor/Export.h>
#include <Qor/Platform/PrivateKey.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Qor::Platform {

// Whose key containers: the current user's, or the machine's.
enum class KeyScope { User, Machine };

// Where a certificate's private key lives: the key-provider information that binds a
// certificate of a store to a key container.
struct KEYHUB_API KeyProviderInfo {
    std::string containerName;
    std::string providerName;
    std::uint32_t providerType = 0;
    std::uint32_t keySpec = 0;
    KeyScope scope = KeyScope::User;

    bool operator==(const KeyProviderInfo& other) const;
    bool operator!=(const KeyProviderInfo& other) const { return !(*this == other); }
};

class CertificateContext;

// A named key container of this machine's software key provider: one file per container,
// readable by its owner only, holding the private key. Containers are addressed by name and
// scope; there is no default container, so an empty name never reaches a container.
//
// An object is an open handle on a container (or on a transient key that lives only in
// memory); the last shared pointer releases it. Failures throw PlatformError: ENOENT for a
// missing container, EEXIST for a name already taken, EINVAL for an empty name.
//
// A key is exportable or not from its creation on: the flag is kept with the key and an export
// of a key without it is refused (see Pkcs12Exporter).
class KEYHUB_API KeyContainer {
public:
    // The provider that owns the containers of this class, as key-provider information names it.
    static constexpr const char* PROVIDER_NAME = "Qor Platform Software Key Provider";
    static constexpr std::uint32_t PROVIDER_TYPE_RSA_FULL = 1;
    static constexpr std::uint32_t KEY_SPEC_EXCHANGE = 1;
    static constexpr std::uint32_t KEY_SPEC_SIGNATURE = 2;

    // Persists the key under a new container name.
    static std::shared_ptr<KeyContainer> create(const std::string& name, KeyScope scope,
                                                std::shared_ptr<const PrivateKey> key, bool exportable = true);
    static std::shared_ptr<KeyContainer> open(const std::string& name, KeyScope scope);
    // A handle on a key that is not persisted (null key: a handle that holds no key at all).
    static std::shared_ptr<KeyContainer> transient(std::shared_ptr<const PrivateKey> key, bool exportable = true);

    // The private key of a certificate: the key kept with it in memory, or the container of
    // this provider that its key-provider information names. A certificate bound to another
    // provider has no key here (nothing loads outside providers). Throws ENOENT when there is
    // no key to open.
    static std::shared_ptr<KeyContainer> forCertificate(const CertificateContext& certificate);

    static bool exists(const std::string& name, KeyScope scope);
    static void remove(const std::string& name, KeyScope scope);
    // The container names of a scope, in no particular order.
    static std::vector<std::string> list(KeyScope scope);
    // A fresh, random container name ("{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}").
    static std::string newName();
    // The folder that holds a scope's containers.
    static std::string folder(KeyScope scope);

    ~KeyContainer();
    KeyContainer(const KeyContainer&) = delete;
    KeyContainer& operator=(const KeyContainer&) = delete;

    const std::string& name() const noexcept { return name_; }
    KeyScope scope() const noexcept { return scope_; }
    bool isPersistent() const noexcept { return persistent_; }
    bool isExportable() const noexcept { return exportable_; }
    // The key; null for a handle that holds none.
    const std::shared_ptr<const PrivateKey>& privateKey() const noexcept { return key_; }

private:
    KeyContainer(std::string name, KeyScope scope, bool persistent, bool exportable,
                 std::shared_ptr<const PrivateKey> key);

    std::string name_;
    KeyScope scope_;
    bool persistent_;
    bool exportable_;
    std::shared_ptr<const PrivateKey> key_;
};

} // namespace Qor::Platform
