#include "TestRecords.h"

#include <Qor/KMS/Plugin/ModeloListaChaves.h>

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Qor::Test {
namespace {

namespace API = KMS::API;
using namespace KMS::Plugin::ModeloListaChaves;

// A key with a certificate whose subject common name is cn; pending (no certificate) when cn is
// empty.
std::shared_ptr<API::Chave> chave(const std::string& identificador, const std::string& cn)
{
    auto k = std::make_shared<API::Chave>("u-" + identificador, identificador);
    if (!cn.empty())
        k->setCertificado(API::Certificado(TestRecords::leaf(cn).der()));
    return k;
}

std::shared_ptr<API::Compartimento> compartimento(const std::string& titular, const std::string& cpfCnpj,
                                                  const std::string& vinculo, const std::string& cnpjVinculo,
                                                  std::list<std::shared_ptr<API::Chave>> chaves)
{
    auto c = std::make_shared<API::Compartimento>("c-" + titular, titular, "HSM-1", titular, cpfCnpj, vinculo,
                                                  cnpjVinculo, API::Compartimento::Tipo::PIN, chaves);
    for (const auto& k : chaves)
        k->setCompartimento(c);
    return c;
}

// As the store gives them: in no particular order, keys in no particular order, one
// compartment without keys. Made anew for each case: filtering reorders the key lists.
std::list<std::shared_ptr<API::Compartimento>> lidos()
{
    return {compartimento("Caio", "444.555.666-77", "", "", {chave("k-davi", "Davi")}),
            compartimento("bruno", "123.456.789-01", "", "",
                          {chave("p-2", ""), chave("k-ana", "ana"), chave("p-1", ""), chave("k-zeca", "Zeca")}),
            compartimento("Dora", "555.666.777-88", "", "", {}),
            compartimento("Alice", "98765432100", "Firma", "11.222.333/0001-44", {chave("k-carla", "Carla")})};
}

// The list as the window shows it: "holder[key key] holder[key]", keys by name.
std::string mostra(const std::vector<std::shared_ptr<API::Compartimento>>& lista)
{
    std::string texto;
    for (const auto& c : lista) {
        texto += (texto.empty() ? "" : " ") + c->getTitularNome() + "[";
        bool primeira = true;
        for (const auto& k : c->getChaves()) {
            texto += (primeira ? "" : " ") + nomeDaChave(*k);
            primeira = false;
        }
        texto += "]";
    }
    return texto;
}

TEST(ModeloListaChavesTest, TheSearchTextFiltersAndTheListKeepsItsOrder)
{
    const std::string emissor = chave("x", "X")->getCertificado()->getIssuer()->getCommonName();
    ASSERT_FALSE(emissor.empty());
    const struct {
        std::string pesquisa;
        std::string lista;
    } casos[] = {
        // Compartments by holder and company name, upper-cased; keys with a certificate by
        // common name, byte by byte, then the pending ones by identifier; no empty compartment.
        {"", "Alice[Carla] bruno[Zeca ana p-1 p-2] Caio[Davi]"},
        // A matching compartment keeps all its keys: the holder's CPF as stored or without
        // separators, the company's name in any case and its CNPJ's digits.
        {"456.789", "bruno[Zeca ana p-1 p-2]"},
        {"456789", "bruno[Zeca ana p-1 p-2]"},
        {"BRU", "bruno[Zeca ana p-1 p-2]"},
        {"firma", "Alice[Carla]"},
        {"22233300", "Alice[Carla]"},
        {"11.222.333", "Alice[Carla]"},
        // Otherwise only the matching keys stay: by subject, identifier or issuer.
        {"zec", "bruno[Zeca]"},
        {"p-1", "bruno[p-1]"},
        {"k-davi", "Caio[Davi]"},
        {"ANA", "bruno[ana]"},
        {emissor, "Alice[Carla] bruno[Zeca ana] Caio[Davi]"},
        // A compartment without keys stays out even when it matches.
        {"dora", ""},
        {"nada", ""},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE("pesquisa: '" + caso.pesquisa + "'");
        EXPECT_EQ(caso.lista, mostra(filtraCompartimentos(lidos(), paraMaiusculas(caso.pesquisa))));
    }
}

// A compartment row says what the service told of it, each text once, with no separator around
// a missing one.
TEST(ModeloListaChavesTest, ACompartmentIsNamedByWhatIsKnownOfIt)
{
    const struct {
        const char *identificador, *titular, *cpfCnpj, *vinculo, *cnpjVinculo, *nome;
    } casos[] = {
        {"id", "Ana", "123.456.789-01", "", "", "Ana : 123.456.789-01"},
        {"id", "Ana", "", "", "", "Ana"},
        {"id", "", "123.456.789-01", "", "", "123.456.789-01"},
        {"id", "", "", "", "", "id"},
        {"", "", "", "", "", "c-uuid"},
        {"id", "Ana", "1", "Firma", "11.222.333/0001-44", "Ana : 1 - Firma : 11.222.333/0001-44"},
        {"id", "Ana", "1", "Firma", "", "Ana : 1 - Firma"},
        {"id", "Ana", "1", "", "11.222.333/0001-44", "Ana : 1 - 11.222.333/0001-44"},
        {"id", "", "", "Firma", "11.222.333/0001-44", "id - Firma : 11.222.333/0001-44"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const API::Compartimento compartimento("c-uuid", c.identificador, "HSM-1", c.titular, c.cpfCnpj, c.vinculo,
                                               c.cnpjVinculo, API::Compartimento::Tipo::PIN, {});
        EXPECT_EQ(c.nome, nomeDoCompartimento(compartimento));
    }
}

TEST(ModeloListaChavesTest, KeysFollowTheirCompartmentsAndTheSwitchReadsThem)
{
    const auto lista = filtraCompartimentos(lidos(), "");
    const auto chaves = chavesEmOrdem(lista);
    std::string nomes;
    for (const auto& k : chaves)
        nomes += nomeDaChave(*k) + " ";
    EXPECT_EQ("Carla Zeca ana p-1 p-2 Davi ", nomes);

    // Pending keys count neither way; the switch is on only when every certificate is enabled.
    for (const auto& k : chaves)
        k->setHabilitado(true);
    EXPECT_TRUE(estadoDasChaves(chaves).algumCertificado);
    EXPECT_TRUE(estadoDasChaves(chaves).todosAtivos);
    chaves[3]->setHabilitado(false);
    EXPECT_TRUE(estadoDasChaves(chaves).todosAtivos);
    chaves[2]->setHabilitado(false);
    EXPECT_FALSE(estadoDasChaves(chaves).todosAtivos);
    const auto pendentes = filtraCompartimentos(lidos(), "P-");
    EXPECT_FALSE(estadoDasChaves(chavesEmOrdem(pendentes)).algumCertificado);

    // Search upper-cases ASCII letters only.
    EXPECT_EQ("AçãO 1-B", paraMaiusculas("ação 1-b"));
    EXPECT_FALSE(correspondePesquisa(paraMaiusculas("joão"), "JOÃO"));
}

TEST(ModeloListaChavesTest, APreAuthorisationIsTheKeysOwnOrElseItsCompartments)
{
    const auto lista = filtraCompartimentos(lidos(), "");
    const API::Chave& zeca = *lista[1]->getChaves().front();
    ASSERT_EQ("Zeca", nomeDaChave(zeca));
    const std::map<std::string, std::int64_t> nenhum;
    EXPECT_EQ(-1, validadePreAutorizacao(zeca, nenhum, nenhum));
    EXPECT_EQ(20, validadePreAutorizacao(zeca, nenhum, {{"c-bruno", 20}}));
    EXPECT_EQ(10, validadePreAutorizacao(zeca, {{"u-k-zeca", 10}}, {{"c-bruno", 20}}));
    EXPECT_EQ(-1, validadePreAutorizacao(zeca, {{"u-k-ana", 10}}, {{"c-Caio", 20}}));
}

} // namespace
} // namespace Qor::Test
