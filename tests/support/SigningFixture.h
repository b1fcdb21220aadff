#pragma once

#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>

#include "GuiStandIn.h"
#include "KmsSim.h"
#include "KmsSimStore.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace Qor::Test {

// The signing operations' tests: one kms-sim per suite with the account "alice" (refresh token
// "refresh-alice", fixed access token "tok-alice-fixo") holding a PIN compartment "c-pin"
// (PIN "1234", keys "k-pin" and "k-outra") and an OTP compartment "c-otp" (OTP "123456",
// key "k-otp"), stored as a login of the manager would store it. After each test no
// pre-authorisation is left in the process's cache or the store, no fault is queued and the
// clock runs again.
class SigningSuite : public ::testing::Test {
protected:
    static constexpr const char* PIN = "1234";
    static constexpr const char* OTP = "123456";

    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void TearDown() override;

    static inline KmsSim* sim = nullptr;
    static inline KmsSimStore* store = nullptr;
};

// A context with the SHA-256 of the text, DigestInfo prefix included, as C_Sign hands it over.
KMS::API::ContextoDeAssinatura contextoSha256(const std::string& chave, const std::string& texto);
std::vector<unsigned char> sha256DigestInfo(const std::string& texto);
// Whether openssl accepts the signature of the text's SHA-256 under the certificate file.
bool verificaAssinatura(const std::string& certificado, const std::string& texto,
                        const std::vector<unsigned char>& assinatura);
// The command words of the dialogs the stand-in was asked for, in order.
std::vector<std::string> dialogos(const GuiStandIn& gui);
// Requests "POST .../chaves/<key>/assinaturas" the service has logged so far.
std::size_t pedidosDeAssinatura(const KmsSim& sim, const std::string& chave);
// Phone notifications ("POST .../notificar/enviar-mensagem") the service has logged so far,
// refused or not: it answers both with 200.
std::size_t pedidosDeNotificacao(const KmsSim& sim);
// The logger where a phone notification sent in the background writes how it ended.
inline constexpr const char* kLogDaNotificacao = "Qor::KMS::OperacoesWebService::notificaCelularEmSegundoPlano";
// The lines of that logger that say how a notification ended ("[KMS] celular notificado" or
// "[KMS] celular não notificado"), in order.
std::vector<std::string> finsDeNotificacao(LogCapture& log);
// Lines of the service's log holding `marca` (a method and path, say) so far.
std::size_t pedidosNoLog(const KmsSim& sim, const std::string& marca);
// Requests to the portal's token endpoint (logins and renewals) the service has logged so far.
std::size_t pedidosDeToken(const KmsSim& sim);
// The portal's refusals of those requests (a refresh token spent, revoked or unknown).
std::size_t recusasDeToken(const KmsSim& sim);
// A new refresh token of alice from a password login, as the manager's login dialog stores it.
std::string novoLogin(const KmsSim& sim);
// The "signPIN" answer with that PIN, the description "Contrato assinado" and the time.
GuiStandIn::Answer respostaPin(const std::string& pin, unsigned tempoPre = 0);
// "ok", or the class name of the exception the call threw ("std: " + what() for others).
std::string desfecho(const std::function<void()>& chamada);

// A login service slower than its callers wait, for the object's life: the callers of a renewal
// of the login (and the portal client) stop waiting after `espera`, and the portal answers the
// next renewal after `atrasoMs`. At its end that renewal has stored its answer and the store's
// own waits are back.
class RenovacaoLenta {
public:
    RenovacaoLenta(const KmsSim& sim, std::chrono::seconds espera, int atrasoMs);
    ~RenovacaoLenta();
    RenovacaoLenta(const RenovacaoLenta&) = delete;
    RenovacaoLenta& operator=(const RenovacaoLenta&) = delete;

private:
    unsigned prazo_;
    std::chrono::milliseconds espera_;
};

// The service client's deadline, in seconds, for the object's life (a short one for a test of
// time-outs; a long one while the simulator holds a request that a starved machine reads a
// window about); the store's own again at its end, a failed assertion's included. The process's
// cached service client is made anew with it, and programs started meanwhile read it.
class PrazoDoServico {
public:
    explicit PrazoDoServico(unsigned segundos);
    ~PrazoDoServico();
    PrazoDoServico(const PrazoDoServico&) = delete;
    PrazoDoServico& operator=(const PrazoDoServico&) = delete;

private:
    unsigned antes_;
};

} // namespace Qor::Test
