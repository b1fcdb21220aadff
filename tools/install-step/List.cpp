#include "List.h"

#include "Judgement.h"
#include "Places.h"
#include "Reach.h"

#include <Qor/KMS/Setup/InstallList.h>

#include <Qor/Platform/OpenFolder.h>
#include <Qor/Platform/PlatformError.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace Qor::InstallStep {

using namespace Platform;

namespace {

using KMS::Setup::InstallList::kPrefixLine;

} // namespace

int list(const std::vector<std::string>& args)
{
    if (args.size() < 4)
        throw Refusal{"uso: keyhub-install-step lista HOME LISTA DESCONFIADA PREFIXO ARQUIVO..."};
    const std::string home = args[0];
    const std::string manifest = args[1];
    const std::string path = home + "/" + manifest;
    // Why the earlier list's lines are not kept: another user could have changed it (or its folder,
    // before the first step closed it), or it is no plain file (a FIFO would block the install).
    bool others = args[2] == "TRUE";
    std::string kind;
    std::string text;
    try {
        Reach reach;
        const OpenFolder folder = OpenFolder::walkJudged(home, reach);
        if (reach.missing)
            throw PlatformError(ENOENT, home + " is not there");
        if (folder.kind(manifest) != OpenFolder::Kind::Missing) {
            const EntryStatus st = folder.status(manifest);
            if (st.type != EntryStatus::Type::File)
                kind = typeName(st);
            else if (!others && (folder.writableByOthers() || folder.aclNamesOthers() ||
                                 folder.writableByOthers(manifest) || folder.aclNamesOthers(manifest)))
                others = true;
            else if (!others)
                text = folder.readFile(manifest, 64u << 20);
        }
    } catch (const PlatformError& e) {
        refuse("a lista anterior " + path + " não pôde ser lida (" + e.what() + ").");
    }
    if (!kind.empty())
        warn("A lista anterior " + path + " não é um arquivo comum (" + kind + "): não foi lida, e a nova lista traz só "
             "os arquivos desta instalação.");
    else if (others)
        warn("A lista anterior " + path + " (ou a sua pasta) podia ser alterada por outros usuários além do root: as "
             "suas linhas não foram mantidas, e a nova lista traz só os arquivos desta instalação.");
    // This install's prefix in its one form, and what a name below it begins with.
    const std::string prefix = tidy(args[3] + "/");
    const std::string before = prefix == "/" ? prefix : prefix + "/";
    const auto relative = [&](const std::string& path) -> std::optional<std::string> {
        const std::string named = tidy(path);
        if (named.size() > before.size() && named.compare(0, before.size(), before) == 0)
            return named.substr(before.size());
        return std::nullopt;
    };
    // The earlier list's lines are relative to the prefix it names (prefixes whose installation
    // folder is the same, "/" and "/usr", share it); a list that names none was written for this
    // one. A line outside this prefix names no file of this installation.
    std::optional<std::string> earlier;
    for (const std::string& line : lines(text))
        if (line.compare(0, std::strlen(kPrefixLine), kPrefixLine) == 0 && line.find('\0') == std::string::npos)
            earlier = tidy(line.substr(std::strlen(kPrefixLine)));
    // A name holds no NUL byte, nor can CMake read one: such a line names no file.
    bool cut = false;
    std::vector<std::string> outside;
    for (const std::string& line : lines(text)) {
        if (line.find('\0') != std::string::npos) {
            cut = true;
            continue;
        }
        if (line.empty() || line[0] == '#' || line[0] == '/')
            continue;
        const std::optional<std::string> kept = earlier ? relative(under(*earlier, line)) : line;
        if (kept)
            std::printf("list(APPEND _keyhub_relativos %s)\n", bracket(*kept).c_str());
        else
            outside.push_back(under(*earlier, line));
    }
    if (cut)
        warn("A lista anterior " + path + " tem linhas com um byte nulo, que nenhum arquivo tem no nome: não foram "
             "mantidas.");
    if (!outside.empty())
        warn("A lista anterior " + path + " nomeia arquivos fora do prefixo " + prefix + " desta instalação, que o seu "
             "desinstalador não remove: " + joined(outside) + ".");
    // This install's files as its rules name them, each with the prefix as stripped where it ran:
    // relative to the prefix in its one form. A file installed outside it (an absolute
    // destination) is not the uninstaller's.
    for (auto file = args.begin() + 4; file != args.end(); ++file)
        if (const std::optional<std::string> named = relative(*file))
            std::printf("list(APPEND _keyhub_relativos %s)\n", bracket(*named).c_str());
    std::printf("set(_keyhub_linha_prefixo %s)\n", bracket(std::string(kPrefixLine) + prefix).c_str());
    return 0;
}

} // namespace Qor::InstallStep
