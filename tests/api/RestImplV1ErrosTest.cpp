/*
 * Checks how failed KMS answers become C++ exceptions, by exact class, message and key. Service
 * answers enter through trataStatusResponse, which picks a branch from the HTTP status, or go
 * straight to tratarErroKMS, which reads the code and description out of the JSON. Older string
 * keys go through tabelaChavesLegado, and a 404 is turned into a more telling class by
 * traduzNaoEncontrado. The tables hold one row per case; captura runs the call and keeps what was
 * thrown, so a loop can compare it with the row. PIN and PUK errors carry extra data and therefore
 * have tests of their own.
 */
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/restImplV1.h>

#include "restImplV1Interno.h"

#include "LogCapture.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

namespace API = Qor::KMS::API;
namespace Interno = Qor::KMS::API::interno;
using Rest = API::KMSService::impl::restImplV1;

namespace {

// The Var holds an Object::Ptr, not an Object by value, and Poco's extract insists on the exact
// held type. A caller that wrapped anything else would get a BadCastException instead of the error
// under test.
Poco::Dynamic::Var erro(const std::string& codigoErro, const std::string& descricao = "desc")
{
    Poco::JSON::Object::Ptr objeto = new Poco::JSON::Object();
    objeto->set("codigoErro", codigoErro);
    objeto->set("descricao", descricao);
    return objeto;
}

// Keeps what is needed after the exception object is gone. The strings are copies, while the
// type_info pointer may be kept as it is because type_info objects live until the program ends. A
// null tipo means that nothing was thrown.
struct Capturada {
    const std::type_info* tipo = nullptr;
    std::string mensagem;
    std::string chave;
};

// Catches by reference to the base class, so typeid(e) gives the class really thrown and not
// Qor::Exception. An exception outside that family is not caught here and reaches GoogleTest,
// which fails the test.
template <typename F>
Capturada captura(F&& f)
{
    try {
        f();
    } catch (const Qor::Exception& e) {
        return {&typeid(e), e.message(), e.key()};
    }
    // ADD_FAILURE records the failure but does not leave the function, so an empty Capturada still
    // goes back to the caller. Its tipo is null and must not be dereferenced.
    ADD_FAILURE() << "nothing thrown";
    return {};
}

// One expected result for a numeric code. The message has no field because the rows all share the
// description that the test sends.
struct CasoCodigo {
    unsigned codigo;
    const std::type_info* tipo;
    const char* chave;
};

// Adds the API:: qualifier and takes the address of the type_info, so a row can name its class
// without an object of it.
#define CASO(N, CLS, KEY) {N, &typeid(API::CLS), KEY}

// Codes 107 and 109 are left out because they also need an attributes object. An empty key is
// itself an expectation: the class must report no key. Two codes may share a class, as 210 and 221
// do. The undefined codes sit mostly at the edges of the defined runs, such as 117 after 116, 200
// before 201, and 230 and 232 around 231, so a range check that is off by one shows up.
const CasoCodigo casosCodigo[] = {
    CASO(100, ExcecaoTokenDeveSerInformado, ""),
    CASO(101, ExcecaoPortalTokenExpirado, "kms.erro.cliente.token.expirado"),
    CASO(102, ExcecaoPortalTokenInvalido, "kms.erro.cliente.token.invalido"),
    CASO(103, ExcecaoSemAutorizacao, ""),
    CASO(104, ExcecaoCredencialNaoFornecida, ""),
    CASO(105, ExcecaoCredencialInvalida, "kms.erro.cliente.credencial.invalida"),
    CASO(106, ExcecaoAutenticacao, "kms.erro.autenticacao"),
    CASO(108, ExcecaoAutenticacaoOtp, "kms.erro.autenticacao.otp"),
    CASO(110, ExcecaoAutenticacaoUsuarioBloqueado, "kms.erro.usuario.bloqueado"),
    CASO(111, ExcecaoAutenticacaoPukBloqueado, "kms.erro.autenticacao.puk.bloqueado"),
    CASO(112, ExcecaoNotificaoDesabilitada, ""),
    CASO(113, ExcecaoNotificaoNaoEnviada, ""),
    CASO(114, ExcecaoUsuarioPagamentoPendente, "kms.erro.usuario.pagamento.pendente"),
    CASO(115, ExcecaoPortalCreditosInsuficientes, "kms.erro.cliente.creditos.insuficientes"),
    CASO(116, ExcecaoUsuarioSemPermissao, "kms.erro.cliente.SemPermissao"),
    CASO(201, ExcecaoUuidFormatoInvalido, ""),
    CASO(202, ExcecaoDadosInvalidoRequisicao, ""),
    CASO(205, ExcecaoUsuarioSemCompartimento, ""),
    CASO(206, ExcecaoSomenteUsuarioPjComCompartimento, ""),
    CASO(207, ExcecaoCredencialNaoSuportada, "kms.erro.cliente.credencial.naoSuportada"),
    CASO(208, ExcecaoTokenPreAutorizacao, "kms.erro.cliente.token.preAutorizacao"),
    CASO(209, ExcecaoChaveDiferentePreAutorizacao, ""),
    CASO(210, ExcecaoOperacaoNaoCompativel, ""),
    CASO(211, ExcecaoDataExpiracaoInvalida, ""),
    CASO(212, ExcecaoAcaoInexistente, ""),
    CASO(213, ExcecaoAlgoritmoHashInvalido, "kms.erro.algoritmoHash.invalido"),
    CASO(214, ExcecaoErroAoRealizarAssinatura, ""),
    CASO(217, ExcecaoChaveJaCadastrada, "kms.erro.cliente.chave.jaCadastrada"),
    CASO(219, ExcecaoTipoCompartimentoInvalido, ""),
    CASO(220, ExcecaoCompartimentoNaoInicializado, ""),
    CASO(221, ExcecaoOperacaoNaoCompativel, ""),
    CASO(222, ExcecaoErroInesperado, ""),
    CASO(223, ExcecaoSistemaTemporariameteIndisponivel, ""),
    CASO(224, ExcecaoUsuarioNaoCadastroNoCloud, ""),
    CASO(225, ExcecaoJahPossuiCompartimento, ""),
    CASO(226, ChaveComCertificadoJahSolicitado, ""),
    CASO(231, ExcecaoMaximoTokenPreAutorizacao, "kms.erro.cliente.token.preAutorizacao.numeroMaximo"),
    // Codes the service does not define.
    CASO(0, ExcecaoSistema, "kms.erro.inesperado"),
    CASO(99, ExcecaoSistema, "kms.erro.inesperado"),
    CASO(117, ExcecaoSistema, "kms.erro.inesperado"),
    CASO(150, ExcecaoSistema, "kms.erro.inesperado"),
    CASO(200, ExcecaoSistema, "kms.erro.inesperado"),
    CASO(203, ExcecaoSistema, "kms.erro.inesperado"),
    CASO(204, ExcecaoSistema, "kms.erro.inesperado"),
    CASO(215, ExcecaoSistema, "kms.erro.inesperado"),
    CASO(216, ExcecaoSistema, "kms.erro.inesperado"),
    CASO(218, ExcecaoSistema, "kms.erro.inesperado"),
    CASO(227, ExcecaoSistema, "kms.erro.inesperado"),
    CASO(230, ExcecaoSistema, "kms.erro.inesperado"),
    CASO(232, ExcecaoSistema, "kms.erro.inesperado"),
};

// Expected only when the number in the code cannot be read. A readable but undefined number, such
// as 150, gives the same class and key but keeps the service's description.
const char* const mensagemInesperada = "Ocorreu um erro inesperado. Por favor, contacte o "
                                       "administrador do sistema ou tente novamente mais tarde.";

} // namespace

