#pragma once

#include <Qor/Platform/ProcessRecord.h>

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
