#pragma once

#include <Qor/Export.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Qor::Platform {

// The two hives the system uses: machine-wide settings and the current user's.
enum class RegistryHive { LocalMachine, CurrentUser };

// Which registry a 64-bit machine shows: Default is the view of this (64-bit) process. Only
// the keys below the machine's "SOFTWARE" key differ between the views; everything else is
// shared, as on the system whose registry this stands in for.
enum class RegistryView { Default, Bits32, Bits64 };

struct KEYHUB_API RegistryValue {
    enum class Type { String, Dword };
    Type type = Type::String;
    std::string text;        // String
    std::uint32_t number = 0; // Dword

    static RegistryValue string(std::string text);
    static RegistryValue dword(std::uint32_t number);
    bool operator==(const RegistryValue& other) const;
};

// A persistent hierarchical key/value store. Key paths are names joined by backslashes; empty
// names (doubled or leading backslashes) are ignored, and names compare without regard to case
// while keeping the spelling they were created with. The value name "" is the key's default
// value. Failures throw PlatformError with the codes below (or EIO for a damaged store).
class KEYHUB_API Registry {
public:
    // The code of "not found", for a missing key or value (the same number as ENOENT).
    static constexpr int NotFound = 2;
    // Deleting a key that still has sub-keys, or the hive's root.
    static constexpr int KeyHasSubKeys = 39; // ENOTEMPTY
    // A value read as a type it does not have.
    static constexpr int WrongType = 22; // EINVAL
    // A key or value name that is not UTF-8 text: folding its case could not keep it apart
    // from other names.
    static constexpr int InvalidName = 84; // EILSEQ

    virtual ~Registry();

    virtual bool keyExists(RegistryHive hive, const std::string& path,
                           RegistryView view = RegistryView::Default) const = 0;
    // Opens or creates the key and every missing key above it.
    virtual void createKey(RegistryHive hive, const std::string& path,
                           RegistryView view = RegistryView::Default) = 0;
    // The value, or nothing when it or its key is missing.
    virtual std::optional<RegistryValue> getValue(RegistryHive hive, const std::string& path,
                                                  const std::string& name,
                                                  RegistryView view = RegistryView::Default) const = 0;
    // Writes the value, creating the key (and its parents) when needed.
    virtual void setValue(RegistryHive hive, const std::string& path, const std::string& name,
                          const RegistryValue& value, RegistryView view = RegistryView::Default) = 0;
    // NotFound when the value or its key is missing.
    virtual void deleteValue(RegistryHive hive, const std::string& path, const std::string& name,
                             RegistryView view = RegistryView::Default) = 0;
    // Deletes the key with its values. NotFound when it is missing; KeyHasSubKeys while it has
    // sub-keys (in any view, for a key both views share).
    virtual void deleteKey(RegistryHive hive, const std::string& path,
                           RegistryView view = RegistryView::Default) = 0;
    // Reads the value and writes what `change` makes of it, as one step that no other writer
    // can come between (a read-modify-write of a list such as the machine Path). `change` gets
    // the current value (nothing when it or its key is missing) and answers the new one, or
    // nothing to leave the value as it is; it may be asked again when the step starts over (a
    // busy store), so it answers from the value alone. The base class reads and writes in two
    // steps, for stand-ins that have no other writers.
    using ValueChange = std::function<std::optional<RegistryValue>(const std::optional<RegistryValue>&)>;
    virtual void updateValue(RegistryHive hive, const std::string& path, const std::string& name,
                             const ValueChange& change, RegistryView view = RegistryView::Default);
    // Names of the direct sub-keys, sorted without regard to case; NotFound when the key is
    // missing.
    virtual std::vector<std::string> subKeys(RegistryHive hive, const std::string& path,
                                             RegistryView view = RegistryView::Default) const = 0;
    // Names of the key's values ("" for the default value); NotFound when the key is missing.
    virtual std::vector<std::string> valueNames(RegistryHive hive, const std::string& path,
                                                RegistryView view = RegistryView::Default) const = 0;

    // Typed reads: nothing when missing, WrongType when the value has the other type.
    std::optional<std::string> getString(RegistryHive hive, const std::string& path,
                                         const std::string& name,
                                         RegistryView view = RegistryView::Default) const;
    std::optional<std::uint32_t> getDword(RegistryHive hive, const std::string& path,
                                          const std::string& name,
                                          RegistryView view = RegistryView::Default) const;
    void setString(RegistryHive hive, const std::string& path, const std::string& name,
                   const std::string& text, RegistryView view = RegistryView::Default);
    void setDword(RegistryHive hive, const std::string& path, const std::string& name,
                  std::uint32_t number, RegistryView view = RegistryView::Default);

    // The process-wide registry: one SQLite file per hive, unless a test replaced it.
    static std::shared_ptr<Registry> system();
    // Replaces the process-wide registry (tests); nullptr restores the SQLite one.
    static void replace(std::shared_ptr<Registry> registry);
};

} // namespace Qor::Platform