// A row fails if the class is merely related to the expected one, which EXPECT_THROW would not
// notice because it also accepts derived classes.
TEST(RestImplV1ErrosTest, EveryServiceCodeGivesItsClassKeyAndTheDescription)
{
    for (const CasoCodigo& caso : casosCodigo) {
        // Puts the code in the failure text, since the rows otherwise run through the same lines.
        SCOPED_TRACE(caso.codigo);
        // The seven characters before the number are never looked at.
        const Capturada c = captura([&] {
            // The junk is as long as "KMS-ERR", so the number starts at index 7: for code 101 the
            // text is "x{9;-_Z101" and "101" is what gets parsed. Code 0 leaves a single digit
            // there, so the number need not have three.
            Interno::tratarErroKMS(erro("x{9;-_Z" + std::to_string(caso.codigo), "a descrição"));
        });
        // Must be the fatal form, because the next line dereferences the pointer.
        ASSERT_NE(c.tipo, nullptr);
        // Compares the type_info objects and not their addresses, as one type may have more than
        // one type_info when shared libraries are involved.
        EXPECT_EQ(*c.tipo, *caso.tipo) << c.tipo->name();
        EXPECT_EQ(c.mensagem, "a descrição");
        EXPECT_EQ(c.chave, caso.chave);
    }
}

