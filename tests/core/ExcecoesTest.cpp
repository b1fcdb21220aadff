/*
 * Pins the contract of the exception families: class names, base classes, fixed texts, allowed
 * constructors, and what survives copying and rethrowing. A table of rows covers the families, and
 * the compile-time assertions cover the constructors. The remaining tests follow single objects
 * through `catch` clauses, where the base class decides which handler runs. The last test fixes
 * the wording for certificates with restricted use, chosen by product name.
 */
#include "ExceptionRowsCheck.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/RestricaoDeUsoTexto.h>
#include <Qor/KMS/KSP/Excecoes.h>
#include <Qor/KMS/Plugin/Excecoes.h>

#include <gtest/gtest.h>

#include <type_traits>

using namespace Qor::KMS;

// Short local name that keeps one exception per line in the table below.
#define ROW KEYHUB_EXCEPTION_ROW

// Each row gives a class, its base and its fixed text. The base matters to callers because it
// selects the handler: `ExcecaoSemJanela` derives from `ExcecaoOperacaoCancelada`, so code that
// handles a cancelled operation also receives the case where no window could be shown. A class
// that is added, moved or reworded needs its row changed too.
TEST(ExcecoesTest, ConfigurationProviderAndGuiFamiliesHaveTheirNamesAndBases)
{
    Qor::Test::checkExceptionRows({
    ROW(Qor::KMS::Conf::ExcecaoKmsUtil, Qor::Exception, "Exceção Genérica do pacote Qor KMS Util"),
    ROW(Qor::KMS::Conf::ExcecaoKmsUtilAplicacaoSolicitante, Qor::KMS::Conf::ExcecaoKmsUtil, "Erro ao processar aplicação solicitante."),
    ROW(Qor::KMS::Conf::ExcecaoConfig, Qor::KMS::Conf::ExcecaoKmsUtil, "Exceção genérica da configuração do Qor KMS Conf"),
    ROW(Qor::KMS::Conf::ExcecaoAssinarWeb, Qor::KMS::Conf::ExcecaoConfig, "Erro para assinar"),
    ROW(Qor::KMS::Conf::ExcecaoCertificadoUsoRestrito, Qor::KMS::Conf::ExcecaoConfig, "Certificado com restrição de uso"),
    ROW(Qor::KMS::Conf::ExcecaoChaveJaExiste, Qor::KMS::Conf::ExcecaoConfig, "A chave já está cadastrada."),
    ROW(Qor::KMS::Conf::ExcecaoCompartimentoSemUsuario, Qor::KMS::Conf::ExcecaoConfig, "Compartimento sem usuário cadastrado."),
    ROW(Qor::KMS::Conf::ExcecaoConfigArquivoConfDanificado, Qor::KMS::Conf::ExcecaoConfig, "Arquivo de configuração danificado"),
    ROW(Qor::KMS::Conf::ExcecaoConfigCompartimentoIndisponivel, Qor::KMS::Conf::ExcecaoConfig, "Compartimento indisponível"),
    ROW(Qor::KMS::Conf::ExcecaoConfigErroCriarArquivoConf, Qor::KMS::Conf::ExcecaoConfig, "Erro ao criar arquivo de configuração"),
    ROW(Qor::KMS::Conf::ExcecaoConfigIdCompartimentoInvalido, Qor::KMS::Conf::ExcecaoConfig, "ID de compartimento inválido"),
    ROW(Qor::KMS::Conf::ExcecaoConfigTipoCredencialInvalida, Qor::KMS::Conf::ExcecaoConfig, "Credencial inválida"),
    ROW(Qor::KMS::Conf::ExcecaoConfigTokenIndisponivel, Qor::KMS::Conf::ExcecaoConfig, "Token não disponível no compartimento"),
    ROW(Qor::KMS::Conf::ExcecaoConfigUsuarioIndisponivel, Qor::KMS::Conf::ExcecaoConfig, "usuario indisponível na configuração"),
    ROW(Qor::KMS::Conf::ExcecaoConfigWebServiceVersaoInvalida, Qor::KMS::Conf::ExcecaoConfig, "Versão do web service inválida"),
    ROW(Qor::KMS::Conf::ExcecaoErroNaInstalacao, Qor::KMS::Conf::ExcecaoConfig, "Erro na instalação"),
    ROW(Qor::KMS::Conf::ExcecaoErrorExportarArquivoConf, Qor::KMS::Conf::ExcecaoConfig, "Erro ao exportar arquivo de configuração"),
    ROW(Qor::KMS::Conf::ExcecaoErrorImportarArquivoConf, Qor::KMS::Conf::ExcecaoConfig, "Erro ao importar arquivo de configuração"),
    ROW(Qor::KMS::Conf::ExcecaoIdChaveInvalido, Qor::KMS::Conf::ExcecaoConfig, "Não existe chave cadatrada com o identificador."),
    ROW(Qor::KMS::Conf::ExcecaoOperacaoNaoSuportaTipoCredencial, Qor::KMS::Conf::ExcecaoConfig, "Tipo de credencial não suportada"),
    ROW(Qor::KMS::Conf::ExcecaoParametrosInvalidos, Qor::KMS::Conf::ExcecaoConfig, "Parâmetro inválido"),
    ROW(Qor::KMS::Conf::ExcecaoProtecaoDadosCifragem, Qor::KMS::Conf::ExcecaoConfig, "Erro ao cifrar dados"),
    ROW(Qor::KMS::Conf::ExcecaoProtecaoDadosDecifragem, Qor::KMS::Conf::ExcecaoConfig, "Erro ao decifrar dados"),
    ROW(Qor::KMS::Conf::ExcecaoSalvaArquivoConf, Qor::KMS::Conf::ExcecaoConfig, "Erro ao salvar arquivo de configuração"),
    ROW(Qor::KMS::Conf::ExcecaoTokenDeUsuarioNaoDisponivel, Qor::KMS::Conf::ExcecaoConfig, "Usuário não possui um token disponível."),
    ROW(Qor::KMS::Conf::ExcecaoUsuarioJaExiste, Qor::KMS::Conf::ExcecaoConfig, "O usuário já está cadastrado."),
    ROW(Qor::KMS::KSP::ExcecaoKSP, Qor::Exception, "Exceção Genérica QOr KMS KSP"),
    ROW(Qor::KMS::KSP::ExcecaoKSPAdicionaCertificadoCadeia, Qor::KMS::KSP::ExcecaoKSP, "Erro ao adicionar certificado intermediário na cadeia."),
    ROW(Qor::KMS::KSP::ExcecaoKSPCertJaExiste, Qor::KMS::KSP::ExcecaoKSP, "Certificado já existe no repositório."),
    ROW(Qor::KMS::KSP::ExcecaoKSPChaveSemCertificado, Qor::KMS::KSP::ExcecaoKSP, "A chave não possui um certificado."),
    ROW(Qor::KMS::KSP::ExcecaoKSPNaoExportavel, Qor::KMS::KSP::ExcecaoKSP, "A chave privada do certificado não é exportável."),
    ROW(Qor::KMS::KSP::ExcecaoKSPSemChavePrivada, Qor::KMS::KSP::ExcecaoKSP, "O certificado não possui uma chave privada."),
    ROW(Qor::KMS::Plugin::ExcecaoKmsPluginGui, Qor::Exception, "Erro de GUI"),
    ROW(Qor::KMS::Plugin::ExcecaoErroQrCode, Qor::KMS::Plugin::ExcecaoKmsPluginGui, "Erro QrCode"),
    ROW(Qor::KMS::Plugin::ExcecaoOperacaoCancelada, Qor::KMS::Plugin::ExcecaoKmsPluginGui, "Operação cancelada"),
    ROW(Qor::KMS::Plugin::ExcecaoSemJanela, Qor::KMS::Plugin::ExcecaoOperacaoCancelada, "Nenhuma janela pôde ser mostrada"),
    ROW(Qor::KMS::Plugin::ExcecaoParametrosInvalido, Qor::KMS::Plugin::ExcecaoKmsPluginGui, "Parâmetros inválidos"),
    });
}

