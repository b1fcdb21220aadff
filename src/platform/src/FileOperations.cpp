/*
 * Holds the base behaviour of the file operations and the one instance the process shares. The
 * entry operations go straight to the OpenFolder they are given, while rename by path always
 * throws. system makes a PosixFileOperations when the shared pointer is empty and replace swaps in
 * another, both under seamMutex.
 */
#include <Qor/Platform/FileOperations.h>

#include "Seam.h"

#include "PosixFileOperations.h"

#include <Qor/Platform/OpenFolder.h>
#include <Qor/Platform/PlatformError.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace Qor::Platform {

namespace {
// Never destroyed: a thread may still ask for it while the process exits.
std::shared_ptr<FileOperations>& g_operations = *new std::shared_ptr<FileOperations>;
} // namespace

FileOperations::~FileOperations() = default;

void FileOperations::rename(const std::string& source, const std::string& destination)
{
    // EXDEV is what rename(2) gives between two file systems, so a caller can treat this refusal
    // like that one.
    throw PlatformError(EXDEV, "cannot rename " + source + " to " + destination);
}

void FileOperations::renameEntry(const OpenFolder& from, const std::string& name, const OpenFolder& to,
                                 const std::string& toName)
{
    from.renameEntry(name, to, toName);
}

void FileOperations::copyEntry(const OpenFolder& from, const std::string& name, const OpenFolder& to,
                               const std::string& toName)
{
    from.copyEntry(name, to, toName);
}

void FileOperations::placeEntry(const OpenFolder& from, const std::string& name, const OpenFolder& to,
                                const std::string& toName)
{
    from.placeEntry(name, to, toName);
}

void FileOperations::deleteEntry(OpenFolder& folder, const std::string& name)
{
    folder.removeEntry(name);
}

std::string FileOperations::realPath(const std::string& path)
{
    // Given no buffer, realpath allocates the result with malloc, hence std::free as the deleter.
    // It fails where a part of the path does not exist.
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
    if (!resolved)
        throw PlatformError::fromErrno("cannot resolve " + path, errno);
    return resolved.get();
}

std::shared_ptr<FileOperations> FileOperations::system()
{
    std::lock_guard<std::mutex> lock(seamMutex());
    // Empty before the first use and again after a replace with null, which thus brings the
    // default back.
    if (!g_operations)
        g_operations = std::make_shared<PosixFileOperations>();
    return g_operations;
}

void FileOperations::replace(std::shared_ptr<FileOperations> operations)
{
    // What it replaces goes after the guard, which is held for the pointer's change only.
    std::shared_ptr<FileOperations> previous;
    std::lock_guard<std::mutex> lock(seamMutex());
    previous = std::move(g_operations);
    g_operations = std::move(operations);
}

} // namespace Qor::Platform
