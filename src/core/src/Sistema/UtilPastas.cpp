// Registry, folder and environment helpers.

#include <Qor/KMS/Util.h>

#include <ExcecaoSO.h>
#include <Qor/Excecoes.h>
#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/Registry.h>
#include <Qor/Platform/SystemInfo.h>
#include <winreg/RegKey.h>

#include <Poco/Logger.h>

namespace Qor::KMS {

namespace {

// The 32-bit view is a separate one that 64-bit Windows keeps for 32-bit programs, so a value
// written with visao32 set has to be removed with it set too.
Platform::RegistryView visao(bool visao32)
{
    return visao32 ? Platform::RegistryView::Bits32 : Platform::RegistryView::Default;
}

} // namespace

// Works under the local machine hive, where Windows normally lets only elevated processes write.
// The key object is a temporary, so its handle lasts just for this one statement.
void Util::setWindowsRegistry(const std::string& chave, const std::string& nome, std::string valor, bool visao32)
{
    winreg::RegKey(Platform::RegistryHive::LocalMachine, chave, visao(visao32)).SetStringValue(nome, valor);
}

void Util::removeWindowsRegistry(const std::string& chave, const std::string& nome, bool visao32)
{
    winreg::RegKey(Platform::RegistryHive::LocalMachine, chave, visao(visao32)).DeleteValue(nome);
}

bool Util::existeArquivo(const std::string& caminho)
{
    return Platform::FileOperations::system()->exists(caminho);
}

// Gives bare names, not paths, and leaves plain files out. A folder that cannot be listed gives an
// empty list, the same answer as a folder without subfolders.
std::list<std::string> Util::todosDiretorios(const std::string& pasta)
{
    std::list<std::string> nomes;
    try {
        for (const Platform::FolderEntry& entrada : Platform::FileOperations::system()->list(pasta))
            if (entrada.folder)
                nomes.push_back(entrada.name);
    } catch (const Platform::PlatformError&) {
        // Drops whatever was gathered before the failure, so the caller gets a whole list or an
        // empty one.
        nomes.clear();
    }
    return nomes;
}

// Deletes depth first: the files and subfolders of pasta, then pasta itself, so the folder does
// not survive as an empty one.
void Util::limpaDiretorio(const std::string& pasta)
{
    Platform::FileOperations& arquivos = *Platform::FileOperations::system();
    std::vector<Platform::FolderEntry> entradas;
    try {
        entradas = arquivos.list(pasta);
    } catch (const Platform::PlatformError&) {
        // An unreadable or absent folder counts as empty, and the removal below is still tried.
        entradas.clear();
    }
    for (const Platform::FolderEntry& entrada : entradas) {
        const std::string caminho = Platform::Locations::join(pasta, entrada.name);
        if (entrada.folder) {
            limpaDiretorio(caminho);
            continue;
        }
        try {
            arquivos.deleteFile(caminho);
        } catch (const Platform::PlatformError& e) {
            // The first file that cannot be deleted ends the whole pass, through every level of
            // the recursion; what was deleted before it stays deleted.
            throw ExcecaoSO("DeleteFileA", static_cast<unsigned long>(e.code()));
        }
    }
    try {
        arquivos.removeFolder(pasta);
    } catch (const Platform::PlatformError&) {
        // A folder that stays is left in place silently.
    }
}

// An unset variable and one set to nothing both come back as an empty string.
std::string Util::variavelAmbiente(const std::string& nome)
{
    return Platform::SystemInfo::environment(nome).value_or(std::string());
}

std::string Util::diretorioSistema()
{
    const std::string pasta = variavelAmbiente("windir");
    if (!pasta.empty())
        return pasta;
    const std::string texto = "Não foi possível realizar a operação. Diretório do sistema inválido: "
                              "Configurar a variável do sistema \"windir\" para o diretório de "
                              "instalação do Windows.";
    Poco::Logger::get("Qor::KMS::Util::diretorioSistema").error(texto);
    throw ExcecaoSistema(texto);
}

} // namespace Qor::KMS
