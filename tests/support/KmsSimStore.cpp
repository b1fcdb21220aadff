/*
 * Stores an account put together from the compartments a test describes, instead of fetching the
 * service's listing. The installation is first pointed at the simulator, then each described key
 * is built, with its public key where the simulator has a key file. Later reads go through the
 * shared configuration, not through objects kept here.
 */
#include "KmsSimStore.h"

#include "TestEnvironment.h"
#include "TestStore.h"

#include <Qor/KMS/API/AutenticacaoQOrCloud.h>
#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/UsuarioKMS.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Platform/OpenSsl.h>
#include <Qor/Platform/PrivateKey.h>

#include <Poco/File.h>

namespace Qor::Test {

using KMS::Conf::VudIvaConf;

namespace {

// The key with its public key, as the service's listing gives it, when the service holds it.
std::shared_ptr<KMS::API::Chave> chaveDoServico(const KmsSim& sim, const std::string& uuid)
{
    auto chave = std::make_shared<KMS::API::Chave>(uuid, "id-" + uuid);
    const std::string privada = sim.pkiDir() + "/keys/" + uuid + ".key";
    // A uuid without a key file still gives a key, only without a public one, so a test can store
    // keys the service does not hold. Only the public half, DER encoded, is taken from the private
    // key.
    if (Poco::File(privada).exists())
        chave->setChavePublica(Platform::OpenSsl::der(i2d_PUBKEY, Platform::PrivateKey::fromPem(readFile(privada))->get()));
    return chave;
}

} // namespace

KmsSimStore::KmsSimStore(const KmsSim& sim, const std::string& username,
                         const std::string& refreshToken,
                         const std::vector<Compartimento>& compartimentos)
    : sim_(sim)
{
    TestStore::install();
    writeFile(KMS::Conf::InstallConf::configPath() + "/cacerts.pem", readFile(sim.caFile()));
    // The portal accepts the client the installation names.
    sim.settings(R"({"clientId": ")" + KMS::Conf::InstallConf::getValue("QOR_OAUTH_CLIENT_ID") + "\"}");
    VudIvaConf& c = VudIvaConf::getInstance(false);
    c.setUrlWs(sim.url());
    c.setUrlPortal(sim.url());
    c.getKmsService(true);
    c.getPortalWs(true);

    std::list<std::shared_ptr<KMS::API::Compartimento>> lista;
    for (const Compartimento& d : compartimentos) {
        auto comp = std::make_shared<KMS::API::Compartimento>(d.uuid, "id-" + d.uuid, "HSM-SIM-01", d.titular,
                                                              "", "", "", d.tipo,
                                                              std::list<std::shared_ptr<KMS::API::Chave>>{});
        // The identifier is derived from the uuid: "k1" becomes "id-k1".
        for (const std::string& uuid : d.keys)
            comp->adicionaChave(chaveDoServico(sim, uuid));
        lista.push_back(comp);
    }
    // Lets tests in one process reuse a username: the earlier account is removed before the new
    // one is added.
    if (c.existeUsuario(username))
        c.removeUsuario(username);
    c.adicionaUsuario(KMS::Conf::UsuarioKMS(username, KMS::API::AutenticacaoQOrCloud(refreshToken), lista));
}

VudIvaConf& KmsSimStore::conf() const
{
    return VudIvaConf::getInstance(false);
}

std::shared_ptr<KMS::API::Compartimento> KmsSimStore::compartment(const std::string& uuid) const
{
    // Looks the compartment up in the store, so it reflects changes made there since construction.
    return conf().obtemCompartimento(uuid, true, false);
}

std::string KmsSimStore::certificateFile(const std::string& keyUuid) const
{
    // Reads the path through the reference to the simulator, which therefore has to outlive this
    // object.
    return sim_.pkiDir() + "/keys/" + keyUuid + ".crt";
}

} // namespace Qor::Test