// The rows share one error body with code 101, so a difference between results can come only from
// the status. Just 200, 201 and 202 count as success; 203 and 204 are server errors although they
// are in the 2xx range. Only 400 and 401 take their class and message from the body.
TEST(RestImplV1ErrosTest, StatusDecidesBetweenSuccessServiceErrorNotFoundAndServerError)
{
    struct Caso {
        int status;
        const std::type_info* tipo; // nullptr: success
        const char* mensagem;
    };
    // The values next to the special ones are there on purpose: 199 and 203 enclose the successes,
    // 399 and 402 enclose 400 and 401, and 403 and 405 enclose 404.
    const Caso casos[] = {
        {200, nullptr, ""},
        {201, nullptr, ""},
        {202, nullptr, ""},
        {400, &typeid(API::ExcecaoPortalTokenExpirado), "expirou"},
        {401, &typeid(API::ExcecaoPortalTokenExpirado), "expirou"},
        {404, &typeid(API::ExcecaoEntidadeNaoEncontrada404), ""},
        {100, &typeid(API::ExcecaoErroDeServidor), "Erro de Servidor"},
        {199, &typeid(API::ExcecaoErroDeServidor), "Erro de Servidor"},
        {203, &typeid(API::ExcecaoErroDeServidor), "Erro de Servidor"},
        {204, &typeid(API::ExcecaoErroDeServidor), "Erro de Servidor"},
        {302, &typeid(API::ExcecaoErroDeServidor), "Erro de Servidor"},
        {399, &typeid(API::ExcecaoErroDeServidor), "Erro de Servidor"},
        {402, &typeid(API::ExcecaoErroDeServidor), "Erro de Servidor"},
        {403, &typeid(API::ExcecaoErroDeServidor), "Erro de Servidor"},
        {405, &typeid(API::ExcecaoErroDeServidor), "Erro de Servidor"},
        {500, &typeid(API::ExcecaoErroDeServidor), "Erro de Servidor"},
        {503, &typeid(API::ExcecaoErroDeServidor), "Erro de Servidor"},
    };
    const Poco::JSON::Object corpo;
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.status);
        // Only defines the call, which captures the row by reference. It then runs once, in the
        // success check or inside captura.
        auto chamada = [&] {
            Interno::trataStatusResponse(caso.status, "/p", "GET", corpo, erro("KMS-ERR101", "expirou"));
        };
        if (caso.tipo == nullptr) {
            EXPECT_NO_THROW(chamada());
            // Success rows must stop here, since captura reports a failure when nothing is thrown.
            continue;
        }
        const Capturada c = captura(chamada);
        ASSERT_NE(c.tipo, nullptr);
        EXPECT_EQ(*c.tipo, *caso.tipo) << c.tipo->name();
        EXPECT_EQ(c.mensagem, caso.mensagem);
        // The key comes from code 101 and so is expected only where the body is read. The || binds
        // tighter than the ?:, so both statuses select the token key and the rest expect an empty
        // one.
        EXPECT_EQ(c.chave, caso.status == 400 || caso.status == 401 ? "kms.erro.cliente.token.expirado" : "");
    }
}

