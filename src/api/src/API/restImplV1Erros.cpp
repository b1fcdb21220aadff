/*
 * Turns failed answers of the key service into typed exceptions. trataStatusResponse sorts an HTTP
 * status with a small range table: a service error goes on to tratarErroKMS, which looks up the
 * numeric code, and a 404 becomes a general exception. The request that catches that exception
 * calls traduzNaoEncontrado, which replaces it with the error for the entity the request names.
 * Answers in the older envelope go through tabelaChavesLegado by their text key instead. The
 * tables are constant and hold pointers to throwing functions, so a lookup ends at its first match
 * by leaving the function.
 */
#include <Qor/KMS/API/restImplV1.h>

#include "restImplV1Interno.h"

#include <Qor/KMS/API/Excecoes.h>

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>

#include <cstring>
#include <sstream>

namespace Qor::KMS::API {

using namespace interno;


using Web::ClienteWebServiceBase;

namespace {

// Stands in for the service's text only when the error code cannot be read; the code and the
// description then go to the log, not to the caller.
const char* const mensagemInesperada = "Ocorreu um erro inesperado. Por favor, contacte o "
                                       "administrador do sistema ou tente novamente mais tarde.";

using Lancador = void (*)(const std::string& mensagem, const std::string& chave);

// Each instantiation is a plain function, which lets a table row name an exception type through a
// Lancador pointer. E must be constructible from a message and a key; the PIN and PUK exceptions
// take four arguments and so go through lancaTentativas. The pointer type does not carry noreturn,
// so the compiler still sees the code after such a call as reachable.
template <typename E>
[[noreturn]] void lanca(const std::string& mensagem, const std::string& chave)
{
    throw E(mensagem, chave);
}

// A wrong PIN or PUK carries the credential's last change and the attempts left.
enum class Tentativas { nao, pin, puk };

// A row either has a lancador or has tentativas set to pin or puk. tratarErroKMS calls lancador
// without a null check, so a row marked nao must not hold nullptr there. Rows 107 and 109 may,
// because their exceptions are built by lancaTentativas.
struct LinhaCodigo {
    // The number left after the first seven characters of "codigoErro" are cut off. Two codes may
    // share an exception, as 210 and 221 do.
    unsigned codigo;
    Lancador lancador;
    // Handed to the exception as a std::string, so a row without a key needs an empty text and not
    // nullptr.
    const char* chave;
    Tentativas tentativas;
};

// The service's numeric error codes.
const LinhaCodigo tabelaCodigos[] = {
    {100, lanca<ExcecaoTokenDeveSerInformado>, "", Tentativas::nao},
    {101, lanca<ExcecaoPortalTokenExpirado>, "kms.erro.cliente.token.expirado", Tentativas::nao},
    {102, lanca<ExcecaoPortalTokenInvalido>, "kms.erro.cliente.token.invalido", Tentativas::nao},
    {103, lanca<ExcecaoSemAutorizacao>, "", Tentativas::nao},
    {104, lanca<ExcecaoCredencialNaoFornecida>, "", Tentativas::nao},
    {105, lanca<ExcecaoCredencialInvalida>, "kms.erro.cliente.credencial.invalida",
     Tentativas::nao},
    {106, lanca<ExcecaoAutenticacao>, "kms.erro.autenticacao", Tentativas::nao},
    {107, nullptr, "kms.erro.autenticacao.pin", Tentativas::pin},
    {108, lanca<ExcecaoAutenticacaoOtp>, "kms.erro.autenticacao.otp", Tentativas::nao},
    {109, nullptr, "kms.erro.autenticacao.puk", Tentativas::puk},
    {110, lanca<ExcecaoAutenticacaoUsuarioBloqueado>, "kms.erro.usuario.bloqueado",
     Tentativas::nao},
    {111, lanca<ExcecaoAutenticacaoPukBloqueado>, "kms.erro.autenticacao.puk.bloqueado",
     Tentativas::nao},
    {112, lanca<ExcecaoNotificaoDesabilitada>, "", Tentativas::nao},
    {113, lanca<ExcecaoNotificaoNaoEnviada>, "", Tentativas::nao},
    {114, lanca<ExcecaoUsuarioPagamentoPendente>, "kms.erro.usuario.pagamento.pendente",
     Tentativas::nao},
    {115, lanca<ExcecaoPortalCreditosInsuficientes>, "kms.erro.cliente.creditos.insuficientes",
     Tentativas::nao},
    {116, lanca<ExcecaoUsuarioSemPermissao>, "kms.erro.cliente.SemPermissao", Tentativas::nao},
    {201, lanca<ExcecaoUuidFormatoInvalido>, "", Tentativas::nao},
    {202, lanca<ExcecaoDadosInvalidoRequisicao>, "", Tentativas::nao},
    {205, lanca<ExcecaoUsuarioSemCompartimento>, "", Tentativas::nao},
    {206, lanca<ExcecaoSomenteUsuarioPjComCompartimento>, "", Tentativas::nao},
    {207, lanca<ExcecaoCredencialNaoSuportada>, "kms.erro.cliente.credencial.naoSuportada",
     Tentativas::nao},
    {208, lanca<ExcecaoTokenPreAutorizacao>, "kms.erro.cliente.token.preAutorizacao",
     Tentativas::nao},
    {209, lanca<ExcecaoChaveDiferentePreAutorizacao>, "", Tentativas::nao},
    {210, lanca<ExcecaoOperacaoNaoCompativel>, "", Tentativas::nao},
    {211, lanca<ExcecaoDataExpiracaoInvalida>, "", Tentativas::nao},
    {212, lanca<ExcecaoAcaoInexistente>, "", Tentativas::nao},
    {213, lanca<ExcecaoAlgoritmoHashInvalido>, "kms.erro.algoritmoHash.invalido", Tentativas::nao},
    {214, lanca<ExcecaoErroAoRealizarAssinatura>, "", Tentativas::nao},
    {217, lanca<ExcecaoChaveJaCadastrada>, "kms.erro.cliente.chave.jaCadastrada", Tentativas::nao},
    {219, lanca<ExcecaoTipoCompartimentoInvalido>, "", Tentativas::nao},
    {220, lanca<ExcecaoCompartimentoNaoInicializado>, "", Tentativas::nao},
    {221, lanca<ExcecaoOperacaoNaoCompativel>, "", Tentativas::nao},
    {222, lanca<ExcecaoErroInesperado>, "", Tentativas::nao},
    {223, lanca<ExcecaoSistemaTemporariameteIndisponivel>, "", Tentativas::nao},
    {224, lanca<ExcecaoUsuarioNaoCadastroNoCloud>, "", Tentativas::nao},
    {225, lanca<ExcecaoJahPossuiCompartimento>, "", Tentativas::nao},
    {226, lanca<ChaveComCertificadoJahSolicitado>, "", Tentativas::nao},
    {231, lanca<ExcecaoMaximoTokenPreAutorizacao>,
     "kms.erro.cliente.token.preAutorizacao.numeroMaximo", Tentativas::nao},
};

// Unlike LinhaCodigo, the PIN and PUK rows have a lancador too: the older envelope may come
// without its exception object, and the plain ExcecaoAutenticacao is then thrown. Whole keys are
// compared, so "kms.erro.autenticacao" does not catch "kms.erro.autenticacao.pin" although it
// stands before it.
struct LinhaLegado {
    const char* chave;
    Lancador lancador;
    const char* mensagem; // nullptr: the service's description
    Tentativas tentativas;
};

// The error keys of the older answer envelope, compared exactly, first match wins.
const LinhaLegado tabelaLegado[] = {
    {"kms.erro.autenticacao", lanca<ExcecaoAutenticacao>, nullptr, Tentativas::nao},
    {"kms.erro.autenticacao.pin", lanca<ExcecaoAutenticacao>, nullptr, Tentativas::pin},
    {"kms.erro.autenticacao.puk", lanca<ExcecaoAutenticacao>, nullptr, Tentativas::puk},
    {"kms.erro.usuario.pagamento.pendente", lanca<ExcecaoUsuarioPagamentoPendente>,
     "Pagamento pendente", Tentativas::nao},
    {"kms.erro.autenticacao.otp", lanca<ExcecaoAutenticacaoOtp>, "OTP inválido", Tentativas::nao},
    {"kms.erro.autenticacao.voucher", lanca<ExcecaoAutenticacaoVoucher>, "Voucher inválido",
     Tentativas::nao},
    {"kms.erro.usuario.bloqueado", lanca<ExcecaoAutenticacaoUsuarioBloqueado>,
     "Usuário está bloqueado", Tentativas::nao},
    {"kms.erro.cliente.inexistente.compartimento", lanca<ExcecaoCompartimentoInexistente>,
     "Compartimento inexistente", Tentativas::nao},
    {"kms.erro.cliente.token.preAutorizacao", lanca<ExcecaoTokenPreAutorizacao>,
     "Token de pré-autorização inválido", Tentativas::nao},
    {"kms.erro.cliente.token.preAutorizacao.usoExcedido",
     lanca<ExcecaoTokenPreAutorizacaoUsosExcedido>, "Uso do token de pré-autorização excedido",
     Tentativas::nao},
    {"kms.erro.cliente.token.preAutorizacao.tempoExpirado",
     lanca<ExcecaoTokenPreAutorizacaoTempoExpirado>, "Tempo do token de pré-autorização expirado",
     Tentativas::nao},
    {"kms.erro.cliente.inexistente.chave", lanca<ExcecaoChaveInexistente>, "Chave inexistente",
     Tentativas::nao},
    {"kms.erro.cliente.tamanhoChave.invalido", lanca<ExcecaoTamanhoChaveInvalido>,
     "Tamanho de chave inválido", Tentativas::nao},
    {"kms.erro.cliente.senha.pkcs12", lanca<ExcecaoSenhaPkcs12>, "Senha do pkcs12 inválida.",
     Tentativas::nao},
    {"kms.erro.cliente.certificado", lanca<ExcecaoCertificado>,
     "Erro ao interpretar/utilizar certificado", Tentativas::nao},
    {"kms.erro.usuario.desabilitado", lanca<ExcecaoAutenticacaoUsuarioDesabilitado>,
     "Usuário está desabilitado", Tentativas::nao},
    {"kms.erro.cliente.usuario.naoInicializado", lanca<ExcecaoUsuarioNaoInicializado>,
     "Usuário não inicializado ou smartphone não associado ao compartimento.\n"
     "Acesse o portal do KMS para finalizar a inicialização.",
     Tentativas::nao},
    {"kms.erro.cliente.credencial.naoSuportada", lanca<ExcecaoCredencialNaoSuportada>,
     "O método de autenticação utilizado não é suportado para esta operação neste compartimento",
     Tentativas::nao},
    {"kms.erro.cliente.token.desabilitado", lanca<ExcecaoTokenDesabilitado>, "Token desabilitado",
     Tentativas::nao},
    {"kms.erro.cliente.certificado.chavePublica", lanca<ExcecaoChavePublicaInvalida>,
     "Chave publica do certificado diferente da chave da requisição", Tentativas::nao},
    {"kms.erro.cliente.token.incorreto", lanca<ExcecaoPortalTokenIncorreto>,
     "Token do portal incorreto", Tentativas::nao},
    {"kms.erro.cliente.certificado.arquivoInvalido", lanca<ExcecaoCertificadoArquivoInvalido>,
     "Arquivo de certificado inválido", Tentativas::nao},
    {"kms.erro.cliente.chave.jaCadastrada", lanca<ExcecaoChaveJaCadastrada>,
     "Nome da chave já está sendo utilizado", Tentativas::nao},
    {"kms.erro.cliente.inexistente.usuario", lanca<ExcecaoUsuarioInexistente>,
     "Usuário inexistente", Tentativas::nao},
    {"kms.erro.cliente.usuario.inicializado", lanca<ExcecaoUsuarioJaInicializado>,
     "Usuário já inicializado", Tentativas::nao},
    {"kms.erro.cliente.credencial.invalida", lanca<ExcecaoCredencialInvalida>,
     "A credencial informada é inválida", Tentativas::nao},
    {"kms.erro.algoritmoHash.invalido", lanca<ExcecaoAlgoritmoHashInvalido>,
     "Algoritmo de hash inválido", Tentativas::nao},
    {"kms.erro.cliente.compartimento.jaCadastrado", lanca<ExcecaoCompartimentoJaCadastrado>,
     "Compartimento já cadastrado", Tentativas::nao},
    {"kms.erro.autenticacao.puk.bloqueado", lanca<ExcecaoAutenticacaoPukBloqueado>,
     "Puk bloqueado", Tentativas::nao},
    {"kms.erro.cliente.caracter.identificador", lanca<ExcecaoCaracterInvalidoIdentificador>,
     "Caracter inválido: Identificador", Tentativas::nao},
    {"kms.erro.cliente.caracter.nome", lanca<ExcecaoCaracterInvalidoNome>,
     "Caracter inválido: Nome", Tentativas::nao},
    {"kms.erro.cliente.caracter.organizacao", lanca<ExcecaoCaracterInvalidoOrganizacao>,
     "Caracter inválido: Organização", Tentativas::nao},
    {"kms.erro.cliente.caracter.departamento", lanca<ExcecaoCaracterInvalidoDepartamento>,
     "Caracter inválido: Departamento", Tentativas::nao},
    {"kms.erro.cliente.caracter.pais", lanca<ExcecaoCaracterInvalidoPais>,
     "Caracter inválido: Pais", Tentativas::nao},
    {"kms.erro.cliente.caracter.estado", lanca<ExcecaoCaracterInvalidoEstado>,
     "Caracter inválido: Estado", Tentativas::nao},
    {"kms.erro.cliente.caracter.localidade", lanca<ExcecaoCaracterInvalidoLocalidade>,
     "Caracter inválido: Localidade", Tentativas::nao},
    {"kms.erro.cliente.creditos.insuficientes", lanca<ExcecaoPortalCreditosInsuficientes>,
     "Os créditos são insuficientes para completar a operação.", Tentativas::nao},
    {"kms.erro.cliente.token.invalido", lanca<ExcecaoPortalTokenInvalido>,
     "Token do portal inválido.", Tentativas::nao},
    {"kms.erro.cliente.tamanhoHash", lanca<ExcecaoParametroInvalidoTamanhoHash>,
     "Tamanho de hash inválido", Tentativas::nao},
    {"kms.erro.cliente.SemPermissao", lanca<ExcecaoUsuarioSemPermissao>,
     "Usuário não possui permissão para essa operação.", Tentativas::nao},
    {"kms.erro.cliente.token.expirado", lanca<ExcecaoPortalTokenExpirado>,
     "Token do portal expirado.", Tentativas::nao},
    {"kms.erro.cliente.compra", lanca<ExcecaoPortalCompraServico>, "Exceção compra serviço.",
     Tentativas::nao},
    {"kms.erro.cliente.compra.estorno", lanca<ExcecaoPortalExtornoServico>, "Extorno do serviço.",
     Tentativas::nao},
    {"kms.erro.inesperado", lanca<ExcecaoSistema>, nullptr, Tentativas::nao},
    {"kms.erro.autenticacao.erro", lanca<ExcecaoAutenticacaoErro>, "Erro na autenticação",
     Tentativas::nao},
};

// A status that fits no row of tabelaStatus has no value here; trataStatusResponse treats it after
// its loop.
enum class Resposta { sucesso, erroDoServico, naoEncontrado };

struct LinhaStatus {
    // Both ends belong to the range: 200 to 202 takes 200, 201 and 202, while 203 fits no row.
    std::int32_t de, ate;
    Resposta resposta;
};

// The HTTP statuses of a JSON request; any other is a server error.
const LinhaStatus tabelaStatus[] = {
    {200, 202, Resposta::sucesso},
    {400, 401, Resposta::erroDoServico},
    {404, 404, Resposta::naoEncontrado},
};

// The 404 itself does not say what was missing, so the name of the request decides it. A request
// without a row here keeps the general 404 exception.
struct LinhaNaoEncontrado {
    // Must equal, letter for letter, the name the request passes to traduzNaoEncontrado. A name
    // that differs raises no complaint; it just finds no row.
    const char* requisicao;
    Lancador lancador;
    const char* mensagem;
    const char* chave;
    const char* linhaLog; // followed by the path; nullptr: nothing logged
    // Must be set whenever linhaLog is set, since it is then used to find the logger. It can
    // differ from requisicao: preAutorizarAssinaturaCompartimento logs under
    // preAutorizarAssinatura.
    const char* logger;   // the request's own logger
};

// What a 404 means for each request whose path names an entity.
const LinhaNaoEncontrado tabelaNaoEncontrado[] = {
    {"assinar", lanca<ExcecaoChaveInexistente>, "Chave inexistente",
     "kms.erro.cliente.inexistente.chave", "[KMSService][assinar] chave nao encontrada. path=",
     "assinar"},
    {"assinarPreAutorizado", lanca<ExcecaoChaveInexistente>, "Chave inexistente",
     "kms.erro.cliente.inexistente.chave",
     "[KMSService][assinarPreAutorizado] chave nao encontrada. path=", "assinarPreAutorizado"},
    {"preAutorizarAssinatura", lanca<ExcecaoChaveInexistente>, "Chave inexistente",
     "kms.erro.cliente.inexistente.chave",
     "[KMSService][preAutorizarAssinatura] chave nao encontrada. path=", "preAutorizarAssinatura"},
    {"preAutorizarAssinaturaCompartimento", lanca<ExcecaoChaveInexistente>, "Chave inexistente",
     "kms.erro.cliente.inexistente.chave",
     "[KMSService][preAutorizarAssinatura] chave nao encontrada. path=", "preAutorizarAssinatura"},
    {"prepararAssinaturaOtp", lanca<ExcecaoChaveInexistente>, "Chave inexistente",
     "kms.erro.cliente.inexistente.chave", nullptr, nullptr},
    {"prepararPreAutorizacao", lanca<ExcecaoChaveInexistente>, "Chave inexistente",
     "kms.erro.cliente.inexistente.chave", nullptr, nullptr},
    {"obtemCompartimentoDaChave", lanca<ExcecaoChaveInexistente>, "Chave inexistente",
     "kms.erro.cliente.inexistente.chave", nullptr, nullptr},
    {"importarChave", lanca<ExcecaoCompartimentoInexistente>, "Compartimento inexistente",
     "kms.erro.cliente.inexistente.compartimento", nullptr, nullptr},
    {"importarCertificado", lanca<ExcecaoCompartimentoInexistente>, "Compartimento inexistente",
     "kms.erro.cliente.inexistente.compartimento", nullptr, nullptr},
    {"gerarRequisicao", lanca<ExcecaoCompartimentoInexistente>, "Compartimento inexistente",
     "kms.erro.cliente.inexistente.compartimento", nullptr, nullptr},
    {"gerarChave", lanca<ExcecaoCompartimentoInexistente>, "Compartimento inexistente",
     "kms.erro.cliente.inexistente.compartimento", nullptr, nullptr},
    {"inicializarPin", lanca<ExcecaoCompartimentoInexistente>, "Compartimento inexistente",
     "kms.erro.cliente.inexistente.compartimento", nullptr, nullptr},
    {"inicializarPuk", lanca<ExcecaoCompartimentoInexistente>, "Compartimento inexistente",
     "kms.erro.cliente.inexistente.compartimento", nullptr, nullptr},
    {"obterChaves", lanca<ExcecaoCompartimentoInexistente>, "Compartimento inexistente",
     "kms.erro.cliente.inexistente.compartimento", nullptr, nullptr},
    {"getRestrictionsFromAPI", lanca<ExcecaoCompartimentoInexistente>, "Compartimento inexistente",
     "kms.erro.cliente.inexistente.compartimento", nullptr, nullptr},
    {"obterAssinatura", lanca<ExcecaoAssinaturaInexistente>, "Assinatura inexistente", "", nullptr,
     nullptr},
    {"assinarPreparada", lanca<ExcecaoAssinaturaInexistente>, "Assinatura inexistente", "",
     nullptr, nullptr},
    {"obterPreAutorizacao", lanca<ExcecaoAutorizacaoInexistente>, "Autorização inexistente", "",
     nullptr, nullptr},
    {"autorizarPreAutorizacaoPreparada", lanca<ExcecaoAutorizacaoInexistente>,
     "Autorização inexistente", "", nullptr, nullptr},
    {"removerTokenPreAutorizacao", lanca<ExcecaoTokenPreAutorizacaoInexistente>,
     "Token de pré-autorizacao inexistente", "", nullptr, nullptr},
};

// Used for log lines only: condense writes the object without line breaks or indentation. Both
// callers pass the result through corpoParaLog before it reaches the log.
std::string jsonTexto(const Poco::JSON::Object& objeto)
{
    std::ostringstream texto;
    Poco::JSON::Stringifier::condense(objeto, texto);
    return texto.str();
}

// Separate from lanca because these two exceptions also take the date of the last change and the
// attempts left. Whatever is not pin is thrown as a PUK error, so a caller must rule out
// Tentativas::nao first, as both callers do.
[[noreturn]] void lancaTentativas(Tentativas tipo, const std::string& dataAlteracao,
                                  int tentativasRestantes, const std::string& mensagem,
                                  const std::string& chave)
{
    if (tipo == Tentativas::pin)
        throw ExcecaoAutenticacaoPin(dataAlteracao, tentativasRestantes, mensagem, chave);
    throw ExcecaoAutenticacaoPuk(dataAlteracao, tentativasRestantes, mensagem, chave);
}

} // namespace

// Reads the same table as trataStatusResponse, so the two cannot disagree about what a success is.
// 201 falls in the first row and gives true; 404 finds its row but gives false; 500 finds none and
// gives false.
bool interno::statusDeSucesso(std::int32_t status)
{
    // The ranges do not overlap, so the first row that fits is the only one and the order of the
    // rows does not matter.
    for (const LinhaStatus& linha : tabelaStatus)
        if (status >= linha.de && status <= linha.ate)
            return linha.resposta == Resposta::sucesso;
    return false;
}

// Returns only for a success status. For 400 and 401 the answer must hold a JSON object, because
// tratarErroKMS extracts it without a check; for the other statuses it may hold anything.
void interno::trataStatusResponse(std::int32_t status, const std::string& path,
                                  const std::string& metodo,
                                  const Poco::JSON::Object& body,
                                  const Poco::Dynamic::Var& resposta)
{
    (void)body; // the body carries credentials and key files: never logged
    for (const LinhaStatus& linha : tabelaStatus) {
        if (status < linha.de || status > linha.ate)
            continue;
        // No case needs a break: the first returns and the other two leave by an exception.
        switch (linha.resposta) {
        case Resposta::sucesso:
            return;
        case Resposta::erroDoServico:
            // Declared noreturn, which keeps control from running on into the 404 case below. If
            // it ever came back, a 400 would be reported as a missing entity.
            tratarErroKMS(resposta);
        case Resposta::naoEncontrado:
            if (Poco::Logger& log = logger("trataStatusResponse"); log.error())
                log.error("Not found (404): " + path);
            // Carries neither the path nor the entity. pedeOuNaoEncontrado catches this type and
            // has it translated, so throwing another type here would bypass that step.
            throw ExcecaoEntidadeNaoEncontrada404();
        }
    }
    // Looked up only here: a success must not pay for the shared map of loggers.
    Poco::Logger& log = logger("trataStatusResponse");
    // Asking for the level first avoids building the texts, and above all writing out the whole
    // answer, when errors are not logged.
    if (log.error()) {
        log.error("path: " + path);
        log.error("httpRequest: " + metodo);
        // Poco::format compares each argument's type with its specifier, hence the casts to
        // unsigned for %X and int for %d. A status of 500 is logged as "0x1F4 - 500".
        log.error(Poco::format("statusResponse: 0x%X - %d", static_cast<unsigned>(status),
                               static_cast<int>(status)));
        // The answer to such a status need not be a JSON object. extract throws when the held type
        // differs, and that exception would take the place of ExcecaoErroDeServidor, so the type
        // is compared first.
        if (resposta.type() == typeid(Poco::JSON::Object::Ptr)) {
            const auto objeto = resposta.extract<Poco::JSON::Object::Ptr>();
            // The type can match while the pointer inside is null.
            if (objeto)
                log.error("Result: " + ClienteWebServiceBase::corpoParaLog(jsonTexto(*objeto)));
        }
    }
    // The status and the path are found only in the log; the exception has a fixed text and an
    // empty key.
    throw ExcecaoErroDeServidor("Erro de Servidor", "");
}

// Each path ends in an exception. A code found in the table gives its own type; an unreadable or
// unknown one gives ExcecaoSistema with the key "kms.erro.inesperado". An answer that does not
// hold a JSON object fails earlier, with Poco's own exception from extract.
void interno::tratarErroKMS(const Poco::Dynamic::Var& resposta)
{
    Poco::Logger& log = logger("tratarErroKMS");
    const Poco::JSON::Object::Ptr erro = resposta.extract<Poco::JSON::Object::Ptr>();
    if (log.error())
        log.error(ClienteWebServiceBase::corpoParaLog(jsonTexto(*erro)));

    std::string descricao;
    // The description is optional and stays empty when absent. The null check matters because
    // convert throws on an empty value, which would hide the error code behind a conversion error.
    if (erro->has("descricao") && !erro->isNull("descricao"))
        descricao = erro->get("descricao").convert<std::string>();
    // extract does not convert: a missing member or a number in place of a text ends here with a
    // Poco exception, before the table is searched.
    const std::string codigoErro = erro->get("codigoErro").extract<std::string>();

    unsigned codigo = 0;
    // The size is tested first because substr throws when the start lies past the end. With
    // "ABCDEFG107" the part after seven characters is "107" and codigo becomes 107. Exactly seven
    // characters leave an empty text, which the parser refuses, so that case also enters this
    // branch.
    if (codigoErro.size() < 7
        || !Poco::NumberParser::tryParseUnsigned(codigoErro.substr(7), codigo, ',')) {
        if (log.error())
            log.error("codigoErro ilegível: '" + codigoErro + "' - " + descricao);
        throw ExcecaoSistema(mensagemInesperada, "kms.erro.inesperado");
    }

    // The exception thrown for a matching row is what ends this loop; reaching its end means that
    // the code is unknown.
    for (const LinhaCodigo& linha : tabelaCodigos) {
        if (linha.codigo != codigo)
            continue;
        // Has to come before the call of lancador, which is null in these rows. Code 107 takes
        // this branch with pin and ends as ExcecaoAutenticacaoPin.
        if (linha.tentativas != Tentativas::nao) {
            // getObject gives a null pointer when the member is missing, and Poco's shared pointer
            // then throws on the next access instead of reading through it.
            const Poco::JSON::Object::Ptr atributos = erro->getObject("atributos");
            const std::string data = atributos->get("dataAlteracao").extract<std::string>();
            // This envelope sends the attempts as text, so "2" is parsed to 2. Text that is not an
            // unsigned number makes parseUnsigned throw, and no PIN or PUK exception is then
            // raised.
            const unsigned tentativas = Poco::NumberParser::parseUnsigned(
                atributos->get("tentativasRestantes").extract<std::string>());
            lancaTentativas(linha.tentativas, data, static_cast<int>(tentativas), descricao,
                            linha.chave);
        }
        // Does not return. Code 213, for instance, leaves here as ExcecaoAlgoritmoHashInvalido
        // with the service's description as its message.
        linha.lancador(descricao, linha.chave);
    }
    // Reached by a code that was read but has no row, such as 203.
    if (log.error())
        log.error("ErrorCode desconhecido: " + std::to_string(codigo) + " - " + descricao);
    // Unlike the unreadable code above, this one passes the service's description on to the
    // caller.
    throw ExcecaoSistema(descricao, "kms.erro.inesperado");
}

// Needs an exception being handled, because a request without a row is answered by throwing that
// one again. With "gerarChave" the 404 becomes ExcecaoCompartimentoInexistente; its path is not
// logged, as the row has no log line.
void interno::traduzNaoEncontrado(const std::string& requisicao,
                                  const std::string& path)
{
    for (const LinhaNaoEncontrado& linha : tabelaNaoEncontrado) {
        // One side is a std::string, so this compares the characters and not the pointers.
        if (requisicao != linha.requisicao)
            continue;
        if (linha.linhaLog != nullptr) {
            Poco::Logger& log = logger(linha.logger);
            if (log.error())
                log.error(linha.linhaLog + path);
        }
        // Thrown from inside the caller's handler, the new exception takes the place of the 404.
        linha.lancador(linha.mensagem, linha.chave);
    }
    // Throws the same exception object again with its full type. Outside a handler this statement
    // would end the program through std::terminate.
    throw;
}

// Each path ends in an exception here too. The key picks the type and is also handed on in the
// exception, whereas tratarErroKMS takes that key from its table.
void interno::tabelaChavesLegado(const std::string& chave,
                                 const std::string& descricao,
                                 const Poco::JSON::Object::Ptr& excecao)
{
    for (const LinhaLegado& linha : tabelaLegado) {
        if (chave != linha.chave)
            continue;
        // A row with its own text hides the service's description; the rows with nullptr, such as
        // "kms.erro.inesperado", let it through.
        const std::string mensagem = linha.mensagem != nullptr ? linha.mensagem : descricao;
        // Without the exception object there is no date or count to report. A wrong PIN then falls
        // to the row's lancador and arrives as ExcecaoAutenticacao, so a caller interested in PIN
        // errors must expect both types.
        if (linha.tentativas != Tentativas::nao && excecao) {
            const std::string data = excecao->get("dataUltimaAlteracao").convert<std::string>();
            // convert accepts a number as well as a text holding one, while the newer envelope's
            // attempts must be text.
            const int tentativas = excecao->get("tentativasRestantes").convert<int>();
            lancaTentativas(linha.tentativas, data, tentativas, mensagem, chave);
        }
        linha.lancador(mensagem, chave);
    }
    // Poco's shared pointer refuses a null "excecao" with its null-pointer error.
    const std::string classe = excecao->get("@class").convert<std::string>();
    // An unknown key is kept in the exception instead of being replaced by "kms.erro.inesperado".
    // The class name leads the message: class "A" with description "b" gives "A: b".
    throw ExcecaoSistema(classe + ": " + descricao, chave);
}

} // namespace Qor::KMS::API