// Strict classes make a thrower outside their hierarchy give a message and a key.
static_assert(!std::is_constructible_v<Conf::ExcecaoUsuarioJaExiste, int>);
// A lone string is refused as well, so a message cannot be given without its key. These checks run
// at compile time: loosening a constructor breaks the build, not a test run.
static_assert(!std::is_constructible_v<Conf::ExcecaoUsuarioJaExiste, std::string>);
static_assert(std::is_constructible_v<Conf::ExcecaoUsuarioJaExiste, std::string, std::string>);
static_assert(!std::is_constructible_v<KSP::ExcecaoKSPCertJaExiste, int>);
// The family roots `ExcecaoConfig` and `ExcecaoKSP`, and `ExcecaoOperacaoCancelada`, are not
// strict and accept a single argument.
static_assert(std::is_constructible_v<Conf::ExcecaoConfig, int>);
static_assert(std::is_constructible_v<KSP::ExcecaoKSP, std::string>);
static_assert(std::is_constructible_v<Plugin::ExcecaoOperacaoCancelada, int>);
static_assert(!std::is_constructible_v<Conf::ExcecaoParametrosInvalidos, std::string>);
// This class needs a third string: the additional text comes first and the key last, as the next
// test shows.
static_assert(std::is_constructible_v<Conf::ExcecaoParametrosInvalidos, std::string, std::string, std::string>);

