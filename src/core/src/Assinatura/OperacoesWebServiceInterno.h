#pragma once

// Helpers shared by the sources of the signing operations; not installed, not exported.

#include <Qor/Exception.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>

#include <Qor/Platform/NamedLock.h>

#include <Poco/Logger.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Qor::KMS::interno {

// The logger of one operation: "Qor::KMS::OperacoesWebService::" + its name.
Poco::Logger& logger(const char* operacao);

// The text for users with the edition's names filled in.
std::string i18n(const char* texto);

// An expiry (seconds since 1970) as "%Y-%m-%dT%H:%M:%S" in UTC.
std::string formataValidade(std::int64_t segundos);

std::string nomeDoTipo(API::Credenciais::Credencial::Tipo tipo);

// Called in a task's catch block: a copy of the current exception for the task's starter, so
// that no failure of a task looks like success; one from outside the system's tree becomes
// Qor::ExcecaoSistema with its text. texto receives what() for the log line.
std::unique_ptr<Qor::Exception> excecaoAtual(std::string& texto);

// The deadline of the calling thread's call, from the call's start, for the whole scope of the
// object: every wait of the call for the service or for a lock (the signature's turn, the
// account's renewal) ends by it. Where the user answered a window the deadline starts anew: the
// user's time is not the service's. Without one, each wait starts a deadline of its own.
class PrazoDaChamada {
public:
    PrazoDaChamada();
    ~PrazoDaChamada();
    PrazoDaChamada(const PrazoDaChamada&) = delete;
    PrazoDaChamada& operator=(const PrazoDaChamada&) = delete;

    // The call's deadline; without a call, one that starts now.
    static std::chrono::steady_clock::time_point atual();
    // The user answered: the call's deadline starts again now.
    static void recomeca();

private:
    bool tinha_;
    std::chrono::steady_clock::time_point anterior_;
};

// Takes the lock once it is free, polling on this thread: a deadline that passes first ends the
// wait with Portal::ExcecaoPortalDemorado (what holds the lock waits on the service), the end of
// the process or module (interrupted renewals) with ExcecaoOperacaoCancelada.
std::unique_lock<Platform::NamedLock> travaAte(Platform::NamedLock& trava,
                                               std::chrono::steady_clock::time_point prazo);

} // namespace Qor::KMS::interno
