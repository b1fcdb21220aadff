#include <Qor/Platform/FileHolders.h>

#include "Seam.h"

#include "ProcFileHolders.h"

#include <cerrno>
#include <mutex>

namespace Qor::Platform {

namespace {
// Never destroyed: a thread may still ask for it while the process exits.
std::shared_ptr<FileHolders>& g_holders = *new std::shared_ptr<FileHolders>;
} // namespace

FileHolders::~FileHolders() = default;

bool FileHolders::meansInUse(int code)
{
    // Permission refused, a running program's file, a busy mount: what a sharing violation or
    // an access denial on a file in use is here.
    return code == EACCES || code == EPERM || code == ETXTBSY || code == EBUSY;
}

bool FileHolders::meansHeld(int code)
{
    return code == ETXTBSY || code == EBUSY;
}

int FileHolders::accessDenied()
{
    return EPERM;
}

std::shared_ptr<FileHolders> FileHolders::system()
{
    std::lock_guard<std::mutex> lock(seamMutex());
    if (!g_holders)
        g_holders = std::make_shared<ProcFileHolders>();
    return g_holders;
}

void FileHolders::replace(std::shared_ptr<FileHolders> holders)
{
    // What it replaces goes after the guard, which is held for the pointer's change only.
    std::shared_ptr<FileHolders> previous;
    std::lock_guard<std::mutex> lock(seamMutex());
    previous = std::move(g_holders);
    g_holders = std::move(holders);
}

} // namespace Qor::Platform
