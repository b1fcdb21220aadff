#include "HowItRuns.h"

#include "Judgement.h"
#include "Places.h"

#include <Qor/Platform/Locations.h>
#include <Qor/Platform/ThisProcess.h>

#include <climits>
#include <cstdio>

namespace Qor::InstallStep {

using namespace Platform;

// How the install is run: what `cmake --install` and the environment may change of it, judged
// before anything is created.
void judgeRun(const std::vector<std::string>& modes, const std::string& permissions, const std::string& localOnly,
              const std::string& component)
{
    // The umask: a file or folder is created with its mode and only then given the rule's own, and
    // a descriptor opened in between stays open.
    const unsigned mask = ThisProcess::umask();
    if (!(mask & 020u) || !(mask & 002u)) {
        char text[16];
        std::snprintf(text, sizeof text, "%04o", mask);
        refuse(std::string("com a umask ") + text + " o que ela cria pode ser aberto para escrita por outros usuários "
               "além do root antes de receber o seu modo. Rode-a com umask 022 (por exemplo: umask 022 && cmake "
               "--install ...).");
    }
    // Any other mode puts links to the build's files in place of copies, which a user may replace
    // once the build is gone from a shared folder.
    for (const std::string& mode : modes)
        if (!mode.empty() && mode != "COPY")
            refuse("o modo de instalação CMAKE_INSTALL_MODE=" + mode + " põe links para a compilação no lugar de cópias; "
                   "a instalação só copia (deixe CMAKE_INSTALL_MODE vazio ou COPY).");
    // The folders' modes (--default-directory-permissions): every folder the install makes gets them.
    const std::string listed = ";" + permissions + ";";
    if (permissions.empty() || listed.find(";GROUP_WRITE;") != std::string::npos ||
        listed.find(";WORLD_WRITE;") != std::string::npos)
        refuse("as permissões das pastas da instalação (" + permissions + ") deixariam outros usuários além do root "
               "escrever nas pastas que ela cria; rode-a sem --default-directory-permissions.");
    if (localOnly == "TRUE")
        refuse("com CMAKE_INSTALL_LOCAL_ONLY as regras das subpastas ficariam de fora, e a instalação roda inteira.");
    // Every rule is of the default component: another one installs part of it, without the last
    // step's list.
    if (!component.empty() && component != "Unspecified")
        refuse("a instalação só do componente " + component + " deixaria de fora as outras regras e a lista do que "
               "foi instalado, e a instalação roda inteira (sem --component).");
}

// The place every rule writes into (placeOf), refused when CMake or a later rule would read
// DESTDIR and the prefix otherwise or refuse them half-way. `prefix` as the top folder's rules
// have it.
std::string rootOf(const std::string& destdir, const std::string& prefix, const InstallRules& rules)
{
    // CMake makes a relative destination absolute from its working folder before it puts DESTDIR
    // in front. An empty prefix is "/" stripped: its rules write at "/lib".
    if (!prefix.empty() && prefix[0] != '/')
        refuse("o prefixo " + prefix + " é relativo: o CMake o leria a partir da pasta de trabalho. Dê um prefixo "
               "absoluto (por exemplo: --prefix /usr/local).");
    // With DESTDIR, CMake refuses a copy's destination that begins with "//", as each folder's
    // rules spell it: the prefix, stripped once more in each, then '/'.
    std::string spelt = prefix;
    for (int depth = 1; !destdir.empty() && rules.firstCopyDepth > 0 && depth <= rules.deepest;
         ++depth, spelt = stripped(spelt))
        if (depth >= rules.firstCopyDepth && (spelt + "/").rfind("//", 0) == 0)
            refuse("o prefixo " + prefix + (prefix.rfind("//", 0) == 0 ? " começa com //" : ", sem as barras do fim, "
                   "faz as regras escreverem em caminhos que começam com //") + ", que o CMake recusa com DESTDIR.");
    // The menu entry names the program by the prefix, one line of its own.
    if (prefix.find_first_of("\n\r") != std::string::npos)
        refuse("o prefixo " + prefix + " tem uma quebra de linha, que a entrada do menu não pode nomear.");
    const std::string given = destdir + prefix;
    // CMake also reads a leading '~' as root's home folder, and a relative DESTDIR from the
    // install's working folder.
    judgeable(given);
    refuseHome(given);
    const std::string root = placeOf(destdir, prefix);
    for (const std::string& name : Locations::components(root))
        if (name.size() > NAME_MAX)
            refuse("o caminho " + given + " tem um nome de mais de " + std::to_string(NAME_MAX) +
                   " bytes, que o sistema não cria.");
    return root;
}

// Every installed name, and the fresh name a text the install writes itself takes beside its own
// (".NAME.<16 digits>~"), must fit the system's path limit, or CMake stops half-way: measured as
// the top folder's rules spell it, the longest (the others strip trailing '/'), with every "."
// and doubled '/' the kernel reads.
void judgeLength(const std::string& destdir, const std::string& prefix, const InstallRules& rules,
                 const std::vector<std::string>& names)
{
    const std::string written = writtenBefore(destdir, prefix);
    std::string longest;
    for (const std::vector<std::string>* each : {&rules.read, &rules.files, &rules.folders, &names})
        for (const std::string& name : *each)
            if (name.size() > longest.size())
                longest = name;
    const std::size_t fresh = 19;
    if (written.size() + longest.size() + fresh >= PATH_MAX)
        refuse("o caminho " + written + longest + ", que a instalação cria, passaria do limite de " +
               std::to_string(PATH_MAX - 1) + " bytes de um caminho.");
}

} // namespace Qor::InstallStep
