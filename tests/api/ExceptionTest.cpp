/*
 * Checks the exception hierarchy: the names and bases of its classes, how a message joins the
 * display text, and how a wrapped cause is owned. Wrapping clones the cause through its dynamic
 * class, so a holder owns a chain of its own that survives the source. clone and rethrow work
 * through the root type, which lets code hold an error and throw it again without losing its
 * fields. The later tests check which handlers catch which classes, also for an exception thrown
 * by a module loaded with dlopen.
 */
#include "ExceptionRowsCheck.h"

#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Web/Excecoes.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <memory>
#include <vector>

using namespace Qor;
namespace API = Qor::KMS::API;

#define ROW KEYHUB_EXCEPTION_ROW

TEST(ExceptionTest, BasesAndApiFamilyHaveTheirNamesAndBases)
{
    // A row names a class, the base it must derive from and its display name, accents and full
    // stops included. From ExcecaoTokenDeveSerInformado on, the display names are expected to be
    // empty, a case the tests of fullText() and what() below look at more closely.
    Qor::Test::checkExceptionRows({
    ROW(Qor::ExcecaoApi, Qor::Exception, "Exceção de API"),
    ROW(Qor::ExcecaoCliente, Qor::ExcecaoApi, "Exceção de Cliente"),
    ROW(Qor::ExcecaoSistema, Qor::ExcecaoApi, "Exceção de Sistema"),
    ROW(Qor::ExcecaoUsuario, Qor::ExcecaoApi, "Exceção de Usuário"),
    ROW(Qor::KMS::API::ExcecaoUsuario, Qor::ExcecaoUsuario, "Exceção de entrada do usuário"),
    ROW(Qor::KMS::API::ExcecaoAutenticacao, Qor::KMS::API::ExcecaoUsuario, "Erro de autenticação"),
    ROW(Qor::KMS::API::ExcecaoAutenticacaoCredencialVazia, Qor::KMS::API::ExcecaoAutenticacao, "Credencial vazia."),
    ROW(Qor::KMS::API::ExcecaoAutenticacaoPin, Qor::KMS::API::ExcecaoAutenticacao, "PIN incorreto"),
    ROW(Qor::KMS::API::ExcecaoAutenticacaoPuk, Qor::KMS::API::ExcecaoAutenticacao, "PUK incorreto"),
    ROW(Qor::KMS::API::ExcecaoAutenticacaoOtp, Qor::KMS::API::ExcecaoAutenticacao, "OTP incorreto"),
    ROW(Qor::KMS::API::ExcecaoAutenticacaoErro, Qor::KMS::API::ExcecaoAutenticacao, "OTP na autenticação"),
    ROW(Qor::KMS::API::ExcecaoAutenticacaoVoucher, Qor::KMS::API::ExcecaoAutenticacao, "Voucher incorreto"),
    ROW(Qor::KMS::API::ExcecaoAutenticacaoUsuarioBloqueado, Qor::KMS::API::ExcecaoAutenticacao, "Usuário bloqueado"),
    ROW(Qor::KMS::API::ExcecaoAutenticacaoUsuarioDesabilitado, Qor::KMS::API::ExcecaoAutenticacao, "Usuário desabilitado"),
    ROW(Qor::KMS::API::ExcecaoAutenticacaoPukBloqueado, Qor::KMS::API::ExcecaoAutenticacao, "Puk bloqueado"),
    ROW(Qor::KMS::API::ExcecaoPortalCreditosInsuficientes, Qor::KMS::API::ExcecaoUsuario, "Os créditos são insuficientes para completar a operação."),
    ROW(Qor::KMS::API::ExcecaoUsuarioPagamentoPendente, Qor::KMS::API::ExcecaoUsuario, "Pagamento pendente"),
    ROW(Qor::KMS::API::ExcecaoUsuarioSemPermissao, Qor::KMS::API::ExcecaoUsuario, "Usuário não possui permissão para essa operação."),
    ROW(Qor::KMS::API::ExcecaoSistema, Qor::ExcecaoSistema, "Erro do sistema QOr KMS"),
    ROW(Qor::KMS::API::ExcecaoAlgoritmoHashInvalido, Qor::KMS::API::ExcecaoSistema, "Algoritmo de hash inválido"),
    ROW(Qor::KMS::API::ExcecaoFormatoImagemInvalido, Qor::KMS::API::ExcecaoSistema, "Formato de imagem inválido"),
    ROW(Qor::KMS::API::ExcecaoAssinaturaNaoConfere, Qor::KMS::API::ExcecaoSistema, "Assinatura não confere com a chave"),
    ROW(Qor::KMS::API::ExcecaoCliente, Qor::ExcecaoCliente, "Erro ao utilizar API"),
    ROW(Qor::KMS::API::ExcecaoConexao, Qor::KMS::API::ExcecaoCliente, "Erro de conexão"),
    ROW(Qor::KMS::API::ExcecaoSSL, Qor::KMS::API::ExcecaoConexao, "Erro na conexão SSL"),
    ROW(Qor::KMS::API::ExcecaoTimeout, Qor::KMS::API::ExcecaoConexao, "Erro na conexão timeout"),
    ROW(Qor::KMS::API::ExcecaoClienteAutenticacao, Qor::KMS::API::ExcecaoCliente, "Exceção de autenticação de cliente"),
    ROW(Qor::KMS::API::ExcecaoCredencialInvalida, Qor::KMS::API::ExcecaoClienteAutenticacao, "Credencial inválida"),
    ROW(Qor::KMS::API::ExcecaoCredencialNaoSuportada, Qor::KMS::API::ExcecaoClienteAutenticacao, "Método de autenticação não suportado"),
    ROW(Qor::KMS::API::ExcecaoTokenPreAutorizacao, Qor::KMS::API::ExcecaoClienteAutenticacao, "Token de pré-autorização inválido"),
    ROW(Qor::KMS::API::ExcecaoTokenPreAutorizacaoUsosExcedido, Qor::KMS::API::ExcecaoTokenPreAutorizacao, "Uso do token de pré-autorização excedido"),
    ROW(Qor::KMS::API::ExcecaoTokenPreAutorizacaoTempoExpirado, Qor::KMS::API::ExcecaoTokenPreAutorizacao, "Tempo do token de pré-autorização expirado"),
    ROW(Qor::KMS::API::ExcecaoUsuarioNaoInicializado, Qor::KMS::API::ExcecaoClienteAutenticacao, "Usuário não inicializado"),
    ROW(Qor::KMS::API::ExcecaoUsuarioJaInicializado, Qor::KMS::API::ExcecaoClienteAutenticacao, "Usuário já foi inicializado"),
    ROW(Qor::KMS::API::ExcecaoMaximoTokenPreAutorizacao, Qor::KMS::API::ExcecaoCliente, "Número máximo de tokens de pré-autorização."),
    ROW(Qor::KMS::API::ExcecaoParametroInvalido, Qor::KMS::API::ExcecaoCliente, "Parâmetro inválido"),
    ROW(Qor::KMS::API::ExcecaoParametroInvalidoTamanhoHash, Qor::KMS::API::ExcecaoParametroInvalido, "Parâmetro tamanho do hash inválido"),
    ROW(Qor::KMS::API::ExcecaoTokenAssinaturaSemUuid, Qor::KMS::API::ExcecaoParametroInvalido, "Token de assinatura sem uuid."),
    ROW(Qor::KMS::API::ExcecaoCertificado, Qor::KMS::API::ExcecaoCliente, "Erro de Certificado"),
    ROW(Qor::KMS::API::ExcecaoChavePublicaInvalida, Qor::KMS::API::ExcecaoCertificado, "Chave publica do certificado diferente da chave da requisição"),
    ROW(Qor::KMS::API::ExcecaoCertificadoArquivoInvalido, Qor::KMS::API::ExcecaoCertificado, "Arquivo de certificado inválido"),
    ROW(Qor::KMS::API::ExcecaoTamanhoChaveInvalido, Qor::KMS::API::ExcecaoCertificado, "Tamanho de chave inválido"),
    ROW(Qor::KMS::API::ExcecaoSenhaPkcs12, Qor::KMS::API::ExcecaoCertificado, "Senha do certificado pkcs12 inválida."),
    ROW(Qor::KMS::API::ExcecaoChave, Qor::KMS::API::ExcecaoCliente, "Erro de Chave"),
    ROW(Qor::KMS::API::ExcecaoChaveJaCadastrada, Qor::KMS::API::ExcecaoChave, "Chave já cadastrada"),
    ROW(Qor::KMS::API::ExcecaoUsuarioInexistente, Qor::KMS::API::ExcecaoCliente, "Usuário inexistente"),
    ROW(Qor::KMS::API::ExcecaoCompartimentoInexistente, Qor::KMS::API::ExcecaoCliente, "Compartimento inexistente"),
    ROW(Qor::KMS::API::ExcecaoChaveInexistente, Qor::KMS::API::ExcecaoCliente, "Chave inexistente"),
    ROW(Qor::KMS::API::ExcecaoTokenPreAutorizacaoInexistente, Qor::KMS::API::ExcecaoCliente, "Token de pré-autorizacao inexistente"),
    ROW(Qor::KMS::API::ExcecaoAssinaturaInexistente, Qor::KMS::API::ExcecaoCliente, "Assinatura inexistente"),
    ROW(Qor::KMS::API::ExcecaoAutorizacaoInexistente, Qor::KMS::API::ExcecaoCliente, "Autorização inexistente"),
    ROW(Qor::KMS::API::ExcecaoCompartimentoJaCadastrado, Qor::KMS::API::ExcecaoCliente, "Compartimento já cadastrado"),
    ROW(Qor::KMS::API::ExcecaoCaracterInvalido, Qor::KMS::API::ExcecaoCliente, "Caracter inválido"),
    ROW(Qor::KMS::API::ExcecaoCaracterInvalidoIdentificador, Qor::KMS::API::ExcecaoCaracterInvalido, "Caracter inválido: Identificador"),
    ROW(Qor::KMS::API::ExcecaoCaracterInvalidoNome, Qor::KMS::API::ExcecaoCaracterInvalido, "Caracter inválido: Nome"),
    ROW(Qor::KMS::API::ExcecaoCaracterInvalidoOrganizacao, Qor::KMS::API::ExcecaoCaracterInvalido, "Caracter inválido: Organização"),
    ROW(Qor::KMS::API::ExcecaoCaracterInvalidoDepartamento, Qor::KMS::API::ExcecaoCaracterInvalido, "Caracter inválido: Departamento"),
    ROW(Qor::KMS::API::ExcecaoCaracterInvalidoPais, Qor::KMS::API::ExcecaoCaracterInvalido, "Caracter inválido: Pais"),
    ROW(Qor::KMS::API::ExcecaoCaracterInvalidoEstado, Qor::KMS::API::ExcecaoCaracterInvalido, "Caracter inválido: Estado"),
    ROW(Qor::KMS::API::ExcecaoCaracterInvalidoLocalidade, Qor::KMS::API::ExcecaoCaracterInvalido, "Caracter inválido: Localidade"),
    ROW(Qor::KMS::API::ExcecaoPortalToken, Qor::KMS::API::ExcecaoCliente, "Token do portal inválido."),
    ROW(Qor::KMS::API::ExcecaoPortalTokenInvalido, Qor::KMS::API::ExcecaoPortalToken, "Token do portal inválido."),
    ROW(Qor::KMS::API::ExcecaoPortalTokenExpirado, Qor::KMS::API::ExcecaoPortalToken, "Token do portal expirado."),
    ROW(Qor::KMS::API::ExcecaoTokenDesabilitado, Qor::KMS::API::ExcecaoPortalToken, "Token desabilitado"),
    ROW(Qor::KMS::API::ExcecaoPortalTokenIncorreto, Qor::KMS::API::ExcecaoPortalToken, "Token do portal incorreto"),
    ROW(Qor::KMS::API::ExcecaoPortalCompraServico, Qor::KMS::API::ExcecaoCliente, "Exceção Compra serviço"),
    ROW(Qor::KMS::API::ExcecaoPortalExtornoServico, Qor::KMS::API::ExcecaoCliente, "Extorno do serviço."),
    ROW(Qor::KMS::API::ExcecaoErroDeServidor, Qor::KMS::API::ExcecaoCliente, "Erro de Servidor"),
    ROW(Qor::KMS::API::ExcecaoTokenDeveSerInformado, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoSemAutorizacao, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoCredencialNaoFornecida, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoUuidFormatoInvalido, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoDadosInvalidoRequisicao, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoUsuarioSemCompartimento, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoSomenteUsuarioPjComCompartimento, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoChaveDiferentePreAutorizacao, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoOperacaoNaoCompativel, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoDataExpiracaoInvalida, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoAcaoInexistente, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoErroAoRealizarAssinatura, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoTipoCompartimentoInvalido, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoCompartimentoNaoInicializado, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoErroInesperado, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoSistemaTemporariameteIndisponivel, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoUsuarioNaoCadastroNoCloud, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoJahPossuiCompartimento, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ChaveComCertificadoJahSolicitado, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoNotificaoDesabilitada, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoNotificaoNaoEnviada, Qor::KMS::API::ExcecaoCliente, ""),
    ROW(Qor::KMS::API::ExcecaoEntidadeNaoEncontrada404, Qor::KMS::API::ExcecaoCliente, ""),
    });
}

