#include "KmsSim.h"
#include "KmsSimStore.h"

#include <Qor/KMS/App/AtualizacaoCacheChaves.h>
#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/Platform/CertificateStore.h>

#include <gtest/gtest.h>

namespace Qor::Test {
namespace {

using KMS::App::OperacoesWebServiceApp;
using KMS::Conf::VudIvaConf;
namespace App = KMS::App;

std::shared_ptr<KMS::API::Chave> chaveDe(const App::Chaves& chaves, const std::string& uuid)
{
    for (const auto& c : chaves)
        if (c->getUuid() == uuid)
            return c;
    return nullptr;
}

bool noRepositorio(const std::string& nome)
{
    const auto repositorio =
        Platform::CertificateStore::openSystem("My", Platform::CertificateStore::Location::CurrentUser);
    return !repositorio->findBySubjectName(nome).empty();
}

// The login's and the main window's reconciliation differ in two ways: the window takes a
// certificate the service replaced, and takes a gone key's certificate out of the certificate
// store. Here the stored certificate of one key was replaced and another key left the service.
TEST(AtualizacaoCacheChavesTest, ReconciliationOptionsDecideCertificatesAndTheCertificateStore)
{
    KmsSim sim(R"({"accounts": [{"username": "lia", "accessToken": "tok-lia", "refreshToken": "refresh-lia",
      "compartments": [{"uuid": "c-lia", "identificador": "lia", "tipo": "PIN", "pin": "1234",
        "titular": {"nome": "Lia", "cpfCnpj": "12345678901"},
        "keys": [{"uuid": "k-fica", "identificador": "fica", "subject": {"CN": "Lia Fica"}},
                 {"uuid": "k-sai", "identificador": "sai", "subject": {"CN": "Lia Sai"}}]}]}]})");
    KmsSimStore store(sim, "lia", "refresh-lia", {});
    VudIvaConf& conf = store.conf();

    struct Caso {
        const char* nome;
        App::OpcoesReconciliacao opcoes;
        bool certificadoTrocado;
        bool saiDoRepositorio;
    };
    for (const Caso& caso : {Caso{"login", App::kReconciliacaoLogin, false, false},
                             Caso{"janela", App::kReconciliacaoCompleta, true, true}}) {
        SCOPED_TRACE(caso.nome);
        App::atualizaCacheChaves(nullptr, nullptr, 1, {});
        const auto compartimento = conf.obtemCompartimento("c-lia", false, false);
        const App::Chaves servidas = OperacoesWebServiceApp::obterChaves(compartimento, nullptr);
        ASSERT_EQ(2u, servidas.size());
        ASSERT_TRUE(noRepositorio("Lia Sai"));
        const auto fica = chaveDe(servidas, "k-fica");
        auto trocada = std::make_shared<KMS::API::Chave>(*fica);
        trocada->setCertificado(chaveDe(servidas, "k-sai")->getCertificado());
        conf.atualizaCertificadoChave(*trocada);

        std::exception_ptr falha;
        EXPECT_TRUE(App::reconciliaChaves(compartimento, {fica}, caso.opcoes, falha));
        EXPECT_FALSE(falha);

        EXPECT_FALSE(conf.existeChave("k-sai"));
        EXPECT_EQ(caso.saiDoRepositorio, !noRepositorio("Lia Sai"));
        const auto guardada = chaveDe(conf.getChaves(compartimento, false), "k-fica");
        ASSERT_TRUE(guardada && guardada->getCertificado());
        EXPECT_EQ(caso.certificadoTrocado,
                  guardada->getCertificado()->getEncoded() == fica->getCertificado()->getEncoded());
        EXPECT_TRUE(guardada->isHabilitado());
        EXPECT_TRUE(noRepositorio("Lia Fica"));
    }
}

} // namespace
} // namespace Qor::Test
