#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/Conf/UsuarioKMS.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/Platform/Clock.h>

#include <TestRecords.h>
#include <TestStore.h>

#include <gtest/gtest.h>

using Qor::KMS::OperacoesWebService;
using Qor::KMS::API::Chave;
using Qor::KMS::Conf::VudIvaConf;
using Qor::Test::TestRecords;

TEST(ReconciliaRestricaoDeUsoTest, FollowsWhatTheServiceReportsOfOneKey)
{
    Qor::Test::TestStore::install();
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    auto semCertificado = TestRecords::key("k-rec", "id-rec", false);
    auto compartimento = TestRecords::compartment("c-rec", Qor::KMS::API::Compartimento::Tipo::PIN, {semCertificado});
    if (conf.existeUsuario("rec"))
        conf.removeUsuario("rec");
    conf.adicionaUsuario(Qor::KMS::Conf::UsuarioKMS("rec", Qor::KMS::API::AutenticacaoQOrCloud("r"), {compartimento}));

    // Only the product differs: the restriction is rewritten.
    Chave restrita(*semCertificado);
    restrita.setPossuiRestricaoUso(true);
    restrita.setProdutoRestricaoUso("Produto");
    EXPECT_TRUE(OperacoesWebService::reconciliaRestricaoDeUso(conf, *compartimento, *semCertificado, restrita));
    EXPECT_TRUE(conf.restricaoDeUsoChave("k-rec").possuiRestricao);

    // Only the link validity differs: stored, but no change of the keys.
    Chave vinculo(restrita);
    vinculo.setValidadeVinculo(1900000000);
    EXPECT_FALSE(OperacoesWebService::reconciliaRestricaoDeUso(conf, *compartimento, restrita, vinculo));

    // The service sends a certificate now: the restriction is lifted and the key stored.
    auto comCertificado = TestRecords::key("k-rec", "id-rec", true);
    EXPECT_TRUE(OperacoesWebService::reconciliaRestricaoDeUso(conf, *compartimento, vinculo, *comCertificado));
    EXPECT_FALSE(conf.restricaoDeUsoChave("k-rec").possuiRestricao);

    // The certificate stops coming: the local copy and every pre-authorisation go.
    conf.tokenAssinatura("k-rec", Qor::KMS::API::Credenciais::TokenAssinatura("v", "t-rec", ""),
                         Qor::Platform::Clock::now() + 300, true);
    Chave retirada(*semCertificado);
    retirada.setPossuiRestricaoUso(true);
    EXPECT_TRUE(OperacoesWebService::reconciliaRestricaoDeUso(conf, *compartimento, *comCertificado, retirada));
    EXPECT_FALSE(conf.tokenAssinatura("k-rec"));
    EXPECT_TRUE(conf.restricaoDeUsoChave("k-rec").possuiRestricao);
    conf.removeUsuario("rec");
}
