#include <Qor/KMS/Setup/FileTasks.h>

#include <Qor/KMS/Setup/Prompts.h>

#include <Qor/KMS/Util.h>
#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/ProcessTable.h>
#include <Qor/Platform/SystemInfo.h>

#include <Poco/Logger.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <thread>

namespace Qor::KMS::Setup {

using Platform::FileHolder;
using Platform::FileHolders;
using Platform::FileOperations;
using Platform::PlatformError;

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("Qor::KMS::Setup::FileTasks");
}

// The user whose programs are ended without asking: the one who asked for this program's
// rights, or its own user when that cannot be told.
int actingUser()
{
    try {
        return Platform::Locations::invokingUser().uid;
    } catch (const PlatformError& e) {
        logger().warning(std::string("Usuário que pediu a instalação desconhecido: ") + e.what());
        return -1;
    }
}

std::vector<FileHolder> holdersOf(const std::string& path)
{
    try {
        return FileHolders::system()->holders(path);
    } catch (const PlatformError& e) {
        throw HolderListingError(std::string("Não foi possível listar os programas que usam ") + path + ": " +
                                 e.what());
    }
}

const AplicacaoConhecida* knownApplication(const std::string& name)
{
    for (const AplicacaoConhecida& aplicacao : aplicacoesConhecidas())
        if (name == aplicacao.nome)
            return &aplicacao;
    return nullptr;
}

std::string holdersText(const std::string& path, const std::vector<FileHolder>& holders, int actingUid)
{
    std::string text = "O arquivo abaixo está em uso:\n" + path +
                       "\n\nPara continuar a operação, os seguintes aplicativos precisam ser finalizados:\n\n";
    for (const FileHolder& holder : holders) {
        text += holder.name + " (processo " + std::to_string(holder.pid);
        if (holder.uid != actingUid)
            text += ", usuário " + std::to_string(holder.uid);
        text += ")\n";
    }
    return text + "\nAntes de finalizar, salve todos os trabalhos nos aplicativos listados.";
}

} // namespace

FileTasks::FileTasks(Limits limits) : limits_(limits), actingUid_(actingUser()) {}

void FileTasks::giveUp(const std::string& line)
{
    ++givenUp_;
    logger().error(line);
    std::cerr << line << std::endl;
}

bool FileTasks::retry(const std::function<void()>& operation, const std::string& path,
                      const std::function<std::string(const std::string&)>& failureLine, bool missingIsDone)
{
    for (int attempt = 1;; ++attempt) {
        int code = 0;
        try {
            operation();
            return true;
        } catch (const PlatformError& e) {
            code = e.code();
            logger().warning(std::string(e.what()) + " (tentativa " + std::to_string(attempt) + ")");
        }
        if (missingIsDone && code == ENOENT)
            return false;
        if (!handleFileError(code, path, attempt))
            continue;
        std::string reason;
        if (!FileHolders::meansHeld(code))
            reason = Platform::SystemInfo::errorText(code);
        else if (attempt >= limits_.attempts)
            reason = "ainda em uso após " + std::to_string(attempt) + " tentativas";
        else
            reason = "em uso; os aplicativos que o usam não foram finalizados";
        giveUp(failureLine(reason));
        return false;
    }
}

bool FileTasks::handleFileError(int code, const std::string& path, int attempt)
{
    if (!FileHolders::meansHeld(code) || attempt >= limits_.attempts)
        return true;
    return !endFileHolders(path);
}

bool FileTasks::deleteFileWithRetry(const std::string& path)
{
    const bool deleted = retry([&] { FileOperations::system()->deleteFile(path); }, path,
                               [&](const std::string& reason) { return "Arquivo não removido: " + path + ": " + reason; },
                               true);
    return deleted || !FileOperations::system()->exists(path);
}

