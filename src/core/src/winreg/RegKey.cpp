#include <winreg/RegKey.h>

#include <winreg/RegException.h>

#include <Qor/Platform/PlatformError.h>

namespace winreg {

using Qor::Platform::PlatformError;
using Qor::Platform::Registry;

RegKey::RegKey(Qor::Platform::RegistryHive hive, const std::string& subKey, Qor::Platform::RegistryView view)
    : hive_(hive), path_(subKey), view_(view)
{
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

void RegKey::DeleteValue(const std::string& name)
{
    try {
        Registry::system()->deleteValue(hive_, path_, name, view_);
    } catch (const PlatformError& e) {
        throw RegException("RegDeleteValue failed.", e.code());
    }
}

} // namespace winreg
