/*
 * Reads, writes, updates and deletes the values of one registry key through Registry::system().
 * The constructor creates the key, and each later call names it again by the stored hive, path and
 * view. A PlatformError from the registry leaves here as a RegException with the same code, so
 * callers handle one error type.
 */
#include <winreg/RegKey.h>

#include <winreg/RegException.h>

#include <Qor/Platform/PlatformError.h>

namespace winreg {

using Qor::Platform::PlatformError;
using Qor::Platform::Registry;

RegKey::RegKey(Qor::Platform::RegistryHive hive, const std::string& subKey, Qor::Platform::RegistryView view)
    : hive_(hive), path_(subKey), view_(view)
{
    // A failure here leaves the constructor by exception, so no RegKey exists for a key that could
    // not be created.
    try {
        Registry::system()->createKey(hive_, path_, view_);
    } catch (const PlatformError& e) {
        throw RegException("RegCreateKeyEx failed.", e.code());
    }
}

RegKey::~RegKey() = default;

void RegKey::SetStringValue(const std::string& name, const std::string& value)
{
    try {
        Registry::system()->setString(hive_, path_, name, value, view_);
    } catch (const PlatformError& e) {
        throw RegException("Cannot write string value: RegSetValueEx failed.", e.code());
    }
}

namespace {
const char* const kFalhaTamanho = "Cannot get size of string value: RegGetValue failed.";
const char* const kFalhaEscrita = "Cannot write string value: RegSetValueEx failed.";
} // namespace

std::string RegKey::GetStringValue(const std::string& name) const
{
    std::optional<std::string> valor;
    try {
        valor = Registry::system()->getString(hive_, path_, name, view_);
    } catch (const PlatformError& e) {
        throw RegException(kFalhaTamanho, e.code());
    }
    // Absence arrives as an empty optional, not as a PlatformError, so it gets its code here. A
    // stored "" is a present value and is returned.
    if (!valor)
        throw RegException(kFalhaTamanho, Registry::NotFound);
    return *valor;
}

void RegKey::UpdateStringValue(const std::string& name,
                               const std::function<std::optional<std::string>(const std::optional<std::string>&)>& change)
{
    using Qor::Platform::RegistryValue;
    try {
        Registry::system()->updateValue(
            hive_, path_, name,
            [&](const std::optional<RegistryValue>& atual) -> std::optional<RegistryValue> {
                // Checked before change runs, so it never sees another type's text. The handler
                // below catches only PlatformError and does not rewrite this code.
                if (atual && atual->type != RegistryValue::Type::String)
                    throw RegException(kFalhaTamanho, Registry::WrongType);
                std::optional<std::string> novo = change(atual ? std::optional<std::string>(atual->text) : std::nullopt);
                // No value and "" differ: nullopt is handed on as nullopt, "" as a string value.
                if (!novo)
                    return std::nullopt;
                return RegistryValue::string(*novo);
            },
            view_);
    } catch (const PlatformError& e) {
        throw RegException(kFalhaEscrita, e.code());
    }
}

void RegKey::DeleteValue(const std::string& name)
{
    try {
        Registry::system()->deleteValue(hive_, path_, name, view_);
    } catch (const PlatformError& e) {
        throw RegException("RegDeleteValue failed.", e.code());
    }
}

} // namespace winreg
