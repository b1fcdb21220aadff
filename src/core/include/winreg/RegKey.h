#pragma once

#include <Qor/Export.h>
#include <Qor/Platform/Registry.h>

#include <string>

namespace winreg {

// One open key of the registry, created with its missing parents when absent. Failures throw
// RegException with the fixed text of the failed step and the registry's error code.
class KEYHUB_API RegKey {
public:
    RegKey(Qor::Platform::RegistryHive hive, const std::string& subKey,
           Qor::Platform::RegistryView view = Qor::Platform::RegistryView::Default);
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey();

    // Writes a string value; "" is the key's default value.
    void SetStringValue(const std::string& name, const std::string& value);
    // Deletes a value; one that does not exist fails with code 2.
    void DeleteValue(const std::string& name);

private:
    Qor::Platform::RegistryHive hive_;
    std::string path_;
    Qor::Platform::RegistryView view_;
};

} // namespace winreg