TEST(ExceptionTest, RootHasItsNameAndNoDefaults)
{
    Exception e;
    EXPECT_STREQ(e.name(), "Exception");
    EXPECT_EQ(std::string(e.className()), "Qor::Exception");

    // Without arguments the message stays empty instead of taking the class's display name. what()
    // and fullText() still give that name, so such an error has something to show as long as its
    // class has a display name.
    ExcecaoSistema empty;
    EXPECT_EQ(empty.message(), "");
    EXPECT_EQ(empty.key(), "");
    EXPECT_EQ(empty.nested(), nullptr);
    EXPECT_EQ(empty.code(), 0);
    EXPECT_STREQ(empty.what(), "Exceção de Sistema");
    EXPECT_EQ(empty.fullText(), "Exceção de Sistema");

    // The same holds in the API family: building without arguments puts no default text into the
    // message.
    API::ExcecaoCliente noArgument;
    EXPECT_EQ(noArgument.message(), "");
    EXPECT_STREQ(noArgument.what(), "Erro ao utilizar API");
}

// The display text says each part once: a message that is the class's own name, or a class
// without a name, leaves no repeated word and no separator with nothing before it.
TEST(ExceptionTest, FullTextSaysEachPartOnce)
{
    // Equality, not a common beginning, is what drops the repeat: "Erro de Servidor" is printed
    // once, while "Erro de Servidor 503" is joined to the name after a colon. An empty display
    // name leaves just the message, and with an empty message as well the text is empty.
    const struct {
        std::shared_ptr<Exception> e;
        const char* texto;
    } casos[] = {
        {std::make_shared<API::ExcecaoErroDeServidor>("Erro de Servidor", ""), "Erro de Servidor"},
        {std::make_shared<API::ExcecaoErroDeServidor>("Erro de Servidor 503", ""), "Erro de Servidor: Erro de Servidor 503"},
        {std::make_shared<API::ExcecaoCompartimentoInexistente>("Compartimento inexistente",
                                                                "kms.erro.cliente.inexistente.compartimento"),
         "Compartimento inexistente"},
        {std::make_shared<API::ExcecaoSemAutorizacao>("recusado"), "recusado"},
        {std::make_shared<API::ExcecaoSemAutorizacao>(), ""},
        {std::make_shared<ExcecaoSistema>("Erro inesperado"), "Exceção de Sistema: Erro inesperado"},
    };
    // The class name is streamed so that a failure says which class built the wrong text.
    for (const auto& c : casos)
        EXPECT_EQ(c.texto, c.e->fullText()) << c.e->className();
}

