/*
 * Registers, lists, describes and removes cryptographic providers through the static KeyProviders
 * calls, with one test that runs them as a single sequence. Each step builds on the entries the
 * earlier ones left in shared state, so the order matters: the counts and positions checked midway
 * hold only after the adds and before the removals.
 */
#include <Qor/Platform/KeyContainer.h>
#include <Qor/Platform/KeyProviders.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/Registry.h>

#include <gtest/gtest.h>

using Qor::Platform::KeyContainer;
using Qor::Platform::KeyProviders;
using Qor::Platform::PlatformError;
using Kind = KeyProviders::Kind;

TEST(KeyProvidersTest, RegisterListAndRemove)
{
    // The built-in provider is listed with nothing added; an entry left over from elsewhere would
    // fail this exact comparison.
    EXPECT_EQ(KeyProviders::names(Kind::KeyStorage), std::vector<std::string>{KeyContainer::PROVIDER_NAME});

    KeyProviders::add({"Zeta KSP", Kind::KeyStorage, "zeta.dll"});
    KeyProviders::add({"alfa KSP", Kind::KeyStorage, "alfa.dll"});
    KeyProviders::add({"Alfa CSP", Kind::Legacy, "alfacsp.dll", 1});
    // Added Zeta first, listed alfa first: the built-in leads and the rest sort without regard to
    // case, since by byte value "Z" would come before "a".
    EXPECT_EQ(KeyProviders::names(Kind::KeyStorage),
              (std::vector<std::string>{KeyContainer::PROVIDER_NAME, "alfa KSP", "Zeta KSP"}));
    EXPECT_EQ(KeyProviders::names(Kind::Legacy),
              (std::vector<std::string>{KeyContainer::PROVIDER_NAME, "Alfa CSP"}));

    // Registering again under another spelling replaces the entry and keeps the first name.
    KeyProviders::add({"ALFA KSP", Kind::KeyStorage, "alfa2.dll"});
    const auto all = KeyProviders::list();
    // Four adds but three new entries, plus the built-in name once under each kind: 2 + 3 = 5. Key
    // storage entries fill 0 to 2, legacy ones 3 and 4.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_TRUE(all[0].builtIn);
    EXPECT_EQ(all[1].name, "alfa KSP");
    EXPECT_EQ(all[1].image, "alfa2.dll");
    EXPECT_EQ(all[4].name, "Alfa CSP");
    EXPECT_EQ(all[4].type, 1u);
    EXPECT_EQ(all[4].image, "alfacsp.dll");

    const std::string report = KeyProviders::describe();
    EXPECT_NE(report.find("Key storage provider: Zeta KSP\n  Module: zeta.dll\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Provider: Alfa CSP\n  Type: 1\n  Module: alfacsp.dll\n"), std::string::npos) << report;

    // What the system registers beside the entry goes with it.
    Qor::Platform::Registry::system()->setString(Qor::Platform::RegistryHive::LocalMachine,
                                                 "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Providers\\"
                                                 "Zeta KSP\\UM\\00010001",
                                                 "", "KEY_STORAGE");
    // Removal matches names in any case too, as the lower-case spelling here shows.
    KeyProviders::remove("zeta ksp", Kind::KeyStorage);
    KeyProviders::remove("Alfa KSP", Kind::KeyStorage);
    KeyProviders::remove("Alfa CSP", Kind::Legacy);
    EXPECT_EQ(KeyProviders::names(Kind::KeyStorage), std::vector<std::string>{KeyContainer::PROVIDER_NAME});

    try {
        KeyProviders::remove("Alfa CSP", Kind::Legacy);
        // Without this, a second removal that returned normally would pass unnoticed, as the check
        // in the handler would not run.
        ADD_FAILURE() << "removed twice";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.code(), KeyProviders::NotFound);
    }
    // The name becomes one key in a registry path, where a backslash would split it into two
    // levels.
    EXPECT_THROW(KeyProviders::add({"a\\b", Kind::KeyStorage, "x.dll"}), PlatformError);
    EXPECT_THROW(KeyProviders::add({"", Kind::KeyStorage, "x.dll"}), PlatformError);
}
