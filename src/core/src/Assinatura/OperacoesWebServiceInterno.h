#pragma once

#include <Qor/Platform/ForkHandlers.h>

// Helpers shared by the sources of the signing operations; not installed, not exported.

#include <Qor/Exception.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/Platform/Locations.h>

#include <Poco/Logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Qor::KMS::interno {

// Process-wide state made at its first use and never destroyed (a host's thread may use it
// while the process ends), which a child made by fork starts anew (esquece, from a fork
// handler): a thread of the parent, which the child lacks, may have held its mutex or waited on
// its work at the fork. Trivially destructible itself.
template <typename T>
class DoProcesso {
public:
    constexpr DoProcesso() = default;
    T& get()
    {
        T* atual = p_.load();
        while (atual == nullptr) {
            auto* novo = new T;
            if (p_.compare_exchange_strong(atual, novo))
                return *novo;
            delete novo;
        }
        return *atual;
    }
    // What the parent left, read in the child before it is forgotten; nullptr when none.
    T* herdado() const { return p_.load(); }
    void esquece(T* novo = nullptr) { Platform::ForkHandlers::setAsideInChild(p_.exchange(novo)); }

private:
    std::atomic<T*> p_{nullptr};
};

// The logger of one operation: "Qor::KMS::OperacoesWebService::" + its name.
Poco::Logger& logger(const char* operacao);

// The text for users with the edition's names filled in.
std::string i18n(const char* texto);

// An expiry (seconds since 1970) as "%Y-%m-%dT%H:%M:%S" in UTC.
std::string formataValidade(std::int64_t segundos);

std::string nomeDoTipo(API::Credenciais::Credencial::Tipo tipo);

// An account's name as a log line carries it: one holding a line break or another control
// character can neither forge a line nor drive the terminal that shows the log.
inline std::string contaNoLog(const std::string& usuario)
{
    return Platform::Locations::printable(usuario);
}

// Called in a task's catch block: a copy of the current exception for the task's starter, so
// that no failure of a task looks like success; one from outside the system's tree becomes
// Qor::ExcecaoSistema with its text. texto receives what() for the log line.
std::unique_ptr<Qor::Exception> excecaoAtual(std::string& texto);

} // namespace Qor::KMS::interno