// Codes 107 and 109 take the same JSON shape and differ in the class they give. The values come
// from the nested "atributos" object, whose members are then spoiled step by step on the same
// objects, so the order of the steps matters.
TEST(RestImplV1ErrosTest, PinAndPukCodesCarryTheAttemptsLeftAndTheLastChange)
{
    for (unsigned codigo : {107u, 109u}) {
        Poco::JSON::Object::Ptr objeto = new Poco::JSON::Object();
        objeto->set("codigoErro", "KMS-ERR" + std::to_string(codigo));
        objeto->set("descricao", "errado");
        Poco::JSON::Object::Ptr atributos = new Poco::JSON::Object();
        atributos->set("dataAlteracao", "2026-01-02T03:04:05Z");
        // The count is sent as a string and comes back as the integer 2. This form is required:
        // the same value as a JSON number is refused further down.
        atributos->set("tentativasRestantes", "2");
        // Stores the shared pointer and not a copy, so a later change made through atributos is
        // also seen through objeto.
        objeto->set("atributos", atributos);
        try {
            Interno::tratarErroKMS(objeto);
        } catch (const API::ExcecaoAutenticacaoPin& e) {
            // Ties the handler to the code. If 109 produced the PIN class, this handler would run
            // and the comparison with 107 would fail.
            EXPECT_EQ(codigo, 107u);
            EXPECT_EQ(e.tentativasRestantes(), 2);
            EXPECT_EQ(e.dataAlteracao(), "2026-01-02T03:04:05Z");
            EXPECT_EQ(e.key(), "kms.erro.autenticacao.pin");
            EXPECT_EQ(e.message(), "errado");
        } catch (const API::ExcecaoAutenticacaoPuk& e) {
            EXPECT_EQ(codigo, 109u);
            EXPECT_EQ(e.tentativasRestantes(), 2);
            EXPECT_EQ(e.key(), "kms.erro.autenticacao.puk");
        }

        // The attempts as a JSON number, or no attributes at all: the JSON library's error.
        atributos->set("tentativasRestantes", 2);
        // The replaced value reaches the call through the shared pointer. A Var holding an int
        // does not give up a std::string without conversion, hence the bad cast.
        EXPECT_THROW(Interno::tratarErroKMS(objeto), Poco::BadCastException);
        objeto->remove("atributos");
        // Without the member, the lookup yields a null Object::Ptr, and Poco's smart pointer
        // throws when it is dereferenced instead of crashing.
        EXPECT_THROW(Interno::tratarErroKMS(objeto), Poco::NullPointerException);
    }
}

// Separates two kinds of bad input. A code that is a string but holds no usable number still ends
// in a KMS exception, whereas a missing code or a value of the wrong JSON type lets Poco's
// exception out.
TEST(RestImplV1ErrosTest, UnreadableErrorCodesGiveTheUnexpectedErrorOrTheLibraryError)
{
    // The texts cover one shorter than the seven-character prefix, one with nothing after it,
    // trailing letters, a minus sign before an otherwise good number, and letters only.
    for (const char* codigo : {"KMS", "KMS-ERR", "KMS-ERR10x", "KMS-ERR-1", "KMS-ERRabc"}) {
        SCOPED_TRACE(codigo);
        const Capturada c = captura([&] { Interno::tratarErroKMS(erro(codigo)); });
        EXPECT_EQ(*c.tipo, typeid(API::ExcecaoSistema));
        // The description "desc" sent by erro is dropped here in favour of the fixed text.
        EXPECT_EQ(c.mensagem, mensagemInesperada);
        EXPECT_EQ(c.chave, "kms.erro.inesperado");
    }
    // A thousands separator is accepted; a missing description leaves the message empty.
    Poco::JSON::Object::Ptr semDescricao = new Poco::JSON::Object();
    // The text after the prefix, "1,0,8", is read as 108, the OTP code. The commas are skipped
    // wherever they stand, not just between groups of three digits.
    semDescricao->set("codigoErro", "KMS-ERR1,0,8");
    const Capturada c = captura([&] { Interno::tratarErroKMS(semDescricao); });
    EXPECT_EQ(*c.tipo, typeid(API::ExcecaoAutenticacaoOtp));
    EXPECT_EQ(c.mensagem, "");

    Poco::JSON::Object::Ptr semCodigo = new Poco::JSON::Object();
    // The absent member gives an empty Var, and Poco reports reading a value from it as an invalid
    // access, not as a bad cast.
    EXPECT_THROW(Interno::tratarErroKMS(semCodigo), Poco::InvalidAccessException);
    semCodigo->set("codigoErro", 1234567101);
    // As text, the number would have 101 from index 7 on and look like an expired token. It is
    // refused because it is held as a number and is not converted to a string first.
    EXPECT_THROW(Interno::tratarErroKMS(semCodigo), Poco::BadCastException);
    // Here the outer value is wrong: the Var holds a string where an Object::Ptr is expected.
    EXPECT_THROW(Interno::tratarErroKMS(Poco::Dynamic::Var("texto")), Poco::BadCastException);
}

