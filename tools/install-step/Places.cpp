#include "Places.h"

#include "Judgement.h"

#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ThisProcess.h>

#include <vector>

namespace Qor::InstallStep {

using namespace Platform;

// The path's folders joined again without an empty name or a ".", as the walks name them.
std::string tidy(const std::string& path)
{
    std::string out;
    for (const std::string& name : Locations::components(path))
        out += "/" + name;
    return out.empty() ? "/" : out;
}

// A name below a folder as the walks name it ("/" has no name of its own to put before it).
std::string under(const std::string& folder, const std::string& relative)
{
    return (folder == "/" ? "" : folder) + "/" + relative;
}

// The prefix as the next folder's rules have it: each strips one trailing '/' more.
std::string stripped(const std::string& prefix)
{
    return !prefix.empty() && prefix.back() == '/' ? prefix.substr(0, prefix.size() - 1) : prefix;
}

// What each rule puts before its folder, as CMake spells it: DESTDIR, the prefix and a '/' (an
// empty prefix, a stripped "/", thus writes at "/lib"); from the working folder when it is
// relative, as the kernel reads it.
std::string writtenBefore(const std::string& destdir, const std::string& prefix)
{
    const std::string written = destdir + prefix + "/";
    if (written[0] == '/')
        return written;
    try {
        return ThisProcess::workingFolder() + "/" + written;
    } catch (const PlatformError& e) {
        refuse("a pasta de trabalho não pôde ser lida (" + std::string(e.what()) + ").");
    }
}

// The place every rule writes into, in the one form the first step judges and each folder's
// rules compare with their own: without the empty and "." names the kernel skips, whatever
// trailing '/' each folder's rules strip, and with each ".." kept, which the kernel reads past
// whatever lies before it.
std::string placeOf(const std::string& destdir, const std::string& prefix)
{
    return tidy(writtenBefore(destdir, prefix));
}

// CMake reads a path as a list of its folders, which splits at ';' and keeps together what '['
// and ']' enclose or a '\' escapes, and it installs through a '\' as through a '/'.
void judgeable(const std::string& path)
{
    if (path.find_first_of(";[]\\") != std::string::npos)
        refuse("o caminho " + path + " tem um dos caracteres ; [ ] \\, que o CMake não lê como o sistema: não pode ser "
               "julgado como está escrito.");
}

// CMake reads a leading '~' as the installing user's home folder.
void refuseHome(const std::string& given)
{
    if (!given.empty() && given[0] == '~')
        refuse("o caminho " + given + " começa com ~, que o CMake lê como a pasta pessoal.");
}

std::string withoutUps(const std::string& path)
{
    std::vector<std::string> kept;
    for (const std::string& name : Locations::components(path)) {
        if (name != "..")
            kept.push_back(name);
        else if (!kept.empty())
            kept.pop_back();
    }
    std::string out;
    for (const std::string& name : kept)
        out += "/" + name;
    return out.empty() ? "/" : out;
}

std::string shellWord(const std::string& word)
{
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+=:,@") ==
                             std::string::npos)
        return word;
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace Qor::InstallStep
