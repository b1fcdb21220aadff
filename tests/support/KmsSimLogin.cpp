/*
 * Fills the configuration store with an account taken from the simulator's own listing. The
 * constructor points the installation at the service, fetches compartments and keys with the
 * access token and stores them under the user. It also keeps the fetched list, which preAutoriza
 * walks later to obtain and store one token for each key.
 */
#include "KmsSimLogin.h"

#include "TestEnvironment.h"
#include "TestStore.h"

#include <Qor/KMS/API/AutenticacaoQOrCloud.h>
#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/UsuarioKMS.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Platform/Clock.h>

#include <sstream>
#include <stdexcept>

namespace Qor::Test {

using KMS::Conf::VudIvaConf;

// The body runs after the delegated constructor, so the client id is read with the test store
// already installed.
KmsSimLogin::KmsSimLogin(const KmsSim& sim, const std::string& username,
                         const std::string& accessToken, const std::string& refreshToken)
    : KmsSimLogin(sim.url(), sim.caFile(), sim.pkiDir(), username, accessToken, refreshToken)
{
    // The portal renews the account's token only for this installation's client.
    sim.settings(R"({"clientId": ")" + KMS::Conf::InstallConf::getValue("QOR_OAUTH_CLIENT_ID") + "\"}");
}

KmsSimLogin::KmsSimLogin(const std::string& url, const std::string& caFile,
                         const std::string& pkiDir, const std::string& username,
                         const std::string& accessToken, const std::string& refreshToken)
    : pkiDir_(pkiDir), accessToken_(accessToken), refreshToken_(refreshToken)
{
    // Comes first, so that the CA file and the settings below go to the test store.
    TestStore::install();
    writeFile(KMS::Conf::InstallConf::configPath() + "/cacerts.pem", readFile(caFile));
    VudIvaConf& c = VudIvaConf::getInstance(false);
    c.setUrlWs(url);
    c.setUrlPortal(url);
    auto servico = c.getKmsService(true);
    c.getPortalWs(true);

    const KMS::API::AutenticacaoQOrCloud autenticacao(accessToken, refreshToken, 3600);
    unsigned int total = 0;
    std::list<std::string> descartados;
    lista_ = servico->obterCompartimentos(autenticacao, 0, 1000, &total, &descartados);
    for (const auto& compartimento : lista_) {
        unsigned int chaves = 0;
        compartimento->setChaves(servico->obterChaves(compartimento, autenticacao, 0, 5000, &chaves));
        // Links each key back to its compartment before the list is stored with the account.
        for (const auto& chave : compartimento->getChaves())
            chave->setCompartimento(compartimento);
    }
    // An account left by an earlier login under this name is replaced, not added to.
    if (c.existeUsuario(username))
        c.removeUsuario(username);
    // The stored account gets only the refresh token; the access token stays in this object.
    c.adicionaUsuario(KMS::Conf::UsuarioKMS(username, KMS::API::AutenticacaoQOrCloud(refreshToken), lista_));
}

// Works on the list fetched at construction, so a compartment created later is not found and
// throws. A compartment without keys returns with nothing stored.
void KmsSimLogin::preAutoriza(const std::string& uuidCompartimento, const std::string& pin,
                              std::uint32_t usos, std::uint32_t segundos) const
{
    VudIvaConf& c = VudIvaConf::getInstance(false);
    const KMS::API::AutenticacaoQOrCloud autenticacao(accessToken_, refreshToken_, 3600);
    for (const auto& compartimento : lista_) {
        if (compartimento->getUuid() != uuidCompartimento)
            continue;
        for (const auto& chave : compartimento->getChaves()) {
            const KMS::API::TermoDePreAutorizacao termo(
                "testes", "pré-autorização de teste", usos, segundos,
                KMS::API::ContextoDeAssinatura(*chave, false));
            auto token = c.getKmsService()->preAutorizarAssinatura(
                *compartimento, KMS::API::Credenciais::PIN(pin), termo, autenticacao);
            // Tokens stored for earlier keys of the compartment remain when a later one fails
            // here.
            if (!token)
                throw std::runtime_error("kms-sim gave no pre-authorisation");
            // The expiry is absolute: with the clock at 1000 and 3600 seconds asked for, it is
            // 4600.
            c.tokenAssinatura(chave->getUuid(), *token, Platform::Clock::now() + segundos, true);
        }
        return;
    }
    throw std::runtime_error("no compartment " + uuidCompartimento);
}

// Counts log lines that contain both words. The log goes on across restarts, so a test should
// compare the counts before and after its action.
int KmsSimLogin::assinaturasNoServico(const KmsSim& sim)
{
    std::istringstream log(readFile(sim.logFile()));
    std::string linha;
    int n = 0;
    while (std::getline(log, linha))
        if (linha.find("POST") != std::string::npos && linha.find("/assinaturas") != std::string::npos)
            ++n;
    return n;
}

std::string KmsSimLogin::certificateFile(const std::string& keyUuid) const
{
    return pkiDir_ + "/keys/" + keyUuid + ".crt";
}

} // namespace Qor::Test