namespace {

// One expected result for a string key. The key doubles as input and as the expected e.key().
struct CasoLegado {
    const char* chave;
    const std::type_info* tipo;
    const char* mensagem; // nullptr: the description
};

// Like CASO, but takes a third argument for the message, since most legacy keys bring a fixed text
// of their own.
#define LEGADO(KEY, CLS, MSG) {KEY, &typeid(API::CLS), MSG}

// Only the general authentication key and the unexpected-error key pass the description on; the
// other rows expect their own text and ignore it. Several keys begin with another whole key, such
// as "kms.erro.cliente.compra" and "kms.erro.cliente.compra.estorno", so a lookup by prefix would
// choose the wrong class. The PIN and PUK keys are missing because they read values from the
// exception object.
const CasoLegado casosLegado[] = {
    LEGADO("kms.erro.autenticacao", ExcecaoAutenticacao, nullptr),
    LEGADO("kms.erro.usuario.pagamento.pendente", ExcecaoUsuarioPagamentoPendente, "Pagamento pendente"),
    LEGADO("kms.erro.autenticacao.otp", ExcecaoAutenticacaoOtp, "OTP inválido"),
    LEGADO("kms.erro.autenticacao.voucher", ExcecaoAutenticacaoVoucher, "Voucher inválido"),
    LEGADO("kms.erro.usuario.bloqueado", ExcecaoAutenticacaoUsuarioBloqueado, "Usuário está bloqueado"),
    LEGADO("kms.erro.cliente.inexistente.compartimento", ExcecaoCompartimentoInexistente, "Compartimento inexistente"),
    LEGADO("kms.erro.cliente.token.preAutorizacao", ExcecaoTokenPreAutorizacao, "Token de pré-autorização inválido"),
    LEGADO("kms.erro.cliente.token.preAutorizacao.usoExcedido", ExcecaoTokenPreAutorizacaoUsosExcedido, "Uso do token de pré-autorização excedido"),
    LEGADO("kms.erro.cliente.token.preAutorizacao.tempoExpirado", ExcecaoTokenPreAutorizacaoTempoExpirado, "Tempo do token de pré-autorização expirado"),
    LEGADO("kms.erro.cliente.inexistente.chave", ExcecaoChaveInexistente, "Chave inexistente"),
    LEGADO("kms.erro.cliente.tamanhoChave.invalido", ExcecaoTamanhoChaveInvalido, "Tamanho de chave inválido"),
    LEGADO("kms.erro.cliente.senha.pkcs12", ExcecaoSenhaPkcs12, "Senha do pkcs12 inválida."),
    LEGADO("kms.erro.cliente.certificado", ExcecaoCertificado, "Erro ao interpretar/utilizar certificado"),
    LEGADO("kms.erro.usuario.desabilitado", ExcecaoAutenticacaoUsuarioDesabilitado, "Usuário está desabilitado"),
    LEGADO("kms.erro.cliente.usuario.naoInicializado", ExcecaoUsuarioNaoInicializado,
           "Usuário não inicializado ou smartphone não associado ao compartimento.\nAcesse o portal do KMS para finalizar a inicialização."),
    LEGADO("kms.erro.cliente.credencial.naoSuportada", ExcecaoCredencialNaoSuportada,
           "O método de autenticação utilizado não é suportado para esta operação neste compartimento"),
    LEGADO("kms.erro.cliente.token.desabilitado", ExcecaoTokenDesabilitado, "Token desabilitado"),
    LEGADO("kms.erro.cliente.certificado.chavePublica", ExcecaoChavePublicaInvalida, "Chave publica do certificado diferente da chave da requisição"),
    LEGADO("kms.erro.cliente.token.incorreto", ExcecaoPortalTokenIncorreto, "Token do portal incorreto"),
    LEGADO("kms.erro.cliente.certificado.arquivoInvalido", ExcecaoCertificadoArquivoInvalido, "Arquivo de certificado inválido"),
    LEGADO("kms.erro.cliente.chave.jaCadastrada", ExcecaoChaveJaCadastrada, "Nome da chave já está sendo utilizado"),
    LEGADO("kms.erro.cliente.inexistente.usuario", ExcecaoUsuarioInexistente, "Usuário inexistente"),
    LEGADO("kms.erro.cliente.usuario.inicializado", ExcecaoUsuarioJaInicializado, "Usuário já inicializado"),
    LEGADO("kms.erro.cliente.credencial.invalida", ExcecaoCredencialInvalida, "A credencial informada é inválida"),
    LEGADO("kms.erro.algoritmoHash.invalido", ExcecaoAlgoritmoHashInvalido, "Algoritmo de hash inválido"),
    LEGADO("kms.erro.cliente.compartimento.jaCadastrado", ExcecaoCompartimentoJaCadastrado, "Compartimento já cadastrado"),
    LEGADO("kms.erro.autenticacao.puk.bloqueado", ExcecaoAutenticacaoPukBloqueado, "Puk bloqueado"),
    LEGADO("kms.erro.cliente.caracter.identificador", ExcecaoCaracterInvalidoIdentificador, "Caracter inválido: Identificador"),
    LEGADO("kms.erro.cliente.caracter.nome", ExcecaoCaracterInvalidoNome, "Caracter inválido: Nome"),
    LEGADO("kms.erro.cliente.caracter.organizacao", ExcecaoCaracterInvalidoOrganizacao, "Caracter inválido: Organização"),
    LEGADO("kms.erro.cliente.caracter.departamento", ExcecaoCaracterInvalidoDepartamento, "Caracter inválido: Departamento"),
    LEGADO("kms.erro.cliente.caracter.pais", ExcecaoCaracterInvalidoPais, "Caracter inválido: Pais"),
    LEGADO("kms.erro.cliente.caracter.estado", ExcecaoCaracterInvalidoEstado, "Caracter inválido: Estado"),
    LEGADO("kms.erro.cliente.caracter.localidade", ExcecaoCaracterInvalidoLocalidade, "Caracter inválido: Localidade"),
    LEGADO("kms.erro.cliente.creditos.insuficientes", ExcecaoPortalCreditosInsuficientes, "Os créditos são insuficientes para completar a operação."),
    LEGADO("kms.erro.cliente.token.invalido", ExcecaoPortalTokenInvalido, "Token do portal inválido."),
    LEGADO("kms.erro.cliente.tamanhoHash", ExcecaoParametroInvalidoTamanhoHash, "Tamanho de hash inválido"),
    LEGADO("kms.erro.cliente.SemPermissao", ExcecaoUsuarioSemPermissao, "Usuário não possui permissão para essa operação."),
    LEGADO("kms.erro.cliente.token.expirado", ExcecaoPortalTokenExpirado, "Token do portal expirado."),
    LEGADO("kms.erro.cliente.compra", ExcecaoPortalCompraServico, "Exceção compra serviço."),
    LEGADO("kms.erro.cliente.compra.estorno", ExcecaoPortalExtornoServico, "Extorno do serviço."),
    LEGADO("kms.erro.inesperado", ExcecaoSistema, nullptr),
    LEGADO("kms.erro.autenticacao.erro", ExcecaoAutenticacaoErro, "Erro na autenticação"),
};

} // namespace