bool FileTasks::moveFileWithRetry(const std::string& source, const std::string& destination)
{
    const auto notMoved = [&](const std::string& reason) {
        return "Arquivo não movido para " + destination + "; a origem fica em " + source + ": " + reason;
    };
    bool acrossFileSystems = false;
    const bool renamed = retry(
        [&] {
            try {
                FileOperations::system()->rename(source, destination);
            } catch (const PlatformError& e) {
                if (e.code() != EXDEV)
                    throw;
                acrossFileSystems = true;
            }
        },
        destination, notMoved, false);
    if (!acrossFileSystems)
        return renamed;

    // The source goes only once the destination holds the whole copy.
    if (!retry([&] { FileOperations::system()->copyFile(source, destination); }, destination, notMoved, false))
        return false;
    retry([&] { FileOperations::system()->deleteFile(source); }, source,
          [&](const std::string& reason) { return "Cópia feita em " + destination + ", mas a origem não foi removida: " + source + ": " + reason; },
          true);
    return true;
}

std::list<std::string> FileTasks::listFolderFiles(const std::string& folder)
{
    std::list<std::string> names;
    try {
        for (const Platform::FolderEntry& entry : FileOperations::system()->list(folder))
            if (!entry.folder)
                names.push_back(entry.name);
    } catch (const PlatformError&) {
        names.clear();
    }
    return names;
}

void FileTasks::moveFolderFiles(const std::string& source, const std::string& destination)
{
    for (const std::string& name : listFolderFiles(source))
        moveFileWithRetry(Platform::Locations::join(source, name), Platform::Locations::join(destination, name));
    try {
        FileOperations::system()->removeFolder(source);
    } catch (const PlatformError&) {
        // Subfolders or files left behind keep it.
    }
}

bool FileTasks::endFileHolders(const std::string& path)
{
    std::vector<FileHolder> holders = holdersOf(path);
    if (holders.empty()) {
        // Nothing to end: whatever keeps the file busy may let go of it in a moment.
        std::this_thread::sleep_for(limits_.pause);
        return true;
    }
    const int ended = handleSpecialHolders(holders);
    if (ended > 0) {
        if (static_cast<std::size_t>(ended) == holders.size())
            return true;
        holders = holdersOf(path);
        if (holders.empty())
            return true;
    }
    switch (Prompts::askAboutHolders(holdersText(path, holders, actingUid_))) {
    case Prompts::HolderChoice::End:
        for (const FileHolder& holder : holders)
            terminateHolder(holder);
        return true;
    case Prompts::HolderChoice::Retry:
        return true;
    case Prompts::HolderChoice::Skip:
        break;
    }
    return false;
}

int FileTasks::handleSpecialHolders(const std::vector<FileHolder>& holders)
{
    int ended = 0;
    for (const FileHolder& holder : holders) {
        const AplicacaoConhecida* aplicacao = knownApplication(holder.name);
        // Another user's program is that user's business: it is only ended when asked.
        if (!aplicacao || holder.uid != actingUid_)
            continue;
        std::optional<Platform::ProcessLaunch> launch;
        if (aplicacao->pastaNoAmbiente)
            launch = Platform::ProcessTable::system()->launchOf(holder.pid);
        if (!terminateHolder(holder))
            continue;
        ++ended;
        if (!aplicacao->pastaNoAmbiente)
            continue;
        if (!launch) {
            logger().error("Não foi possível ler como " + holder.name + " foi iniciado; não será reiniciado.");
            continue;
        }
        try {
            Platform::ProcessRunner::system()->startDetachedAs(*launch);
            std::cout << launch->executable << std::endl;
        } catch (const PlatformError& e) {
            logger().error("Não foi possível reiniciar " + launch->executable + ": " + e.what());
        }
    }
    return ended;
}

bool FileTasks::terminateHolder(const FileHolder& holder)
{
    return terminaProcesso(holder, [](const std::string& text) { Prompts::alert(text); });
}

} // namespace Qor::KMS::Setup
