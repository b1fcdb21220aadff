/*
 * Checks how a credential becomes request headers, or JSON in the case of an OTP, by calling the
 * internal functions directly with no service running. The compartment's kind selects the header
 * scheme: PSC uses one qor_kms_ header for each part, while the other kinds tested use a pair
 * holding kind and value. The header tests build a compartment, pass it with a credential and
 * compare the complete header map, so an extra entry fails as well as a missing one. Invalid
 * credentials must throw and leave the map as it was.
 */
#include <Qor/KMS/API/Credenciais/CredencialPSC.h>
#include <Qor/KMS/API/Credenciais/OTP.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/restImplV1.h>

#include "restImplV1Interno.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace API = Qor::KMS::API;
namespace Interno = Qor::KMS::API::interno;
namespace Cred = Qor::KMS::API::Credenciais;
using Rest = API::KMSService::impl::restImplV1;
using Cabecalhos = Rest::Cabecalhos;
using Tipo = Cred::Credencial::Tipo;

namespace {

// Only the kind varies between tests; the remaining fields are fixed.
API::Compartimento compartimento(Tipo tipo)
{
    return API::Compartimento("uuid-c", "comp", "hsm", "", "", "", "", tipo, {});
}

const API::AutenticacaoQOrCloud autenticacao("token", "refresh", 3600);

// Starts from an empty map, so the result holds exactly what the call added. Exceptions pass
// through to the test.
Cabecalhos cabecalhos(Tipo tipoCompartimento, const Cred::Credencial& credencial)
{
    Cabecalhos headers;
    const Cred::Semantica semantica(Cred::Semantica::ASSINAR);
    Interno::addKMSCredentialInHeader(compartimento(tipoCompartimento), headers, credencial,
                                   &semantica, autenticacao);
    return headers;
}

} // namespace

// PIN and PUK values travel in Base64, so "1234" becomes "MTIzNA==", while OTP and token values go
// unchanged. An undefined compartment kind uses the same pair of headers as a PIN compartment.
TEST(RestImplV1CredenciaisTest, EachKindTravelsInItsSchemeAndItsForm)
{
    const Cred::PIN pin("1234");
    const Cred::Credencial puk("98765", Cred::Credencial::PUK);
    const Cred::OTP otp("555666");
    const Cred::TokenAssinatura token("tok.en", "uuid-t", "app");
    struct Caso {
        const char* nome;
        const Cred::Credencial& credencial;
        Tipo compartimento;
        Cabecalhos esperados;
    };
    const Caso casos[] = {
        {"PIN", pin, Tipo::PIN, {{"kms_credencial_tipo", "PIN"}, {"kms_credencial", "MTIzNA=="}}},
        {"PUK", puk, Tipo::PIN, {{"kms_credencial_tipo", "PUK"}, {"kms_credencial", "OTg3NjU="}}},
        {"OTP", otp, Tipo::OTP, {{"kms_credencial_tipo", "OTP"}, {"kms_credencial", "555666"}}},
        {"TOKEN em PIN", token, Tipo::PIN,
         {{"kms_credencial_tipo", "TOKEN"}, {"kms_credencial", "tok.en"}}},
        {"TOKEN em OTP", token, Tipo::OTP,
         {{"kms_credencial_tipo", "TOKEN"}, {"kms_credencial", "tok.en"}}},
        {"PIN em indefinido", pin, Tipo::INDEFINIDO,
         {{"kms_credencial_tipo", "PIN"}, {"kms_credencial", "MTIzNA=="}}},
        {"PIN em PSC", pin, Tipo::PSC, {{"qor_kms_pin", "MTIzNA=="}}},
        {"PUK em PSC", puk, Tipo::PSC, {{"qor_kms_puk", "OTg3NjU="}}},
        {"OTP em PSC", otp, Tipo::PSC, {{"qor_kms_otp", "555666"}}},
        {"TOKEN em PSC", token, Tipo::PSC, {{"qor_kms_token", "tok.en"}}},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        EXPECT_EQ(cabecalhos(caso.compartimento, caso.credencial), caso.esperados);
    }
}

