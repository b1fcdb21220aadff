#include <Qor/Platform/ProcessRunner.h>

#include "PosixProcessRunner.h"

#include <mutex>

namespace Qor::Platform {

namespace {
std::mutex g_mutex;
std::shared_ptr<ProcessRunner> g_runner;
} // namespace

ProcessRunner::~ProcessRunner() = default;

std::shared_ptr<ProcessRunner> ProcessRunner::system()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_runner)
        g_runner = std::make_shared<PosixProcessRunner>();
    return g_runner;
}

void ProcessRunner::replace(std::shared_ptr<ProcessRunner> runner)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_runner = std::move(runner);
}

} // namespace Qor::Platform
