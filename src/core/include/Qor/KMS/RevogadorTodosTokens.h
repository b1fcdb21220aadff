#pragma once

#include <Qor/Exception.h>
#include <Qor/Export.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>

#include <Poco/Task.h>

#include <memory>

namespace Qor::KMS {

// Revokes every pre-authorisation of a compartment on the service, then deletes the stored
// tokens of its keys and of the compartment. Its error goes to the caller's holder, which must
// outlive the task.
class KEYHUB_API RevogadorTodosTokens : public Poco::Task {
public:
    RevogadorTodosTokens(const API::Compartimento& compartimento,
                         std::shared_ptr<API::Credenciais::Credencial> credencial,
                         std::unique_ptr<Qor::Exception>& erro);
    ~RevogadorTodosTokens() override;

    void runTask() override;

private:
    API::Compartimento compartimento;
    std::shared_ptr<API::Credenciais::Credencial> credencial;
    std::unique_ptr<Qor::Exception>& erro;
};

} // namespace Qor::KMS
