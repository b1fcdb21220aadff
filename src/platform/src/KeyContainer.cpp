/*
 * Keeps private keys as PEM files, one for each named container, in a folder chosen by the scope.
 * Creating, opening, testing and removing share one way of turning a name into a path, and listing
 * turns the file names back into container names. Whether a key may be exported is stored in the
 * file itself, as a marker line ahead of the PEM text. A transient container holds its key in
 * memory only and touches no file.
 */
#include "SecureFiles.h"

#include <Qor/Platform/CertificateContext.h>
#include <Qor/Platform/KeyContainer.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/OpenSsl.h>
#include <Qor/Platform/PlatformError.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace Qor::Platform {

namespace {

const char* const SUFFIX = ".key";
// The first line of a key that may not leave its container; PEM readers skip it. A file
// without it holds an exportable key.
constexpr std::string_view NOT_EXPORTABLE = "Keyhub-Key-Export: denied\n";

std::string checkedPath(const std::string& name, KeyScope scope)
{
    if (name.empty())
        throw PlatformError(EINVAL, "a key container needs a name");
    return KeyContainer::folder(scope) + "/" + SecureFiles::encodeName(name, false) + SUFFIX;
}

// Key files are secrets: the folder is private to its owner and each file is 0600.
void makeKeyFolder(KeyScope scope)
{
    SecureFiles::makeFolder(KeyContainer::folder(scope), 0700, true);
}

} // namespace

bool KeyProviderInfo::operator==(const KeyProviderInfo& other) const
{
    return containerName == other.containerName && providerName == other.providerName &&
           providerType == other.providerType && keySpec == other.keySpec && scope == other.scope;
}

KeyContainer::KeyContainer(std::string name, KeyScope scope, bool persistent, bool exportable,
                           std::shared_ptr<const PrivateKey> key)
    : name_(std::move(name)), scope_(scope), persistent_(persistent), exportable_(exportable), key_(std::move(key))
{
}

KeyContainer::~KeyContainer() = default;

std::string KeyContainer::folder(KeyScope scope)
{
    if (scope == KeyScope::Machine)
        return Locations::machinePath("/var/lib/keyhub-platform/key-containers");
    return Locations::join(Locations::userDataDir(), "keyhub-platform/key-containers");
}

std::shared_ptr<KeyContainer> KeyContainer::create(const std::string& name, KeyScope scope,
                                                   std::shared_ptr<const PrivateKey> key, bool exportable)
{
    const std::string path = checkedPath(name, scope);
    if (!key)
        throw PlatformError(EINVAL, "no private key for container " + name);
    makeKeyFolder(scope);
    std::string pem = (exportable ? std::string() : std::string(NOT_EXPORTABLE)) + key->toPem();
    // Creation is exclusive: when the name is taken this gives false, and the caller gets EEXIST
    // instead of a replaced key.
    const bool created = SecureFiles::createExclusive(path, pem, 0600);
    // The text holds the private key, so it is wiped before the result is looked at; the throw
    // below would otherwise skip the wipe.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!created)
        throw PlatformError(EEXIST, "key container " + name + " already exists");
    return std::shared_ptr<KeyContainer>(new KeyContainer(name, scope, true, exportable, std::move(key)));
}

std::shared_ptr<KeyContainer> KeyContainer::open(const std::string& name, KeyScope scope)
{
    const std::string path = checkedPath(name, scope);
    std::optional<std::string> pem = SecureFiles::readIfExists(path);
    if (!pem)
        throw PlatformError(ENOENT, "key container " + name + " does not exist");
    // Only a file that starts with the whole marker counts as not exportable; a shorter file or
    // another first line compares unequal.
    const bool exportable = pem->compare(0, NOT_EXPORTABLE.size(), NOT_EXPORTABLE) != 0;
    std::shared_ptr<const PrivateKey> key;
    try {
        key = PrivateKey::fromPem(*pem);
    } catch (const PlatformError&) {
        // Wiped here too, since this throw leaves before the wipe below. The parser's own error is
        // replaced by EIO, which names the container.
        OPENSSL_cleanse(pem->data(), pem->size());
        throw PlatformError(EIO, "key container " + name + " is damaged");
    }
    OPENSSL_cleanse(pem->data(), pem->size());
    return std::shared_ptr<KeyContainer>(new KeyContainer(name, scope, true, exportable, std::move(key)));
}

std::shared_ptr<KeyContainer> KeyContainer::transient(std::shared_ptr<const PrivateKey> key, bool exportable)
{
    return std::shared_ptr<KeyContainer>(
        new KeyContainer(std::string(), KeyScope::User, false, exportable, std::move(key)));
}

std::shared_ptr<KeyContainer> KeyContainer::forCertificate(const CertificateContext& certificate)
{
    const CertificateProperties& properties = certificate.properties();
    // A key attached in memory wins over a provider entry, and brings its own export flag because
    // there is no file to read one from.
    if (properties.memoryKey)
        return transient(properties.memoryKey, properties.memoryKeyExportable);
    const auto& info = properties.keyProvider;
    // Only containers of this provider can be opened here; an entry naming another provider ends
    // in ENOENT, as does a certificate with no entry.
    if (!info || info->providerName != PROVIDER_NAME || info->containerName.empty())
        throw PlatformError(ENOENT, "no private key of this machine belongs to " + certificate.thumbprint());
    return open(info->containerName, info->scope);
}

bool KeyContainer::exists(const std::string& name, KeyScope scope)
{
    // An empty name is simply absent here, whereas checkedPath would throw EINVAL for it.
    if (name.empty())
        return false;
    return SecureFiles::readIfExists(checkedPath(name, scope)).has_value();
}

void KeyContainer::remove(const std::string& name, KeyScope scope)
{
    if (!SecureFiles::removeIfExists(checkedPath(name, scope)))
        throw PlatformError(ENOENT, "key container " + name + " does not exist");
}

std::vector<std::string> KeyContainer::list(KeyScope scope)
{
    std::vector<std::string> names;
    const std::string suffix = SUFFIX;
    for (const std::string& file : SecureFiles::list(folder(scope))) {
        // Hidden files and files without the suffix are passed over. The size test must come
        // before the subtraction, which would wrap round for a name shorter than the suffix.
        // "abc.key" passes, and "abc" goes on to be decoded.
        if (file.empty() || file[0] == '.' || file.size() <= suffix.size() ||
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        names.push_back(SecureFiles::decodeName(file.substr(0, file.size() - suffix.size())));
    }
    return names;
}

std::string KeyContainer::newName()
{
    const Qor::Platform::OpenSsl::Section openSsl;
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1)
        throw PlatformError(EIO, "no random bytes for a container name");
    // These two lines set the version and variant bits of a random (version 4) UUID; the other 122
    // bits stay random. For example, 0xA7 in b[6] becomes 0x47, and 0xFF in b[8] becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // The text takes 32 digits, four hyphens and two braces, 38 characters, and the terminator
    // makes 39 of the 40 bytes.
    char text[40];
    std::snprintf(text, sizeof text,
                  "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", b[0], b[1], b[2],
                  b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

} // namespace Qor::Platform