// Runs the whole table with one shared exception object, then tries keys that are not in it. Those
// fall back to ExcecaoSistema but keep the key they came with.
TEST(RestImplV1ErrosTest, EveryLegacyKeyGivesItsClassWithTheKeyItself)
{
    Poco::JSON::Object::Ptr excecao = new Poco::JSON::Object();
    // Used by the fallback alone: none of the table's expected messages contains this name.
    excecao->set("@class", "br.sim.Excecao");
    for (const CasoLegado& caso : casosLegado) {
        SCOPED_TRACE(caso.chave);
        const Capturada c =
            captura([&] { Interno::tabelaChavesLegado(caso.chave, "a descrição", excecao); });
        ASSERT_NE(c.tipo, nullptr);
        EXPECT_EQ(*c.tipo, *caso.tipo) << c.tipo->name();
        EXPECT_EQ(c.mensagem, caso.mensagem != nullptr ? caso.mensagem : "a descrição");
        EXPECT_EQ(c.chave, caso.chave);
    }

    const Capturada outra =
        captura([&] { Interno::tabelaChavesLegado("kms.erro.outra", "a descrição", excecao); });
    EXPECT_EQ(*outra.tipo, typeid(API::ExcecaoSistema));
    // The fallback puts the "@class" value, a colon and a space before the description, so the
    // remote class is not lost for an unknown key.
    EXPECT_EQ(outra.mensagem, "br.sim.Excecao: a descrição");
    EXPECT_EQ(outra.chave, "kms.erro.outra");
    // Prefixes and case variants of a key are other keys.
    EXPECT_EQ(*captura([&] { Interno::tabelaChavesLegado("KMS.ERRO.AUTENTICACAO", "d", excecao); }).tipo,
              typeid(API::ExcecaoSistema));
    // The fallback needs the exception object for "@class", so a null pointer ends in Poco's
    // exception and not in ExcecaoSistema.
    EXPECT_THROW(Interno::tabelaChavesLegado("kms.erro.outra", "d", nullptr), Poco::NullPointerException);
}