TEST(ExceptionTest, WrappedCauseIsAPrivateCloneOfItsDynamicClass)
{
    // The cause is a temporary that dies at the end of this statement, so the wrapper must have
    // cloned it for the checks below to read it.
    auto wrapped = std::make_unique<ExcecaoSistema>(
        "Erro inesperado", KMS::Conf::ExcecaoIdChaveInvalido("sem chave", "conf.erro.token.chave.idInvalido"));
    EXPECT_EQ(wrapped->message(), "Erro inesperado");
    EXPECT_EQ(wrapped->key(), "");
    // The text of the cause is not part of fullText(); a caller that wants it has to walk
    // nested().
    EXPECT_EQ(wrapped->fullText(), "Exceção de Sistema: Erro inesperado");
    ASSERT_NE(wrapped->nested(), nullptr);
    // typeid on a reference to a polymorphic object gives its dynamic class, so the next check
    // fails if the clone was sliced to Exception.
    const Exception& causa = *wrapped->nested();
    EXPECT_EQ(typeid(causa), typeid(KMS::Conf::ExcecaoIdChaveInvalido));
    EXPECT_EQ(wrapped->nested()->message(), "sem chave");
    EXPECT_EQ(wrapped->nested()->key(), "conf.erro.token.chave.idInvalido");

    // Copies, clones and assigned objects own their own cause and outlive the source.
    ExcecaoSistema copy(*wrapped);
    std::unique_ptr<Exception> clone(wrapped->clone());
    ExcecaoSistema assigned;
    assigned = *wrapped;
    // Remembered while the source is alive, to show that no holder merely points at the source's
    // own cause.
    const Exception* original = wrapped->nested();
    const std::vector<const Exception*> holders{&copy, clone.get(), &assigned};
    for (const Exception* e : holders)
        EXPECT_NE(e->nested(), original);
    // Destroys the source and its cause; each holder must go on with its own copy, still of the
    // same dynamic class.
    wrapped.reset();
    for (const Exception* e : holders) {
        ASSERT_NE(e->nested(), nullptr);
        const Exception& causa = *e->nested();
        EXPECT_EQ(causa.message(), "sem chave");
        EXPECT_EQ(typeid(causa), typeid(KMS::Conf::ExcecaoIdChaveInvalido));
    }

    // A chain is cloned to its end.
    ExcecaoSistema outer("fora", copy);
    ASSERT_NE(outer.nested(), nullptr);
    ASSERT_NE(outer.nested()->nested(), nullptr);
    // The chain is "fora", then the copy with "Erro inesperado", then the configuration error "sem
    // chave", so two steps down from outer reach the last one.
    EXPECT_EQ(outer.nested()->nested()->message(), "sem chave");
}

