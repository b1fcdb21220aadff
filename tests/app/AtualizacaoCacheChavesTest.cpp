#include "KmsSim.h"
#include "KmsSimStore.h"

#include <Qor/KMS/App/AtualizacaoCacheChaves.h>
#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/KSP/ConfiguradorKSP.h>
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

// An account of its own, gone after the test with its certificates and its cached portal
// token: the store, the certificate store and the token cache outlive the test in this process.
class AtualizacaoCacheChavesTest : public ::testing::Test {
protected:
    void SetUp() override { KMS::OperacoesWebService::invalidarTokenCache("rita"); }
    void TearDown() override
    {
        VudIvaConf& conf = VudIvaConf::getInstance(false);
        if (conf.existeUsuario("rita")) {
            KMS::KSP::ConfiguradorKSP::getInstance().removeTodasChaves(false, "rita");
            conf.removeUsuario("rita");
        }
        KMS::OperacoesWebService::invalidarTokenCache("rita");
    }
};

// The login's and the main window's reconciliation differ in two ways: the window takes a
// certificate the service replaced, and takes a gone key's certificate out of the certificate
// store. Here the stored certificate of one key was replaced and another key left the service.
TEST_F(AtualizacaoCacheChavesTest, ReconciliationOptionsDecideCertificatesAndTheCertificateStore)
{
    KmsSim sim(R"({"accounts": [{"username": "rita", "accessToken": "tok-rita", "refreshToken": "refresh-rita",
      "compartments": [{"uuid": "c-rita", "identificador": "rita", "tipo": "PIN", "pin": "1234",
        "titular": {"nome": "Rita", "cpfCnpj": "12345678901"},
        "keys": [{"uuid": "k-fica", "identificador": "fica", "subject": {"CN": "Rita Fica"}},
                 {"uuid": "k-sai", "identificador": "sai", "subject": {"CN": "Rita Sai"}}]}]}]})");
    KmsSimStore store(sim, "rita", "refresh-rita", {});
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
        const auto compartimento = conf.obtemCompartimento("c-rita", false, false);
        const App::Chaves servidas = OperacoesWebServiceApp::obterChaves(compartimento, nullptr);
        ASSERT_EQ(2u, servidas.size());
        ASSERT_TRUE(noRepositorio("Rita Sai"));
        const auto fica = chaveDe(servidas, "k-fica");
        auto trocada = std::make_shared<KMS::API::Chave>(*fica);
        trocada->setCertificado(chaveDe(servidas, "k-sai")->getCertificado());
        conf.atualizaCertificadoChave(*trocada);

        std::exception_ptr falha;
        EXPECT_TRUE(App::reconciliaChaves(compartimento, {fica}, caso.opcoes, falha));
        EXPECT_FALSE(falha);

        EXPECT_FALSE(conf.existeChave("k-sai"));
        EXPECT_EQ(caso.saiDoRepositorio, !noRepositorio("Rita Sai"));
        const auto guardada = chaveDe(conf.getChaves(compartimento, false), "k-fica");
        ASSERT_TRUE(guardada && guardada->getCertificado());
        EXPECT_EQ(caso.certificadoTrocado,
                  guardada->getCertificado()->getEncoded() == fica->getCertificado()->getEncoded());
        EXPECT_TRUE(guardada->isHabilitado());
        EXPECT_TRUE(noRepositorio("Rita Fica"));
    }
}

} // namespace
} // namespace Qor::Test