// The legacy form differs from the numeric codes in two ways: the count is a JSON number, and the
// date is in "dataUltimaAlteracao". A null exception object is tolerated here, but an object
// without the count is not.
TEST(RestImplV1ErrosTest, LegacyPinAndPukCarryTheirAttemptsOrFallBackWithoutException)
{
    Poco::JSON::Object::Ptr excecao = new Poco::JSON::Object();
    excecao->set("tentativasRestantes", 1);
    excecao->set("dataUltimaAlteracao", "ontem");
    try {
        Interno::tabelaChavesLegado("kms.erro.autenticacao.pin", "PIN errado", excecao);
        // Reached only if the call returns. FAIL also leaves the test, so the later checks do not
        // run after that.
        FAIL();
    } catch (const API::ExcecaoAutenticacaoPin& e) {
        EXPECT_EQ(e.tentativasRestantes(), 1);
        EXPECT_EQ(e.dataAlteracao(), "ontem");
        EXPECT_EQ(e.message(), "PIN errado");
        EXPECT_EQ(e.key(), "kms.erro.autenticacao.pin");
    }
    EXPECT_THROW(Interno::tabelaChavesLegado("kms.erro.autenticacao.puk", "d", excecao),
                 API::ExcecaoAutenticacaoPuk);

    const Capturada semExcecao =
        captura([&] { Interno::tabelaChavesLegado("kms.erro.autenticacao.puk", "d", nullptr); });
    // With no object to read the attempts from, the general authentication class is used instead
    // of the PUK class, but the PUK key is kept so that callers can still tell the cases apart.
    EXPECT_EQ(*semExcecao.tipo, typeid(API::ExcecaoAutenticacao));
    EXPECT_EQ(semExcecao.chave, "kms.erro.autenticacao.puk");

    // The date is still present, so the exception below can come only from the missing count.
    excecao->remove("tentativasRestantes");
    EXPECT_THROW(Interno::tabelaChavesLegado("kms.erro.autenticacao.pin", "d", excecao),
                 Poco::InvalidAccessException);
}

