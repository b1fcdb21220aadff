#include <Qor/Platform/FileOperations.h>

#include "PosixFileOperations.h"

#include <mutex>

namespace Qor::Platform {

namespace {
std::mutex g_mutex;
std::shared_ptr<FileOperations> g_operations;
} // namespace

FileOperations::~FileOperations() = default;

std::shared_ptr<FileOperations> FileOperations::system()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_operations)
        g_operations = std::make_shared<PosixFileOperations>();
    return g_operations;
}

void FileOperations::replace(std::shared_ptr<FileOperations> operations)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_operations = std::move(operations);
}

} // namespace Qor::Platform
