#pragma once

#include <Qor/Platform/Registry.h>

namespace Qor::Platform {

// The registry kept in SQLite: one file per hive, HKLM under the machine root and HKCU in the
// user's config folder. Every call opens its own connection and writes in one immediate
// transaction, so threads and processes may write at the same time: the calls of a hive of every
// thread and process of the user take their turn in one queue, in the order they came. A call
// keeps its connection inside a fork's section only; its turn, and a file another program keeps
// busy, are waited for outside it.
class SqliteRegistry : public Registry {
public:
    bool keyExists(RegistryHive hive, const std::string& path, RegistryView view) const override;
    void createKey(RegistryHive hive, const std::string& path, RegistryView view) override;
    std::optional<RegistryValue> getValue(RegistryHive hive, const std::string& path,
                                          const std::string& name, RegistryView view) const override;
    void setValue(RegistryHive hive, const std::string& path, const std::string& name,
                  const RegistryValue& value, RegistryView view) override;
    void deleteValue(RegistryHive hive, const std::string& path, const std::string& name,
                     RegistryView view) override;
    void updateValue(RegistryHive hive, const std::string& path, const std::string& name,
                     const ValueChange& change, RegistryView view) override;
    void deleteKey(RegistryHive hive, const std::string& path, RegistryView view) override;
    std::vector<std::string> subKeys(RegistryHive hive, const std::string& path,
                                     RegistryView view) const override;
    std::vector<std::string> valueNames(RegistryHive hive, const std::string& path,
                                        RegistryView view) const override;

    // The file that holds a hive.
    static std::string hiveFile(RegistryHive hive);
};

} // namespace Qor::Platform