// The name of the request decides the class, not the URL: the rows share the path "/kms/rest/v1/x"
// and still give different results. Missing keys and compartments carry a key, while signatures,
// authorisations and tokens have an empty one.
TEST(RestImplV1ErrosTest, NotFoundBecomesTheEntityThatThePathNames)
{
    struct Caso {
        const char* requisicao;
        const std::type_info* tipo;
        const char* mensagem;
        const char* chave;
    };
    const char* const chave = "kms.erro.cliente.inexistente.chave";
    const char* const compartimento = "kms.erro.cliente.inexistente.compartimento";
    // The choice follows what the request needs to find, not its wording:
    // obtemCompartimentoDaChave reports a missing key, and obterChaves a missing compartment.
    const Caso casos[] = {
        {"assinar", &typeid(API::ExcecaoChaveInexistente), "Chave inexistente", chave},
        {"assinarPreAutorizado", &typeid(API::ExcecaoChaveInexistente), "Chave inexistente", chave},
        {"preAutorizarAssinatura", &typeid(API::ExcecaoChaveInexistente), "Chave inexistente", chave},
        {"preAutorizarAssinaturaCompartimento", &typeid(API::ExcecaoChaveInexistente), "Chave inexistente", chave},
        {"prepararAssinaturaOtp", &typeid(API::ExcecaoChaveInexistente), "Chave inexistente", chave},
        {"prepararPreAutorizacao", &typeid(API::ExcecaoChaveInexistente), "Chave inexistente", chave},
        {"obtemCompartimentoDaChave", &typeid(API::ExcecaoChaveInexistente), "Chave inexistente", chave},
        {"importarChave", &typeid(API::ExcecaoCompartimentoInexistente), "Compartimento inexistente", compartimento},
        {"importarCertificado", &typeid(API::ExcecaoCompartimentoInexistente), "Compartimento inexistente", compartimento},
        {"gerarRequisicao", &typeid(API::ExcecaoCompartimentoInexistente), "Compartimento inexistente", compartimento},
        {"gerarChave", &typeid(API::ExcecaoCompartimentoInexistente), "Compartimento inexistente", compartimento},
        {"inicializarPin", &typeid(API::ExcecaoCompartimentoInexistente), "Compartimento inexistente", compartimento},
        {"inicializarPuk", &typeid(API::ExcecaoCompartimentoInexistente), "Compartimento inexistente", compartimento},
        {"obterChaves", &typeid(API::ExcecaoCompartimentoInexistente), "Compartimento inexistente", compartimento},
        {"getRestrictionsFromAPI", &typeid(API::ExcecaoCompartimentoInexistente), "Compartimento inexistente", compartimento},
        {"obterAssinatura", &typeid(API::ExcecaoAssinaturaInexistente), "Assinatura inexistente", ""},
        {"assinarPreparada", &typeid(API::ExcecaoAssinaturaInexistente), "Assinatura inexistente", ""},
        {"obterPreAutorizacao", &typeid(API::ExcecaoAutorizacaoInexistente), "Autorização inexistente", ""},
        {"autorizarPreAutorizacaoPreparada", &typeid(API::ExcecaoAutorizacaoInexistente), "Autorização inexistente", ""},
        {"removerTokenPreAutorizacao", &typeid(API::ExcecaoTokenPreAutorizacaoInexistente), "Token de pré-autorizacao inexistente", ""},
        // Paths that name no entity keep the status's own error.
        {"obterCompartimentos", &typeid(API::ExcecaoEntidadeNaoEncontrada404), "", ""},
        {"obterLinksGerenciador", &typeid(API::ExcecaoEntidadeNaoEncontrada404), "", ""},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.requisicao);
        const Capturada c = captura([&] {
            try {
                // The answer is an empty Var, so the 404 branch has to throw without reading a
                // body.
                Interno::trataStatusResponse(404, "/kms/rest/v1/x", "GET", Poco::JSON::Object(),
                                          Poco::Dynamic::Var());
            } catch (const API::ExcecaoEntidadeNaoEncontrada404&) {
                // Called inside the handler so that the 404 is still the current exception. A bare
                // rethrow works only in that state, and the last rows expect that same class to
                // come out.
                Interno::traduzNaoEncontrado(caso.requisicao, "/kms/rest/v1/x");
            }
        });
        ASSERT_NE(c.tipo, nullptr);
        EXPECT_EQ(*c.tipo, *caso.tipo) << c.tipo->name();
        EXPECT_EQ(c.mensagem, caso.mensagem);
        EXPECT_EQ(c.chave, caso.chave);
    }
}

// The request name ends in "Compartimento", yet the log line is expected under the shorter
// preAutorizarAssinatura name, both in the logger and in the text.
TEST(RestImplV1ErrosTest, NotFoundOnASigningRequestIsLoggedWithItsPath)
{
    Poco::AutoPtr<Qor::Test::LogCapture> log(
        new Qor::Test::LogCapture("Qor::KMS::API::KMSService::impl::restImplV1::preAutorizarAssinatura"));
    try {
        // Thrown directly, since only an active exception is needed and no HTTP status is
        // involved.
        throw API::ExcecaoEntidadeNaoEncontrada404();
    } catch (const API::ExcecaoEntidadeNaoEncontrada404&) {
        EXPECT_THROW(Interno::traduzNaoEncontrado("preAutorizarAssinaturaCompartimento", "/c/autorizacoes"),
                     API::ExcecaoChaveInexistente);
    }
    // Comes before the assertions because a failing ASSERT returns at once and would skip the
    // detach.
    log->detach();
    // Exactly one line is wanted, and the check is fatal because the next one reads index 0.
    ASSERT_EQ(log->lines().size(), 1u);
    EXPECT_EQ(log->lines()[0],
              "[KMSService][preAutorizarAssinatura] chave nao encontrada. path=/c/autorizacoes");
}