TEST(ExceptionTest, SelfAssignmentChangesNothing)
{
    ExcecaoSistema e("m", API::ExcecaoSSL("tls", "k"), 0);
    const Exception* nested = e.nested();
    // Going through a reference keeps compilers from warning about an object assigned to itself.
    ExcecaoSistema& self = e;
    e = self;
    EXPECT_EQ(e.message(), "m");
    // The cause must be the very same object, so the assignment may neither free it nor clone it
    // anew; freeing before cloning would read a destroyed cause.
    EXPECT_EQ(e.nested(), nested);
    EXPECT_EQ(e.nested()->message(), "tls");
}

TEST(ExceptionTest, WrongPinKeepsItsFieldsThroughCloneAndRethrow)
{
    // The date and the remaining attempts are fields of the derived class, so they show whether
    // clone and rethrow keep the whole object.
    const API::ExcecaoAutenticacaoPin pin("2025-12-01T10:00:00", 2, "PIN incorreto.", "kms.erro.autenticacao.pin");
    std::unique_ptr<Exception> held(pin.clone());
    // Just the root type is visible here, so rethrow has to reach ExcecaoAutenticacaoPin by
    // virtual dispatch; a plain throw of this reference would throw a sliced Exception.
    const Exception& asRoot = *held;
    try {
        asRoot.rethrow();
    } catch (const API::ExcecaoAutenticacao& caught) {
        // The handler sees an intermediate base; the cast succeeds only if the thrown object is
        // still the PIN class.
        auto* same = dynamic_cast<const API::ExcecaoAutenticacaoPin*>(&caught);
        ASSERT_NE(same, nullptr);
        EXPECT_EQ(same->dataAlteracao(), "2025-12-01T10:00:00");
        EXPECT_EQ(same->tentativasRestantes(), 2);
    }
    try {
        // A second rethrow from the same held object must work as well, this time caught further
        // up, at the user group.
        asRoot.rethrow();
    } catch (const ExcecaoUsuario& caught) {
        auto* same = dynamic_cast<const API::ExcecaoAutenticacaoPin*>(&caught);
        ASSERT_NE(same, nullptr);
        EXPECT_EQ(same->dataAlteracao(), "2025-12-01T10:00:00");
        EXPECT_EQ(same->tentativasRestantes(), 2);
        EXPECT_EQ(caught.message(), "PIN incorreto.");
        EXPECT_STREQ(caught.className(), "Qor::KMS::API::ExcecaoAutenticacaoPin");
    }

    const API::ExcecaoAutenticacaoPuk puk("2024-01-01", 0, "PUK incorreto.", "kms.erro.autenticacao.puk");
    // Storing the result in a pointer to the derived class compiles because clone returns that
    // class and not just the root. Zero remaining attempts must survive as a value too.
    std::unique_ptr<API::ExcecaoAutenticacaoPuk> pukClone(puk.clone());
    EXPECT_EQ(pukClone->dataAlteracao(), "2024-01-01");
    EXPECT_EQ(pukClone->tentativasRestantes(), 0);
}

