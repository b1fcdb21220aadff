/*
 * Turns a credential into what a request carries: HTTP headers for most calls, or a JSON object
 * for the device audit. addKMSCredentialInHeader is the entry point for headers; it refuses empty
 * credentials and then lets the compartment's kind choose between the plain and the PSC scheme.
 * Both schemes look up the credential's kind in one constant table, which gives the header names
 * and the encoding. Failures are logged and thrown as exceptions.
 */
#include <Qor/KMS/API/restImplV1.h>

#include "restImplV1Interno.h"

#include <Qor/Base64.h>
#include <Qor/KMS/API/Credenciais/CredencialPSC.h>
#include <Qor/KMS/API/Excecoes.h>

#include <Poco/Logger.h>

namespace Qor::KMS::API {

using namespace interno;


using Credenciais::Credencial;

namespace {

// How each kind travels in the plain scheme ("kms_credencial_tipo" and "kms_credencial") and
// in the PSC scheme (one header named after the kind). PINs and PUKs go in Base64.
struct LinhaCredencial {
    // The lookup key; each kind appears in one row, as linhaDe returns the first match.
    Credencial::Tipo tipo;
    const char* nomeTipo;
    const char* cabecalhoPSC;
    // When true the value is encoded: a PIN 1234 is sent as MTIzNA==. When false it goes out
    // unchanged.
    bool base64;
};

// PSC has no row because it is a pair of credentials, not a value of its own. A new kind needs a
// row here before either scheme can send it.
const LinhaCredencial tabelaCredenciais[] = {
    {Credencial::PIN, "PIN", "qor_kms_pin", true},
    {Credencial::PUK, "PUK", "qor_kms_puk", true},
    {Credencial::OTP, "OTP", "qor_kms_otp", false},
    {Credencial::TOKEN_ASSINATURA, "TOKEN", "qor_kms_token", false},
};

// Returns null for a kind without a row; both callers turn that into tipoInvalido before using the
// pointer.
const LinhaCredencial* linhaDe(Credencial::Tipo tipo)
{
    for (const LinhaCredencial& linha : tabelaCredenciais)
        if (linha.tipo == tipo)
            return &linha;
    return nullptr;
}

std::string valorDe(const LinhaCredencial& linha, const Credencial& credencial)
{
    return linha.base64 ? Qor::base64Encoder(credencial.getValor()) : credencial.getValor();
}

[[noreturn]] void credencialVazia(const char* funcao, const char* texto)
{
    logger(funcao).error(texto);
    throw ExcecaoAutenticacaoCredencialVazia("Credencial vazia.",
                                             "kms.erro.autenticacao.credencialVazia");
}

[[noreturn]] void tipoInvalido(const char* funcao, Credencial::Tipo tipo)
{
    logger(funcao).error("Throw: ExcecaoCliente() Tipo de credencial inválida: "
                         + Credencial::tipoToString(tipo));
    throw API::ExcecaoCliente();
}

} // namespace

const char* const interno::classeCredencialOtp =
    "br.sim.kms.credencial.CredencialOTP";

void interno::addKMSCredentialInHeader(
    const Compartimento& compartimento, Cabecalhos& headers, const Credencial& credencial,
    const Credenciais::Semantica* semantica, const AutenticacaoQOrCloud& autenticacao)
{
    // The credential's own kind decides what counts as filled in. A PSC credential needs both a
    // PIN and an OTP, neither empty; the others need a value. This runs before any header is
    // written, so a refusal leaves headers untouched.
    bool valida;
    if (credencial.getTipo() == Credencial::PSC) {
        const auto* psc = dynamic_cast<const Credenciais::CredencialPSC*>(&credencial);
        valida = psc != nullptr && psc->getPin() && psc->getOtp()
                 && !psc->getPin()->getValor().empty() && !psc->getOtp()->getValor().empty();
    } else {
        valida = !credencial.getValor().empty();
    }
    if (!valida)
        credencialVazia("addKMSCredentialInHeader", "Credencial não pode ser vazio.");

    // From here the compartment's kind decides, not the credential's. A PSC credential used with a
    // compartment of another kind therefore reaches the plain scheme, finds no row and raises
    // tipoInvalido.
    if (compartimento.getTipo() == Credencial::PSC)
        adicionaCredencialNoHeaderPSC(compartimento, headers, credencial, semantica, autenticacao);
    else
        adicionaCredencialNoHeader(compartimento, headers, credencial, semantica, autenticacao);
}

void interno::adicionaCredencialNoHeader(const Compartimento&,
                                         Cabecalhos& headers,
                                         const Credencial& credencial,
                                         const Credenciais::Semantica*,
                                         const AutenticacaoQOrCloud&)
{
    const LinhaCredencial* linha = linhaDe(credencial.getTipo());
    if (linha == nullptr)
        tipoInvalido("adicionaCredencialNoHeader", credencial.getTipo());
    // The plain scheme uses the same two headers for every kind, so it can carry one credential
    // per request; a second call would replace the first.
    headers["kms_credencial_tipo"] = linha->nomeTipo;
    headers["kms_credencial"] = valorDe(*linha, credencial);
}

void interno::adicionaCredencialNoHeaderPSC(
    const Compartimento& compartimento, Cabecalhos& headers, const Credencial& credencial,
    const Credenciais::Semantica* semantica, const AutenticacaoQOrCloud& autenticacao)
{
    const char* const funcao = "adicionaCredencialNoHeaderPSC";
    // A PSC credential is split and each part goes through this same function, where the table
    // gives it its own header. With a PIN and an OTP inside, the result is qor_kms_pin and
    // qor_kms_otp side by side.
    if (credencial.getTipo() == Credencial::PSC) {
        const auto* psc = dynamic_cast<const Credenciais::CredencialPSC*>(&credencial);
        // Reached when an object reports the PSC kind but is not a CredencialPSC; its parts cannot
        // be read, so the call ends with a system error.
        if (psc == nullptr) {
            logger(funcao).error("Throw: ExcecaoSistema() cast to CredencialPSC error.");
            throw ExcecaoSistema("Ocorreu um erro inesperado. Por favor, contacte o administrador "
                                 "do sistema ou tente novamente mais tarde.",
                                 "kms.erro.inesperado");
        }
        if (psc->getPin())
            adicionaCredencialNoHeaderPSC(compartimento, headers, *psc->getPin(), semantica,
                                          autenticacao);
        if (psc->getOtp())
            adicionaCredencialNoHeaderPSC(compartimento, headers, *psc->getOtp(), semantica,
                                          autenticacao);
        logger(funcao).error("headerName.empty()");
        return;
    }
    const LinhaCredencial* linha = linhaDe(credencial.getTipo());
    if (linha == nullptr)
        tipoInvalido(funcao, credencial.getTipo());
    headers[linha->cabecalhoPSC] = valorDe(*linha, credencial);
}

Poco::JSON::Object::Ptr interno::geraCredencialJSON(
    const Compartimento&, const Credencial& credencial, const AutenticacaoQOrCloud&)
{
    // Checked before the object is created, so auditarDispositivo stops here, without sending
    // anything, when the OTP is empty.
    if (credencial.getValor().empty())
        credencialVazia("geraCredencialJSON", "Credencial Vazia");
    Poco::JSON::Object::Ptr objeto = new Poco::JSON::Object();
    if (credencial.getTipo() == Credencial::OTP) {
        objeto->set("@class", classeCredencialOtp);
        objeto->set("tipo", "OTP");
        objeto->set("valor", credencial.getValor());
    }
    return objeto;
}

} // namespace Qor::KMS::API
