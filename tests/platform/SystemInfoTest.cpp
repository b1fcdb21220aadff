#include <Qor/Platform/SystemInfo.h>

#include "TestStore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>

using Qor::Platform::SystemInfo;
using namespace Qor::Test;

namespace {

// The "Max core file size" line of a process's limits: soft and hard limit.
std::string limiteDeCore(const std::string& pid)
{
    std::ifstream limites("/proc/" + pid + "/limits");
    for (std::string linha; std::getline(limites, linha);)
        if (linha.rfind("Max core file size", 0) == 0)
            return linha;
    return std::string();
}

} // namespace

// In a child of its own: the process cannot be made dumpable again by a test.
TEST(SystemInfoTest, APrivateMemoryIsNeitherDumpedNorTraced)
{
    if (isTestChild())
        GTEST_SKIP();
    ASSERT_EQ(1, ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    EXPECT_EQ(0, runTestInChild("SystemInfoTest.APrivateMemoryChild"));
}

TEST(SystemInfoTest, APrivateMemoryChild)
{
    if (!isTestChild())
        GTEST_SKIP();
    ASSERT_EQ(0, SystemInfo::keepMemoryPrivate());
    EXPECT_EQ(0, ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    struct rlimit core = {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_CORE, &core));
    EXPECT_EQ(0u, core.rlim_cur);
    EXPECT_EQ(0u, core.rlim_max);
    EXPECT_TRUE(std::regex_search(limiteDeCore("self"), std::regex("size +0 +0 "))) << limiteDeCore("self");
}