// Which handler catches what: the same simple names in two namespaces are different types, and
// the groups catch what they should.
TEST(ExceptionTest, HandlersCatchTheirGroupsOnly)
{
    struct Case {
        const char* what;
        std::function<void()> raise;
        // The five flags follow the order of the checks in the loop below, one for each handler
        // type.
        bool apiConexao, apiCliente, qorCliente, qorUsuario, qorApi;
    };
    // The Web classes carry the same simple names as the API ones, but reach only the Qor client
    // and API groups. The configuration error belongs to none of the five.
    const Case cases[] = {
        {"API::ExcecaoSSL", [] { throw API::ExcecaoSSL("m", "k"); }, true, true, true, false, true},
        {"API::ExcecaoTimeout", [] { throw API::ExcecaoTimeout("m", "k"); }, true, true, true, false, true},
        {"Web::ExcecaoSSL", [] { throw KMS::Web::ExcecaoSSL("m", "k"); }, false, false, true, false, true},
        {"Web::ExcecaoTimeout", [] { throw KMS::Web::ExcecaoTimeout("m", "k"); }, false, false, true, false, true},
        {"ExcecaoSemAutorizacao", [] { throw API::ExcecaoSemAutorizacao("m"); }, false, true, true, false, true},
        {"ExcecaoAutenticacaoPin",
         [] { throw API::ExcecaoAutenticacaoPin("d", 1, "m", "k"); }, false, false, false, true, true},
        {"Conf::ExcecaoConfig", [] { throw KMS::Conf::ExcecaoConfig(); }, false, false, false, false, false},
    };
    // The handler type travels as an empty tag whose member type names it, since the lambda is
    // called with values rather than with an explicit type argument.
    auto caught = [](const std::function<void()>& raise, auto tag) {
        using H = typename decltype(tag)::type;
        try {
            raise();
        } catch (const H&) {
            return true;
        } catch (...) {
        }
        // Reached when the exception was of another class, which the catch-all swallowed, or when
        // nothing was thrown.
        return false;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // common_type of a single class is that class itself, so it serves as the tag. raise runs
        // again for each check, because a throw that one handler has caught is over.
        EXPECT_EQ(caught(c.raise, std::common_type<API::ExcecaoConexao>{}), c.apiConexao);
        EXPECT_EQ(caught(c.raise, std::common_type<API::ExcecaoCliente>{}), c.apiCliente);
        EXPECT_EQ(caught(c.raise, std::common_type<ExcecaoCliente>{}), c.qorCliente);
        EXPECT_EQ(caught(c.raise, std::common_type<ExcecaoUsuario>{}), c.qorUsuario);
        EXPECT_EQ(caught(c.raise, std::common_type<ExcecaoApi>{}), c.qorApi);
    }
}

