#include "BuiltPrefix.h"

#include "Judgement.h"
#include "Places.h"

#include <Qor/Platform/OpenFolder.h>
#include <Qor/Platform/PlatformError.h>

#include <cctype>
#include <cstring>
#include <map>
#include <vector>

namespace Qor::InstallStep {

using namespace Platform;

const char* const BuiltPrefix::kMarker = KEYHUB_PREFIX_RECORD;

namespace {

// The largest program the step reads whole (the manager with its debugging data is a few
// hundred MB at most).
const std::size_t kProgramLimit = std::size_t{2} << 30;

// A record holds the prefix, then a NUL and the installation folder relative to it (none in a
// program built before the folder was recorded).
std::string prefixOf(const std::string& record)
{
    return record.substr(0, record.find('\0'));
}

std::string homeOf(const std::string& record)
{
    const std::size_t nul = record.find('\0');
    return nul == std::string::npos ? std::string() : record.substr(nul + 1);
}

} // namespace

std::set<std::string> BuiltPrefix::recordsIn(const std::string& bytes)
{
    std::set<std::string> found;
    const std::size_t markerSize = std::strlen(kMarker);
    for (std::size_t at = bytes.find(kMarker); at != std::string::npos; at = bytes.find(kMarker, at + 1)) {
        std::string prefix;
        std::size_t digit = at + markerSize;
        const auto isHex = [&](std::size_t i) { return std::isxdigit(static_cast<unsigned char>(bytes[i])) != 0; };
        for (; digit + 1 < bytes.size() && isHex(digit) && isHex(digit + 1); digit += 2)
            prefix += static_cast<char>(std::stoi(bytes.substr(digit, 2), nullptr, 16));
        // A record ends with the string's NUL; the marker met anywhere else is none.
        if (digit < bytes.size() && bytes[digit] == '\0')
            found.insert(prefix);
    }
    return found;
}

void BuiltPrefix::judge(const std::string& prefix, const std::string& configured, const std::string& home,
                        const InstallRules& rules, const std::string& build)
{
    const std::string given = tidy(prefix);
    const std::string wanted = tidy(configured);
    const std::string install = "cmake --install " + shellWord(build);
    const std::string again = "cmake --build " + shellWord(build) + " && " + install;
    if (given != wanted) {
        // The configure refuses a prefix with "..": the advice names it plainly, as the kernel
        // would read it where no link lies on the way.
        const std::string plain = withoutUps(given);
        if (plain == wanted)
            refuse("o prefixo " + given + " volta com \"..\", e os programas instalados guardam o prefixo com que a "
                   "compilação foi configurada (" + wanted + "). Instale-a sem --prefix: " + install + ".");
        refuse("o prefixo " + given + " não é aquele com que a compilação foi configurada (" + wanted + "), que os "
               "programas instalados guardam. Configure-a com o prefixo " + plain + ", compile-a de novo e instale-a sem "
               "--prefix: cmake -DCMAKE_INSTALL_PREFIX=" + shellWord(plain) + " " + shellWord(build) + " && " + again +
               ".");
    }
    // Each program the rules copy, read where the build made it: the programs of another prefix,
    // and those of this prefix built for another installation folder, by what they were built for.
    std::map<std::string, std::vector<std::string>> byPrefix;
    std::map<std::string, std::vector<std::string>> byHome;
    const std::string wantedHome = tidy(wanted + "/" + home);
    for (const auto& [installed, source] : rules.programs) {
        const std::string folder = source.substr(0, source.find_last_of('/'));
        const std::string name = source.substr(source.find_last_of('/') + 1);
        std::set<std::string> records;
        try {
            records = recordsIn(OpenFolder::open(folder, folder).readFile(name, kProgramLimit));
        } catch (const PlatformError& e) {
            refuse("o programa " + source + ", que a instalação copia, não pôde ser lido (" + e.what() + "). Compile-a "
                   "antes de instalar: " + again + ".");
        }
        const std::string program = installed.substr(installed.find_last_of('/') + 1);
        std::string built;
        for (const std::string& record : records)
            built += (built.empty() ? "" : " e ") + tidy(prefixOf(record));
        if (records.size() != 1 || tidy(prefixOf(*records.begin())) != wanted) {
            byPrefix[built].push_back(program);
            continue;
        }
        const std::string builtHome = tidy(wanted + "/" + homeOf(*records.begin()));
        if (builtHome != wantedHome)
            byHome[builtHome].push_back(program);
    }
    const auto listed = [](const std::map<std::string, std::vector<std::string>>& by, const char* none) {
        std::string which;
        for (const auto& [built, names] : by)
            which += (which.empty() ? "" : "; ") + joined(names) + (built.empty() ? none : " para " + built);
        return which;
    };
    if (!byPrefix.empty())
        refuse("os programas que ela copia não foram compilados para o prefixo com que a compilação está configurada (" +
               wanted + "): " + listed(byPrefix, " sem o registro do prefixo") + ". Compile-a de novo e instale-a: " +
               again + ".");
    if (!byHome.empty())
        refuse("os programas que ela copia não foram compilados para a pasta de instalação com que a compilação está "
               "configurada (" + wantedHome + "), que eles guardam: " + listed(byHome, "") +
               ". Compile-a de novo e instale-a: " + again + ".");
}

} // namespace Qor::InstallStep