// A composite of PIN and OTP can only be sent to a PSC compartment, where it gives two headers.
// Any attempt in the plain scheme must fail.
TEST(RestImplV1CredenciaisTest, PscCompositeWritesBothPartsInThePscSchemeOnly)
{
    Poco::AutoPtr<Qor::Test::LogCapture> log(
        new Qor::Test::LogCapture("Qor::KMS::API::KMSService::impl::restImplV1::adicionaCredencialNoHeaderPSC"));
    const Cred::CredencialPSC psc(Cred::PIN("1234"), Cred::OTP("777888"));
    EXPECT_EQ(cabecalhos(Tipo::PSC, psc),
              (Cabecalhos{{"qor_kms_pin", "MTIzNA=="}, {"qor_kms_otp", "777888"}}));
    log->detach();
    const auto linhas = log->lines();
    EXPECT_NE(std::find(linhas.begin(), linhas.end(), "headerName.empty()"), linhas.end());

    // The composite has no plain form; nothing is left half-written.
    Cabecalhos headers{{"existente", "x"}};
    // The map already holds an entry, which shows that a failed call neither adds to the map nor
    // clears it.
    EXPECT_THROW(Interno::addKMSCredentialInHeader(compartimento(Tipo::OTP), headers, psc, nullptr,
                                                autenticacao),
                 API::ExcecaoCliente);
    EXPECT_EQ(headers, (Cabecalhos{{"existente", "x"}}));

    // A PSC-kind credential that is not a composite has no parts to validate; the PSC scheme
    // itself refuses it too.
    const Cred::Credencial falsa("x", Tipo::PSC);
    // The value "x" is not empty, yet the credential is reported as empty, because validation
    // looks for the two parts of a composite.
    EXPECT_THROW(cabecalhos(Tipo::PSC, falsa), API::ExcecaoAutenticacaoCredencialVazia);
    try {
        // Calls the PSC function directly to get past the validation in addKMSCredentialInHeader,
        // which would stop this credential first.
        Interno::adicionaCredencialNoHeaderPSC(compartimento(Tipo::PSC), headers, falsa, nullptr,
                                            autenticacao);
        FAIL();
    } catch (const API::ExcecaoSistema& e) {
        EXPECT_EQ(e.key(), "kms.erro.inesperado");
    }
}

// For a composite one empty part is enough to reject the whole. Unsupported kinds include 42,
// which is cast in from outside the enumeration.
TEST(RestImplV1CredenciaisTest, EmptyOrUnsupportedCredentialsFailBeforeAnyHeader)
{
    struct Caso {
        const char* nome;
        std::shared_ptr<Cred::Credencial> credencial;
        Tipo compartimento;
        bool vazia; // else an unsupported kind
    };
    const Caso casos[] = {
        {"PIN vazio", std::make_shared<Cred::PIN>(""), Tipo::PIN, true},
        {"OTP vazio", std::make_shared<Cred::OTP>(""), Tipo::OTP, true},
        {"OTP vazio em PSC", std::make_shared<Cred::OTP>(""), Tipo::PSC, true},
        {"PSC com OTP vazio",
         std::make_shared<Cred::CredencialPSC>(Cred::PIN("1"), Cred::OTP("")), Tipo::PSC, true},
        {"PSC com PIN vazio",
         std::make_shared<Cred::CredencialPSC>(Cred::PIN(""), Cred::OTP("1")), Tipo::PSC, true},
        {"voucher", std::make_shared<Cred::Credencial>("v", Tipo::VOUCHER), Tipo::PIN, false},
        {"voucher em PSC", std::make_shared<Cred::Credencial>("v", Tipo::VOUCHER), Tipo::PSC, false},
        {"tipo fora da tabela", std::make_shared<Cred::Credencial>("v", static_cast<Tipo>(42)),
         Tipo::OTP, false},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        Cabecalhos headers;
        try {
            Interno::addKMSCredentialInHeader(compartimento(caso.compartimento), headers,
                                           *caso.credencial, nullptr, autenticacao);
            ADD_FAILURE() << "nothing thrown";
        } catch (const API::ExcecaoAutenticacaoCredencialVazia& e) {
            EXPECT_TRUE(caso.vazia);
            EXPECT_EQ(e.message(), "Credencial vazia.");
            EXPECT_EQ(e.key(), "kms.erro.autenticacao.credencialVazia");
        } catch (const API::ExcecaoCliente& e) {
            EXPECT_FALSE(caso.vazia);
            // Requires the exact class, since the handler would also accept anything derived from
            // it.
            EXPECT_EQ(typeid(e), typeid(API::ExcecaoCliente));
            EXPECT_EQ(e.message(), "");
        }
        // Checked after every failure: no header may be written before the credential has been
        // accepted.
        EXPECT_TRUE(headers.empty());
    }
}

// Only an OTP gets a JSON form, with its kind, value and class name.
TEST(RestImplV1CredenciaisTest, OtpCredentialJson)
{
    const auto c = compartimento(Tipo::OTP);
    const auto otp = Interno::geraCredencialJSON(c, Cred::OTP("123456"), autenticacao);
    EXPECT_EQ(otp->getValue<std::string>("tipo"), "OTP");
    EXPECT_EQ(otp->getValue<std::string>("valor"), "123456");
    EXPECT_EQ(otp->getValue<std::string>("@class"), Interno::classeCredencialOtp);
    EXPECT_EQ(otp->size(), 3u);

    // A PIN gives an empty object and no exception, whereas an empty OTP throws.
    EXPECT_EQ(Interno::geraCredencialJSON(c, Cred::PIN("1234"), autenticacao)->size(), 0u);
    EXPECT_THROW(Interno::geraCredencialJSON(c, Cred::OTP(""), autenticacao),
                 API::ExcecaoAutenticacaoCredencialVazia);
}
