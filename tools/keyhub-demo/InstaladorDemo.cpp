// What the installer package does once the files are in place, for the demo's private machine:
// the machine's installation key names the installation folder ("Home"), so that every program
// of the installation finds its data there. A tool of the project, never installed.
//
//   keyhub-demo-install FOLDER

#include <Qor/KMS/Conf/Util.h>
#include <Qor/Platform/Registry.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: keyhub-demo-install FOLDER\n");
        return 64;
    }
    try {
        Qor::Platform::Registry::system()->setString(Qor::Platform::RegistryHive::LocalMachine,
                                                     Qor::KMS::Conf::Util::chaveInstalacao(), "Home", argv[1]);
        std::printf("   Home = %s\n", Qor::KMS::Conf::Util::diretorioInstalacao().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "keyhub-demo-install: %s\n", e.what());
        return 1;
    }
}