TEST(ExceptionTest, EmptyDisplayNameKeepsTheMessage)
{
    try {
        throw API::ExcecaoSemAutorizacao("Sem autorização para a operação.");
    } catch (const std::exception& e) {
        // what() gives the class's display name, not the message. For a class without one it is
        // empty, so the reason has to be read through message() or fullText().
        EXPECT_STREQ(e.what(), "");
        // The cast to a reference throws std::bad_cast if the object is not a Qor::Exception, so a
        // wrong class fails the test.
        EXPECT_EQ(dynamic_cast<const Exception&>(e).message(), "Sem autorização para a operação.");
    }
    try {
        throw ExcecaoCliente("qualquer texto");
    } catch (const std::exception& e) {
        // The message is absent from what() even when the class has a display name.
        EXPECT_STREQ(e.what(), "Exceção de Cliente");
    }
    // Base and derived class share one display name, so what() cannot tell them apart; className()
    // or the type can.
    EXPECT_STREQ(API::ExcecaoPortalToken().what(), API::ExcecaoPortalTokenInvalido().what());
}

// A module loaded privately, as a PKCS#11 host loads tokenmod, throws a keyhub exception; the
// host side catches it by a base class with its fields intact.
TEST(ExceptionTest, CaughtByBaseAcrossAPrivatelyLoadedModule)
{
    // RTLD_LOCAL keeps the module's symbols out of the global scope, so its type information may
    // stay separate from the host's, and a catch by base class has to cope with that. RTLD_NOW
    // resolves the symbols at load, so a missing function fails here with dlerror's text.
    void* module = dlopen(THROWING_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    // dlsym looks for exactly this name, so the module has to export the function with C linkage
    // for the lookup to succeed.
    auto throwWrongPin = reinterpret_cast<void (*)()>(dlsym(module, "throwWrongPin"));
    ASSERT_NE(throwWrongPin, nullptr) << dlerror();

    bool caught = false;
    try {
        throwWrongPin();
    } catch (const ExcecaoUsuario& e) {
        // The flag is needed because the catch-all below would otherwise hide an exception whose
        // type did not match.
        caught = true;
        EXPECT_EQ(e.message(), "PIN incorreto.");
        EXPECT_EQ(e.key(), "kms.erro.autenticacao.pin");
        // The cast across the module boundary succeeds only if the type information of both sides
        // is taken as the same.
        auto* pin = dynamic_cast<const API::ExcecaoAutenticacaoPin*>(&e);
        ASSERT_NE(pin, nullptr);
        EXPECT_EQ(pin->dataAlteracao(), "2026-01-02T03:04:05Z");
        EXPECT_EQ(pin->tentativasRestantes(), 2);
    } catch (...) {
    }
    EXPECT_TRUE(caught);
    // Unloaded only after the handler has destroyed the exception, whose code and type data may
    // live in the module.
    dlclose(module);
}
