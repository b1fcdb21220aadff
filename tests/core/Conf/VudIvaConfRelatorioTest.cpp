/*
 * Checks the diagnostic report the store builds from its settings and records, and the password
 * generator. The first report test stores known values and compares exact fragments, so the
 * layout, down to spaces and line ends, is part of what is checked. A second one breaks a setting
 * to see how the report ends on failure. The generator is tested through static calls, with no
 * fixture.
 */
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/Conf/UsuarioKMS.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Platform/Clock.h>

#include "TestRecords.h"

#include <gtest/gtest.h>

namespace API = Qor::KMS::API;
using Qor::KMS::Conf::VudIvaConf;
using Qor::Test::StoreRecordsTest;
using Qor::Test::TestRecords;

namespace {

using RelatorioTest = StoreRecordsTest;

bool contem(const std::string& texto, const std::string& trecho)
{
    return texto.find(trecho) != std::string::npos;
}

TEST_F(RelatorioTest, TheReportListsTheConfigurationAndNoSecret)
{
    // Long, distinctive values, so that a match in the report points to the secret itself; a short
    // one such as bia's "r" would match ordinary words.
    const std::string refresh = "refresh-do-relatorio-93ab";
    const std::string preAutorizacao = "pre-autorizacao-do-relatorio-11cd";
    const std::string senhaProxy = "senha-do-proxy-do-relatorio-5e";
    const std::string loginProxy = "login-do-proxy-do-relatorio-7f";
    store().setProxyLogin(loginProxy);
    store().setProxySenha(senhaProxy);
    // Kept in a variable because the expected line below needs this key's certificate in base64.
    auto certificada = TestRecords::key("k-cert", "certificada");
    store().adicionaUsuario(Qor::KMS::Conf::UsuarioKMS(
        "ana", API::AutenticacaoQOrCloud("acesso", refresh, 300),
        {TestRecords::compartment("c-1", API::Compartimento::Tipo::PIN,
                                  {certificada, TestRecords::key("k-sem", "sem-certificado", false)})}));
    store().adicionaUsuario(Qor::KMS::Conf::UsuarioKMS("bia", API::AutenticacaoQOrCloud("acesso", "r", 300)));
    store().tokenAssinatura("k-cert", API::Credenciais::TokenAssinatura(preAutorizacao, "t-uuid-1", ""),
                            Qor::Platform::Clock::now() + 600, true);

    const std::string relatorio = store().obtemConfiguracaoParaDiagnostico();

    for (const std::string& segredo : {refresh, preAutorizacao, senhaProxy, loginProxy})
        EXPECT_FALSE(contem(relatorio, segredo)) << segredo;
    EXPECT_TRUE(contem(relatorio, "KMS URL: " + store().getUrlWs() + "\n"));
    EXPECT_TRUE(contem(relatorio, "WS TIMEOUT: " + std::to_string(store().getWSTimeout()) + "\n"));
    EXPECT_TRUE(contem(relatorio, "PROXY LOGIN: 1\nPROXY SENHA: 1\n"));
    EXPECT_TRUE(contem(relatorio, "Usuário: ana\n  Compartimento:    c-1 - ident-c-1 - Titular c-1\n"));
    // Built with false as the third argument, this key has no certificate, and its line stops
    // after the last separator.
    EXPECT_TRUE(contem(relatorio, "    Chave: k-sem - sem-certificado - \n"));
    EXPECT_TRUE(contem(relatorio, "    Chave: k-cert - certificada - certificada - Registros CA 2 - "
                                      + Qor::KMS::Conf::certificadoToBase64(*certificada->getCertificado())
                                      + "\n    chain:\n      "));
    EXPECT_TRUE(contem(relatorio, "\n      Token uuid: t-uuid-1\n\n"));
    // An account with no compartments leaves its heading without a line end, so the next section
    // starts on the same line.
    EXPECT_TRUE(contem(relatorio, "Usuário: bia\n  Compartimento:Certificados de autoridade:\n"));
    EXPECT_FALSE(contem(relatorio, "Erro ao tentar obter"));

    store().setProxySenha("");
    EXPECT_TRUE(contem(store().obtemConfiguracaoParaDiagnostico(), "PROXY SENHA: 0\n"));
}

TEST_F(RelatorioTest, AFailureEndsTheReportWithItsErrorLine)
{
    // Without this row the timeout cannot be read, which makes the report fail part way.
    execute("DELETE FROM configuracao WHERE nome='ws.timeout'");
    const std::string relatorio = store().obtemConfiguracaoParaDiagnostico();
    const std::string erro = "Erro ao tentar obter dados da configuração para diagnóstico: ";
    const auto posicao = relatorio.find("PORTAL URL: ");
    ASSERT_NE(posicao, std::string::npos);
    // Everything after the portal address line must equal the error text, so neither further
    // sections nor a closing line end may follow.
    EXPECT_EQ(relatorio.substr(relatorio.find('\n', posicao) + 1), erro + "Syntax error");
}

TEST(GeraSenha, TakesOnlyTheAllowedCharacters)
{
    // Eight digits, 24 capitals and 24 small letters make 56; 0, 9, A, Z, a and z are left out.
    const std::string permitidos = "12345678BCDEFGHIJKLMNOPQRSTUVWXYbcdefghijklmnopqrstuvwxy";
    ASSERT_EQ(permitidos.size(), 56u);
    EXPECT_EQ(VudIvaConf::geraSenha(0), "");
    const std::string senha = VudIvaConf::geraSenha(200);
    ASSERT_EQ(senha.size(), 200u);
    EXPECT_EQ(senha.find_first_not_of(permitidos), std::string::npos) << senha;
    EXPECT_NE(VudIvaConf::geraSenha(12), VudIvaConf::geraSenha(12));
}

} // namespace