// The additional text exists only in the derived class, so it is lost wherever an object is copied
// as one of its bases. The test takes the three routes that could do that: copy construction,
// `clone` and `rethrow`.
TEST(ExcecoesTest, AdditionalTextTravelsWithCopiesClonesAndRethrows)
{
    const Conf::ExcecaoParametrosInvalidos original(
        "PIN, OTP, PSC", "", "kms.conf.parametros.invalido");
    const Conf::ExcecaoParametrosInvalidos copy(original);
    // The smart pointer takes the result without a cast, so `clone` must keep returning the
    // derived type and not just the root.
    std::unique_ptr<Conf::ExcecaoParametrosInvalidos> clone(original.clone());
    // The cast gives both pointers the same const type; a braced list in a range `for` cannot be
    // deduced from mixed types.
    for (const Conf::ExcecaoParametrosInvalidos* e : {&copy, static_cast<const Conf::ExcecaoParametrosInvalidos*>(clone.get())}) {
        EXPECT_EQ(e->textoAdicional(), "PIN, OTP, PSC");
        EXPECT_EQ(e->key(), "kms.conf.parametros.invalido");
    }
    try {
        // Called through the root so that the virtual `rethrow` has to find the real type. The
        // handler names the middle class `ExcecaoConfig`, and the `dynamic_cast` then proves that
        // the caught object is still the full derived one.
        static_cast<const Qor::Exception&>(original).rethrow();
    } catch (const Conf::ExcecaoConfig& e) {
        auto* same = dynamic_cast<const Conf::ExcecaoParametrosInvalidos*>(&e);
        ASSERT_NE(same, nullptr);
        EXPECT_EQ(same->textoAdicional(), "PIN, OTP, PSC");
    }
}

TEST(ExcecoesTest, CancelledOperationIsAGuiErrorNotAnApiError)
{
    // Throws a cancelled operation and tells whether a handler for the type H catches it. The type
    // travels in a `std::common_type` tag, which is empty, so no exception object has to be built
    // just to name its class. If H does not match, the catch-all swallows the exception and the
    // function falls through to "<not caught>".
    auto caughtAs = [](auto tag) {
        using H = typename decltype(tag)::type;
        try {
            throw Plugin::ExcecaoOperacaoCancelada(0);
        } catch (const H& e) {
            return std::string(e.what());
        } catch (...) {
        }
        return std::string("<not caught>");
    };
    EXPECT_EQ(caughtAs(std::common_type<Plugin::ExcecaoKmsPluginGui>{}), "Operação cancelada");
    EXPECT_EQ(caughtAs(std::common_type<Qor::Exception>{}), "Operação cancelada");
    // `ExcecaoApi` lies on another branch, so a handler for API errors must not pick up a user's
    // cancellation.
    EXPECT_EQ(caughtAs(std::common_type<Qor::ExcecaoApi>{}), "<not caught>");

    Plugin::ExcecaoOperacaoCancelada cancelled(0);
    // `message` and `key` belong to the single throw and stay empty here, while `what` gives the
    // text fixed for the class.
    EXPECT_EQ(cancelled.message(), "");
    EXPECT_EQ(cancelled.key(), "");

    // Binding the temporary to a const reference keeps it alive to the end of the test. The name
    // read through the root is still that of the derived class, with its namespaces.
    const Qor::Exception& asRoot = KSP::ExcecaoKSPCertJaExiste("m", "k");
    EXPECT_STREQ(asRoot.className(), "Qor::KMS::KSP::ExcecaoKSPCertJaExiste");
}

TEST(ExcecoesTest, UsageRestrictionTextsByProduct)
{
    const std::string full =
        "Este certificado possui restrição de uso. Para utilizá-lo no aplicativo desktop, faça o "
        "upgrade do seu certificado Tremolin.";
    const std::string genericFull =
        "Este certificado possui restrição de uso e não pode ser utilizado por este aplicativo. "
        "Entre em contato com o titular do certificado.";
    const std::string genericShort = "Uso restrito pelo titular. Utilize o navegador com a extensão KMS.";
    struct Case {
        const char* produto;
        std::string completo, resumido;
    };
    // The product name must match as a whole, ignoring case: "tREMOLIN" gets the upgrade text,
    // while a leading space, an extra or missing letter, or an empty name gets the generic one.
    // The text spells the product in its own way and does not echo the argument.
    const Case cases[] = {
        {"Tremolin", full, "Restrição de uso. Faça o upgrade do Tremolin para utilizá-lo."},
        {"tREMOLIN", full, "Restrição de uso. Faça o upgrade do Tremolin para utilizá-lo."},
        {" Tremolin", genericFull, genericShort},
        {"Tremolin2", genericFull, genericShort},
        {"Tremoli", genericFull, genericShort},
        {"", genericFull, genericShort},
        {"Outro", genericFull, genericShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.produto);
        EXPECT_EQ(Conf::mensagemRestricaoDeUso(c.produto), c.completo);
        EXPECT_EQ(Conf::mensagemRestricaoDeUsoResumida(c.produto), c.resumido);
    }
    EXPECT_EQ(std::string(Conf::RESUMO_RESTRICAO_GENERICO), genericShort);
}
