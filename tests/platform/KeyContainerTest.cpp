/*
 * Exercises private keys kept in named containers, one folder for each scope: creating, opening,
 * listing and removing them, and the error code that each refusal carries. The helpers go to the
 * folder itself, so permissions are read and damage is done on the file and not through the
 * container's own calls. Some tests leave their containers in place, so the fixed names differ
 * from test to test.
 */
#include <Raised.h>
#include "TestEnvironment.h"
#include "TestPki.h"

#include <Qor/Platform/KeyContainer.h>
#include <Qor/Platform/PlatformError.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sys/stat.h>

using Qor::Platform::KeyContainer;
using Qor::Platform::KeyScope;
using Qor::Platform::PlatformError;
using Qor::Platform::PrivateKey;
using Qor::Test::TestKey;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<const PrivateKey> key()
{
    return PrivateKey::fromPem(TestKey::cached().privatePem());
}

int codeOf(const std::function<void()>& action)
{
    return Qor::Test::codeOf<PlatformError>(action);
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
// gives 0600. A failed stat gives 0xFFFF, above the mask's highest value of 0xFFF, so it can't
// equal a real mode.
unsigned modeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

// Matches by prefix, so a file name may go on after the container's name. Directory order is
// unspecified and the first match wins: the name must not begin another container's file name.
// Empty when nothing matches.
std::string fileOf(const std::string& name, KeyScope scope)
{
    for (const auto& entry : fs::directory_iterator(KeyContainer::folder(scope)))
        if (entry.path().filename().string().rfind(name, 0) == 0)
            return entry.path();
    return std::string();
}

} // namespace

TEST(KeyContainerTest, KeepsTheKeyInAFileOnlyItsOwnerReads)
{
    const std::string name = KeyContainer::newName();
    const auto original = key();
    const auto created = KeyContainer::create(name, KeyScope::User, original);
    EXPECT_TRUE(created->isPersistent());
    EXPECT_EQ(created->name(), name);

    const std::string file = fileOf(name, KeyScope::User);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(KeyContainer::folder(KeyScope::User)), 0700u);

    const auto opened = KeyContainer::open(name, KeyScope::User);
    ASSERT_NE(opened->privateKey(), nullptr);
    EXPECT_EQ(opened->privateKey()->toPkcs8Der(), original->toPkcs8Der());
    EXPECT_TRUE(KeyContainer::exists(name, KeyScope::User));
    EXPECT_FALSE(KeyContainer::exists(name, KeyScope::Machine));
    const auto names = KeyContainer::list(KeyScope::User);
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());

    KeyContainer::remove(name, KeyScope::User);
    EXPECT_FALSE(KeyContainer::exists(name, KeyScope::User));
    EXPECT_EQ(codeOf([&] { KeyContainer::open(name, KeyScope::User); }), ENOENT);
    EXPECT_EQ(codeOf([&] { KeyContainer::remove(name, KeyScope::User); }), ENOENT);
}

TEST(KeyContainerTest, ANameIsTakenOnceAndAnEmptyNameReachesNothing)
{
    const auto first = key();
    KeyContainer::create("taken", KeyScope::User, first);
    // A different key from the first, so a refused create that still overwrote the file would show
    // in the comparison below.
    const auto other = PrivateKey::fromPem(TestKey::ec().privatePem());
    EXPECT_EQ(codeOf([&] { KeyContainer::create("taken", KeyScope::User, other); }), EEXIST);
    EXPECT_EQ(KeyContainer::open("taken", KeyScope::User)->privateKey()->toPkcs8Der(), first->toPkcs8Der());

    EXPECT_EQ(codeOf([&] { KeyContainer::create("", KeyScope::User, first); }), EINVAL);
    EXPECT_EQ(codeOf([] { KeyContainer::open("", KeyScope::User); }), EINVAL);
    EXPECT_EQ(codeOf([] { KeyContainer::remove("", KeyScope::User); }), EINVAL);
    // Asking about an empty name answers false, where creating, opening and removing throw EINVAL.
    EXPECT_FALSE(KeyContainer::exists("", KeyScope::User));
    EXPECT_TRUE(KeyContainer::exists("taken", KeyScope::User));
}

TEST(KeyContainerTest, AnyNameStaysInsideItsFolder)
{
    for (const std::string name : {"../../escape", ".hidden", "a/b", "com espa\xC3\xA7o", "{UPPER-lower}"}) {
        SCOPED_TRACE(name);
        KeyContainer::create(name, KeyScope::User, key());
        for (const auto& entry : fs::directory_iterator(KeyContainer::folder(KeyScope::User)))
            EXPECT_EQ(entry.path().parent_path(), fs::path(KeyContainer::folder(KeyScope::User)));
        // The list must give back the very name that was passed in, slashes, capitals and UTF-8
        // bytes included, whatever the file is called.
        const auto names = KeyContainer::list(KeyScope::User);
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
        EXPECT_NE(KeyContainer::open(name, KeyScope::User)->privateKey(), nullptr);
        KeyContainer::remove(name, KeyScope::User);
    }
}

TEST(KeyContainerTest, MachineContainersLiveUnderTheMachineRoot)
{
    const std::string name = KeyContainer::newName();
    KeyContainer::create(name, KeyScope::Machine, key());
    EXPECT_EQ(KeyContainer::folder(KeyScope::Machine).rfind(Qor::Test::TestEnvironment::current().sysroot(), 0), 0u);
    EXPECT_TRUE(KeyContainer::exists(name, KeyScope::Machine));
    EXPECT_FALSE(KeyContainer::exists(name, KeyScope::User));
    KeyContainer::remove(name, KeyScope::Machine);
}

TEST(KeyContainerTest, NewNamesAreRandomGuids)
{
    std::set<std::string> seen;
    // Lower-case hex in braces; the third group starts with 4 (the random version) and the fourth
    // with 8, 9, a or b (the variant).
    const std::regex guid("\\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\}");
    for (int i = 0; i < 50; ++i) {
        const std::string name = KeyContainer::newName();
        EXPECT_TRUE(std::regex_match(name, guid)) << name;
        // The insertion reports false for a name already seen, so a repeat among the fifty fails
        // here.
        EXPECT_TRUE(seen.insert(name).second);
    }
}

TEST(KeyContainerTest, TransientHandlesAndDamagedContainers)
{
    const auto k = key();
    const auto transient = KeyContainer::transient(k);
    EXPECT_FALSE(transient->isPersistent());
    // Compares pointers and not encodings: the handle must hold the same key object.
    EXPECT_EQ(transient->privateKey(), k);
    EXPECT_EQ(KeyContainer::transient(nullptr)->privateKey(), nullptr);

    KeyContainer::create("damaged", KeyScope::User, k);
    // Overwrites the contents under the same file name, so the container is still found and
    // opening fails with EIO, not with the ENOENT of an absent one.
    Qor::Test::writeFile(fileOf("damaged", KeyScope::User), "not a key");
    EXPECT_EQ(codeOf([] { KeyContainer::open("damaged", KeyScope::User); }), EIO);
}
