/*
 * Fills the shared configuration with test keys for code that must cope with many of them. Stored
 * accounts are removed first, then the compartments and their keys are built in memory and added
 * together as one account. Pre-authorisations come last, naming keys by the same ids the keys were
 * built with.
 */
#include "ManyKeys.h"

#include "TestPki.h"

#include <Qor/KMS/API/AutenticacaoQOrCloud.h>
#include <Qor/KMS/API/Certificado.h>
#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/Conf/UsuarioKMS.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Platform/Clock.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <memory>
#include <string>

namespace Qor::Test {

namespace {

std::string identificador(int k)
{
    char texto[32];
    // Padded to four digits, so names sort in numeric order up to 9999: 7 gives chave-0007.
    std::snprintf(texto, sizeof texto, "chave-%04d", k);
    return texto;
}

} // namespace

void storeManyKeys(int keys, int perCompartment, int tokenEvery)
{
    auto& conf = KMS::Conf::VudIvaConf::getInstance(false);
    for (const std::string& u : conf.getListaUsuarios())
        conf.removeUsuario(u);
    if (keys <= 0)
        return;
    CertSpec perfil;
    perfil.subject = {{"CN", "Titular de teste:12345678901"}};
    // Built once before the loops, so making and signing it costs the same however many keys use
    // it.
    const KMS::API::Certificado certificado(TestPki::selfSigned(perfil, TestKey::cached()).der());
    std::list<std::shared_ptr<KMS::API::Compartimento>> compartimentos;
    // perCompartment must be above zero, or the product never reaches keys. With 250 keys, 100 to
    // a compartment, c runs from 0 to 2 and the last holds k from 200 to 249.
    for (int c = 0; c * perCompartment < keys; ++c) {
        auto comp = std::make_shared<KMS::API::Compartimento>(
            "c" + std::to_string(c), "id" + std::to_string(c), "HSM", "Titular " + std::to_string(c), "123.456.789-01",
            "", "", KMS::API::Compartimento::Tipo::PIN, std::list<std::shared_ptr<KMS::API::Chave>>{});
        for (int k = c * perCompartment; k < std::min(keys, (c + 1) * perCompartment); ++k) {
            auto chave = std::make_shared<KMS::API::Chave>("k" + std::to_string(k), identificador(k));
            chave->setCertificado(certificado);
            comp->adicionaChave(chave);
        }
        compartimentos.push_back(comp);
    }
    conf.adicionaUsuario(KMS::Conf::UsuarioKMS("muitas", KMS::API::AutenticacaoQOrCloud("refresh"), compartimentos));
    if (tokenEvery <= 0)
        return;
    const std::int64_t validade = Platform::Clock::now() + 3600;
    for (int k = 0; k < keys; k += tokenEvery)
        conf.tokenAssinatura("k" + std::to_string(k), KMS::API::Credenciais::TokenAssinatura("v", "t" + std::to_string(k), ""),
                             validade, true);
}

} // namespace Qor::Test
