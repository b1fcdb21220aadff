// The first and the last step of `cmake --install`, run by cmake/InstallGuard.cmake before every
// other rule and by cmake/InstallManifest.cmake after them. A tool of the project, never installed.
//
//   keyhub-install-step guarda DESTDIR PREFIXO HOME LISTA REGRAS MODO MODO PERMISSOES SO_LOCAL COMPONENTE
//                              PASTAS NOMES LINKS CONFIGURADO
//     DESTDIR and PREFIXO as the top folder's rules have them; CONFIGURADO: the prefix the build
//     was configured with; HOME: the installation folder, PASTAS every other folder a rule writes
//     into, NOMES every name the project's own rules write and LINKS every link they put, each
//     followed by its text (CMake lists), relative to the prefix; LISTA: the list's name in HOME;
//     REGRAS: the generated cmake_install.cmake; MODO: CMAKE_INSTALL_MODE (the environment's, then the
//     variable's); PERMISSOES: the folders' modes (a CMake list); SO_LOCAL: TRUE when the
//     subfolders' rules are left out; COMPONENTE: the one component installed, if any. Judges,
//     before anything is changed, how the install runs, the prefix (the configured one, and the
//     one each program it copies was built for), every way it writes through and an earlier
//     installation folder, then takes that folder back. Prints what the later steps need as CMake
//     code (each value a bracket argument), the place judged with it.
//   keyhub-install-step lugar DESTDIR PREFIXO
//     The place a folder's rules write into, in the form `guarda` prints it: whether the first
//     step judged the very place a folder's rules write into.
//   keyhub-install-step lista HOME LISTA DESCONFIADA PREFIXO ARQUIVO...
//     Judges the earlier list before the new one replaces it; prints the lines kept (relative to
//     PREFIXO, whatever prefix the earlier list names), each ARQUIVO this install put below
//     PREFIXO relative to it, and the line that names PREFIXO, as CMake code.
//
// Warnings go to the standard error; a refusal too, with exit 1. What they name may have been read
// from the disk, where any user may have chosen it: they are printed with their control bytes
// escaped.
#include "Guard.h"
#include "Judgement.h"
#include "List.h"
#include "Places.h"

#include <Qor/Platform/Locations.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

using namespace Qor::InstallStep;

namespace {

int place(const std::vector<std::string>& args)
{
    if (args.size() != 2)
        throw Refusal{"uso: keyhub-install-step lugar DESTDIR PREFIXO"};
    refuseHome(args[0] + args[1]);
    std::fputs(placeOf(args[0], args[1]).c_str(), stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + (argc > 2 ? 2 : argc), argv + argc);
    const std::string mode = argc > 1 ? argv[1] : "";
    int result = 1;
    std::string refusal;
    try {
        if (mode == "guarda")
            result = guard(args);
        else if (mode == "lista")
            result = list(args);
        else if (mode == "lugar")
            result = place(args);
        else
            throw Refusal{"uso: keyhub-install-step guarda|lugar|lista ..."};
    } catch (const Refusal& r) {
        refusal = r.text;
    } catch (const std::exception& e) {
        refusal = refusalText(e.what());
    }
    // A refusal comes first; what was changed before it (the warnings) follows it.
    std::vector<std::string> said = warningsSoFar();
    if (!refusal.empty())
        said.insert(said.begin(), refusal);
    for (std::size_t i = 0; i < said.size(); ++i)
        std::fprintf(stderr, "%s%s\n", i ? "\n" : "", Qor::Platform::Locations::printable(said[i]).c_str());
    return refusal.empty() ? result : 1;
}
