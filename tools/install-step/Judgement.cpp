/*
 * Builds refusal messages, collects warnings, and turns owners, modes and lists into text or
 * yes/no answers. A refusal leaves at once as an exception, while a warning is stored and the run
 * goes on. The stored warnings are the one state callers can change; the other helpers work from
 * their arguments and the effective user.
 */
#include "Judgement.h"

#include <Qor/Platform/ThisProcess.h>

#include <cstdio>

namespace Qor::InstallStep {

using namespace Platform;

namespace {

const std::string kRefused = "A instalação foi recusada: ";
const std::string kNothing = " Nada foi instalado.";

std::vector<std::string> warnings;

} // namespace

std::string refusalText(const std::string& why)
{
    return kRefused + why + kNothing;
}

void refuse(const std::string& why)
{
    throw Refusal{refusalText(why)};
}

void warn(const std::string& text)
{
    warnings.push_back(text);
}

// Refers to the live list, so a later warn shows through it and may invalidate iterators.
const std::vector<std::string>& warningsSoFar()
{
    return warnings;
}

std::string octal(unsigned value)
{
    // A 32-bit value needs at most 11 octal digits and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%o", value);
    return text;
}

std::string typeName(const EntryStatus& st)
{
    switch (st.type) {
    case EntryStatus::Type::Folder: return "directory";
    case EntryStatus::Type::Link: return "symbolic link";
    case EntryStatus::Type::File: return st.size == 0 ? "regular empty file" : "regular file";
    case EntryStatus::Type::Fifo: return "fifo";
    case EntryStatus::Type::Socket: return "socket";
    case EntryStatus::Type::CharDevice: return "character special file";
    case EntryStatus::Type::BlockDevice: return "block special file";
    default: return "weird file";
    }
}

unsigned self()
{
    // Asked once and kept: a later change of effective user is not seen.
    static const unsigned user = ThisProcess::effectiveUser();
    return user;
}

bool anotherUser(unsigned owner)
{
    return owner != 0 && owner != self();
}

bool openMode(unsigned mode)
{
    // 0775 leaves 020 and counts as open; 0755 leaves 0.
    return (mode & 022u) != 0;
}

std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    // "a\n\nb\n" gives "a", "" and "b": blank lines stay, but a final newline adds no line.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string bracket(const std::string& value)
{
    std::string equals;
    // The closer is searched for with the value in front, as the value's own end may complete it
    // early: "a]" with "]]" matches at 1, not 2, so one "=" is added and "]=]" matches at 2.
    while ((value + "]" + equals + "]").find("]" + equals + "]") != value.size())
        equals += "=";
    // A newline just after the opening bracket is not part of the value.
    return "[" + equals + "[" + (!value.empty() && value[0] == '\n' ? "\n" : "") + value + "]" + equals + "]";
}

std::vector<std::string> items(const std::string& list)
{
    std::vector<std::string> out;
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t end = list.find(';', at);
        if (end == std::string::npos)
            end = list.size();
        // Empty items are dropped: "a;;b;" gives "a" and "b".
        if (end > at)
            out.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

} // namespace Qor::InstallStep
