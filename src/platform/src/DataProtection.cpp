#include <Qor/Platform/DataProtection.h>

#include "AesGcmDataProtection.h"

#include <mutex>

namespace Qor::Platform {

namespace {
std::mutex g_mutex;
std::shared_ptr<DataProtection> g_protection;
} // namespace

DataProtection::~DataProtection() = default;

std::shared_ptr<DataProtection> DataProtection::system()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_protection)
        g_protection = std::make_shared<AesGcmDataProtection>();
    return g_protection;
}

void DataProtection::replace(std::shared_ptr<DataProtection> protection)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_protection = std::move(protection);
}

} // namespace Qor::Platform
