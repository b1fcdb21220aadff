#pragma once

#include <Qor/Export.h>
#include <Qor/Platform/Registry.h>

#include <functional>
#include <optional>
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
    // Reads a string value. A missing value, or one of another type, fails as the size query
    // of the read does ("Cannot get size of string value: RegGetValue failed.").
    std::string GetStringValue(const std::string& name) const;
    // Reads the string value and writes what `change` makes of it, in one step that no other
    // writer comes between. A missing value reaches `change` as nothing; `change` answers
    // nothing to leave the value as it is. A value of another type fails as GetStringValue.
    void UpdateStringValue(const std::string& name,
                           const std::function<std::optional<std::string>(const std::optional<std::string>&)>& change);
    // Deletes a value; one that does not exist fails with code 2.
    void DeleteValue(const std::string& name);

private:
    Qor::Platform::RegistryHive hive_;
    std::string path_;
    Qor::Platform::RegistryView view_;
};

} // namespace winreg
