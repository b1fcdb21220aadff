#pragma once

#include <Qor/Export.h>
#include <Qor/Platform/Registry.h>

#include <optional>
#include <string>
#include <vector>

namespace Qor::KMS {

// One edition of the installations older than 4.1.0: where its programs, database, logs and
// desktop shortcut were. Paths are relative to the Program Files folder (program folder, with
// a trailing "/") and to the user's local application-data folder (database, logs).
struct VarianteLegada {
    std::wstring pastaPrograma;
    std::wstring bancoLegado;
    std::wstring pastaLogs;
    std::wstring atalhoAreaDeTrabalho;
    std::string nomeVariante;
};

// Brings an installation older than 4.1.0 over to this one: its database is copied into the
// current location once, and the old installation is removed, the certificates of the enabled
// keys placed again and the provider registered again, once. Two settings rows of the current
// database remember each half.
//
// Only the desktop manager runs the second half: it ends processes, removes folders and asks
// for administrative rights, none of which may happen inside an application that loaded the
// PKCS#11 module. Any other process copies the data (a file copy) and leaves the rest to the
// next start of the manager.
class KEYHUB_API MigracaoPreV410 {
public:
    // Never throws; every outcome is logged.
    static void executarSeNecessario(const std::string& bancoAtual);

    // The editions, in the order they are looked for.
    static const std::vector<VarianteLegada>& variantesLegadas();
    // The first edition whose program folder exists under the Program Files folder.
    static std::optional<VarianteLegada> detectaVarianteLegada(const std::wstring& programFiles);

    // Whether this process is the desktop manager ("keydesk"), the one that runs the removal.
    static bool processoGerenciador();
    // Decides processoGerenciador for tests; nothing restores the process-name rule.
    static void defineProcessoGerenciador(std::optional<bool> gerenciador);
};

// The removal of the old installation. Each step is tried whatever became of the ones before
// and logged; nothing outside the old installation's folders is removed: a folder that is a
// symbolic link, lies outside its root, or holds or lies inside the current installation or
// the current data folder is left alone.
KEYHUB_API void desinstalarAppAntigo(const std::wstring& programFiles, const std::wstring& localAppData,
                                     const VarianteLegada& variante, const std::string& bancoAtual);
// Ends the processes whose executable lies in the folder (never this process).
KEYHUB_API void encerrarProcessosLegados(const std::wstring& pasta);
// The program a shortcut (".desktop" file) starts; empty when it names none or cannot be read.
KEYHUB_API std::wstring alvoDoAtalho(const std::wstring& atalho);
// Deletes the current user's uninstall entries of the old installation in the folder.
KEYHUB_API void removeEntradasDesinstalacao(const std::wstring& pasta, const std::string& nomeVariante);
KEYHUB_API void tentarDeletarChaveRegistro(Platform::RegistryHive raiz, const std::string& caminho,
                                           const std::string& subchave, const std::string& nomeVariante);

} // namespace Qor::KMS
