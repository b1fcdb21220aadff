// What every part of the install step shares: how it refuses and warns, and the words it judges
// owners, modes and the texts it reads and prints with.
#pragma once

#include <Qor/Platform/OpenFolder.h>

#include <string>
#include <vector>

namespace Qor::InstallStep {

// A refusal: its whole text, printed first, and the step ends with exit 1.
struct Refusal {
    std::string text;
};

// The refusal's whole text for the reason.
std::string refusalText(const std::string& why);
[[noreturn]] void refuse(const std::string& why);
// A warning, printed after the refusal if any: what the step changed, or what it did not keep.
void warn(const std::string& text);
const std::vector<std::string>& warningsSoFar();

std::string octal(unsigned value);
// What it is, as `stat` names it.
std::string typeName(const Platform::EntryStatus& st);
// The user the step runs as.
unsigned self();
// A user other than root and the one installing.
bool anotherUser(unsigned owner);
// Writable by the group or by all.
bool openMode(unsigned mode);
std::string joined(const std::vector<std::string>& items);
// The text's lines, without their line ends.
std::vector<std::string> lines(const std::string& text);
// A value as a CMake bracket argument, read back exactly as it is.
std::string bracket(const std::string& value);
// A CMake list's items (the paths in it hold no ';', which judgeable refuses).
std::vector<std::string> items(const std::string& list);

} // namespace Qor::InstallStep
