/*
 * Registers cryptographic providers as keys in the registry's local machine hive, and lists,
 * describes and removes them. Each kind has its own folder and its own value name for the module,
 * and a provider is a sub-key carrying its name. A listing puts an entry made in code, the
 * built-in provider, ahead of the registered ones of its kind. The names and the description are
 * both drawn from such listings.
 */
#include <Qor/Platform/KeyContainer.h>
#include <Qor/Platform/KeyProviders.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/Registry.h>

namespace Qor::Platform {

namespace {

// Where each kind is registered, as the registry of the system this stands in for keeps them.
const char* folderOf(KeyProviders::Kind kind)
{
    return kind == KeyProviders::Kind::KeyStorage ? "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Providers"
                                                  : "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";
}

const char* imageValueOf(KeyProviders::Kind kind)
{
    return kind == KeyProviders::Kind::KeyStorage ? "Image" : "Image Path";
}

// A provider's name is one key name: a backslash would make it a path.
std::string keyOf(const std::string& name, KeyProviders::Kind kind)
{
    if (name.empty() || name.find('\\') != std::string::npos)
        throw PlatformError(EINVAL, "not a provider name: " + name);
    return std::string(folderOf(kind)) + "\\" + name;
}

KeyProviders::Registration builtIn(KeyProviders::Kind kind)
{
    KeyProviders::Registration r;
    r.name = KeyContainer::PROVIDER_NAME;
    r.kind = kind;
    r.type = kind == KeyProviders::Kind::Legacy ? KeyContainer::PROVIDER_TYPE_RSA_FULL : 0;
    r.builtIn = true;
    return r;
}

std::vector<KeyProviders::Registration> listOf(KeyProviders::Kind kind)
{
    const auto registry = Registry::system();
    // The built-in entry goes in first, so the list is never empty, even where the kind's folder
    // does not exist.
    std::vector<KeyProviders::Registration> out{builtIn(kind)};
    if (!registry->keyExists(RegistryHive::LocalMachine, folderOf(kind)))
        return out;
    for (const std::string& name : registry->subKeys(RegistryHive::LocalMachine, folderOf(kind))) {
        KeyProviders::Registration r;
        r.name = name;
        r.kind = kind;
        const std::string key = keyOf(name, kind);
        // A value of the wrong type does not hide the provider: it is still listed, with what was
        // read before the error. A bad image also leaves the type unread at its default, while a
        // bad type keeps the image. Other registry errors end the listing.
        try {
            r.image = registry->getString(RegistryHive::LocalMachine, key, imageValueOf(kind)).value_or("");
            r.type = registry->getDword(RegistryHive::LocalMachine, key, "Type").value_or(0);
        } catch (const PlatformError& e) {
            if (e.code() != Registry::WrongType)
                throw;
        }
        out.push_back(r);
    }
    return out;
}

// The registration's own sub-keys (its interfaces) go with it.
void deleteTree(Registry& registry, const std::string& key)
{
    // Sub-keys are deleted depth first, so a key has none left when its own turn comes.
    for (const std::string& sub : registry.subKeys(RegistryHive::LocalMachine, key))
        deleteTree(registry, key + "\\" + sub);
    registry.deleteKey(RegistryHive::LocalMachine, key);
}

} // namespace

void KeyProviders::add(const Registration& registration)
{
    const std::string key = keyOf(registration.name, registration.kind);
    const auto registry = Registry::system();
    registry->setString(RegistryHive::LocalMachine, key, imageValueOf(registration.kind), registration.image);
    // Only the legacy kind stores a type; one given for a key storage provider is dropped, and
    // listing falls back to 0 where no value is found.
    if (registration.kind == Kind::Legacy)
        registry->setDword(RegistryHive::LocalMachine, key, "Type", registration.type);
}

void KeyProviders::remove(const std::string& name, Kind kind)
{
    const std::string key = keyOf(name, kind);
    const auto registry = Registry::system();
    // Tested first, so that an unknown name is reported as NotFound. The built-in entry comes from
    // code, so deleting a key never takes it off the list.
    if (!registry->keyExists(RegistryHive::LocalMachine, key))
        throw PlatformError(NotFound, "no provider is registered as " + name);
    deleteTree(*registry, key);
}

std::vector<std::string> KeyProviders::names(Kind kind)
{
    std::vector<std::string> out;
    for (const Registration& r : listOf(kind))
        out.push_back(r.name);
    return out;
}

std::vector<KeyProviders::Registration> KeyProviders::list()
{
    // Key storage providers come before legacy ones, and each kind brings its own built-in entry,
    // so that name appears at least twice.
    std::vector<Registration> out = listOf(Kind::KeyStorage);
    for (Registration& r : listOf(Kind::Legacy))
        out.push_back(std::move(r));
    return out;
}

std::string KeyProviders::describe()
{
    std::string out;
    for (const Registration& r : list()) {
        out += std::string(r.kind == Kind::KeyStorage ? "Key storage provider: " : "Provider: ") + r.name + "\n";
        if (r.kind == Kind::Legacy)
            out += "  Type: " + std::to_string(r.type) + "\n";
        out += "  Module: " + (r.builtIn ? std::string("(built in)") : r.image) + "\n";
    }
    return out;
}

} // namespace Qor::Platform
