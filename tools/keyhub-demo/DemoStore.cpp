// The demo's store for the PKCS#11 step: the installation and the user's database of the demo's
// private machine (HOME, XDG folders and KEYHUB_SYSROOT as the demo sets them), filled from the
// local KMS service as a login of the desktop manager fills it, with a pre-authorisation of the
// account's keys so that a PKCS#11 host signs without a dialog.
//
//   keyhub-demo-store URL CA_FILE PKI_DIR USERNAME ACCESS_TOKEN REFRESH_TOKEN COMPARTMENT PIN

#include "KmsSimLogin.h"

#include <Qor/KMS/API/Chave.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (argc != 9) {
        std::fprintf(stderr, "usage: keyhub-demo-store URL CA_FILE PKI_DIR USERNAME ACCESS_TOKEN "
                             "REFRESH_TOKEN COMPARTMENT PIN\n");
        return 64;
    }
    try {
        Qor::Test::KmsSimLogin login(argv[1], argv[2], argv[3], argv[4], argv[5], argv[6]);
        login.preAutoriza(argv[7], argv[8]);
        for (const auto& compartimento : login.compartimentos())
            for (const auto& chave : compartimento->getChaves())
                std::printf("   key %s (%s)\n", chave->getIdentificador().c_str(), chave->getUuid().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "keyhub-demo-store: %s\n", e.what());
        return 1;
    }
}
