/*
 * Gives typed access to registry values on top of getValue() and setValue(), which deal in a
 * RegistryValue holding either a string or a number. The getters tell an absent value (nullopt)
 * from one of the wrong type (PlatformError), and the setters wrap their argument in the matching
 * type. The registry in use process-wide is kept in the Seam.
 */
#include <Qor/Platform/Registry.h>

#include <Qor/Platform/PlatformError.h>

#include "Seam.h"

namespace Qor::Platform {

RegistryValue RegistryValue::string(std::string text)
{
    RegistryValue v;
    v.type = Type::String;
    v.text = std::move(text);
    return v;
}

RegistryValue RegistryValue::dword(std::uint32_t number)
{
    RegistryValue v;
    v.type = Type::Dword;
    v.number = number;
    return v;
}

// Only the member that the type selects is compared: two Dwords of 5 are equal whatever their text
// holds.
bool RegistryValue::operator==(const RegistryValue& other) const
{
    if (type != other.type)
        return false;
    return type == Type::String ? text == other.text : number == other.number;
}

Registry::~Registry() = default;

std::optional<std::string> Registry::getString(RegistryHive hive, const std::string& path,
                                               const std::string& name, RegistryView view) const
{
    std::optional<RegistryValue> v = getValue(hive, path, name, view);
    if (!v)
        return std::nullopt;
    if (v->type != RegistryValue::Type::String)
        throw PlatformError(WrongType, "registry value \"" + name + "\" of " + path + " is not a string");
    return v->text;
}

std::optional<std::uint32_t> Registry::getDword(RegistryHive hive, const std::string& path,
                                                const std::string& name, RegistryView view) const
{
    std::optional<RegistryValue> v = getValue(hive, path, name, view);
    if (!v)
        return std::nullopt;
    if (v->type != RegistryValue::Type::Dword)
        throw PlatformError(WrongType, "registry value \"" + name + "\" of " + path + " is not a DWORD");
    return v->number;
}

void Registry::setString(RegistryHive hive, const std::string& path, const std::string& name,
                         const std::string& text, RegistryView view)
{
    setValue(hive, path, name, RegistryValue::string(text), view);
}

void Registry::setDword(RegistryHive hive, const std::string& path, const std::string& name,
                        std::uint32_t number, RegistryView view)
{
    setValue(hive, path, name, RegistryValue::dword(number), view);
}

// The change is given nullopt where the value is absent, and its own nullopt means that nothing is
// written, so it cannot remove a value. A change that adds 1 to a Dword of 4 returns 5, which is
// then stored.
void Registry::updateValue(RegistryHive hive, const std::string& path, const std::string& name,
                           const ValueChange& change, RegistryView view)
{
    if (std::optional<RegistryValue> changed = change(getValue(hive, path, name, view)))
        setValue(hive, path, name, *changed, view);
}

std::shared_ptr<Registry> Registry::system()
{
    return Seam<Registry>::get();
}

// A null registry empties the slot, and the next system() makes the system's own again.
void Registry::replace(std::shared_ptr<Registry> registry)
{
    Seam<Registry>::replace(std::move(registry));
}

} // namespace Qor::Platform
