// C_Finalize ends what keyhub started for the module, so that the host may unload it: the
// phone notification still on its way is sent first, then its threads end; the database
// sessions that the module's calls left open on the host's threads are closed.

#include "KmsSim.h"
#include "KmsSimLogin.h"
#include "Poll.h"
#include "TestEnvironment.h"
#include "ThreadCount.h"

#include <Qor/KMS/API/AutenticacaoQOrCloud.h>
#include <Qor/KMS/API/Credenciais/Semantica.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/PKCS11/Cryptoki.h>
#include <Qor/KMS/PKCS11/KmsPkcs11.h>
#include <Qor/KMS/PKCS11/Nucleo.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

using namespace Qor::Test;

namespace {

const char* const semente = R"({
  "accounts": [{"username": "ana", "accessToken": "tok-ana", "refreshToken": "refresh-ana",
    "compartments": [
      {"uuid": "c-otp", "identificador": "Celular", "tipo": "OTP", "otp": "123456",
       "keys": [{"uuid": "k-otp", "identificador": "celular"}]}]}]})";

int threads() { return Qor::Test::threadCount(); }

// Open descriptors of this process on the store's database file.
int descritoresDoBanco()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            char alvo[4096];
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t t = readlink(link.c_str(), alvo, sizeof alvo - 1);
            if (t > 6 && std::string(alvo, t).compare(t - 6, 6, "/db.db") == 0)
                ++n;
        }
        closedir(d);
    }
    return n;
}

int notificacoesNoServico(const KmsSim& sim)
{
    const std::string log = readFile(sim.logFile());
    const std::string linha = "POST /kms/rest/v1/notificar/enviar-mensagem 200";
    int n = 0;
    for (std::size_t p = log.find(linha); p != std::string::npos; p = log.find(linha, p + 1))
        ++n;
    return n;
}

} // namespace

TEST(EncerramentoTest, FinalizeSendsThePendingPhoneNotificationAndEndsItsThreads)
{
    KmsSim sim(semente);
    KmsSimLogin login(sim, "ana", "tok-ana", "refresh-ana");
    std::shared_ptr<Qor::KMS::API::Compartimento> otp;
    for (const auto& c : login.compartimentos())
        if (c->getUuid() == "c-otp")
            otp = c;
    ASSERT_TRUE(otp);

    Qor::KMS::PKCS11::KmsPkcs11::getInstance().setNucleo(Qor::KMS::PKCS11::Nucleo::keyhub());
    CK_FUNCTION_LIST* f = nullptr;
    ASSERT_EQ(C_GetFunctionList(&f), CKR_OK);
    const int antes = threads();
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    Qor::KMS::Conf::VudIvaConf::getInstance().getKmsService(false)->notificarCelularSemResposta(
        *otp, Qor::KMS::API::Credenciais::Semantica::remocaoTokensPreAutorizacao(), "",
        Qor::KMS::API::AutenticacaoQOrCloud("tok-ana", "", 3600));
    EXPECT_GT(threads(), antes);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(threads(), antes);

    // The service logs the request once it has answered it: that may come a moment later.
    Qor::Test::pollUntil([&] { return notificacoesNoServico(sim) != 0; });
    EXPECT_EQ(notificacoesNoServico(sim), 1);
    Qor::KMS::PKCS11::KmsPkcs11::getInstance().setNucleo(nullptr);
}

TEST(EncerramentoTest, FinalizeClosesTheDatabaseSessionsThatHostThreadsStillHold)
{
    KmsSim sim(semente);
    KmsSimLogin login(sim, "ana", "tok-ana", "refresh-ana");
    Qor::KMS::PKCS11::KmsPkcs11::getInstance().setNucleo(Qor::KMS::PKCS11::Nucleo::keyhub());
    CK_FUNCTION_LIST* f = nullptr;
    ASSERT_EQ(C_GetFunctionList(&f), CKR_OK);

    // A host thread that initialises the module and lives on after C_Finalize.
    std::promise<CK_RV> iniciado;
    std::promise<void> fim;
    std::thread host([&] {
        iniciado.set_value(f->C_Initialize(nullptr));
        fim.get_future().wait();
    });
    ASSERT_EQ(iniciado.get_future().get(), CKR_OK);
    EXPECT_GT(descritoresDoBanco(), 0);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(descritoresDoBanco(), 0);
    fim.set_value();
    host.join();
    Qor::KMS::PKCS11::KmsPkcs11::getInstance().setNucleo(nullptr);
}
