#pragma once

#include <Qor/Exception.h>
#include <Qor/Export.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>

#include <Poco/Task.h>

#include <list>
#include <memory>
#include <vector>

namespace Qor::KMS {

// The remote signature of one attempt, run on the shared task manager: first a
// pre-authorisation token when asked, then the signature with the token or the credential.
// Its result and its error go to the caller's list and holder, which must outlive the task.
class KEYHUB_API Assinador : public Poco::Task {
public:
    Assinador(const API::Compartimento& compartimento,
              std::shared_ptr<API::Credenciais::Credencial> credencial,
              const API::TermoDePreAutorizacao& termo, const API::ContextoDeAssinatura& contexto,
              bool tokenPrimeiro, std::list<std::vector<unsigned char>>& assinaturas,
              std::unique_ptr<Qor::Exception>& erro);
    ~Assinador() override;

    void runTask() override;

    // The same signature run on the calling thread over the caller's objects, which it only
    // reads: nothing is copied.
    static void assina(const API::Compartimento& compartimento,
                       std::shared_ptr<API::Credenciais::Credencial> credencial,
                       const API::TermoDePreAutorizacao& termo, const API::ContextoDeAssinatura& contexto,
                       bool tokenPrimeiro, std::list<std::vector<unsigned char>>& assinaturas,
                       std::unique_ptr<Qor::Exception>& erro);

private:
    API::Compartimento compartimento;
    std::shared_ptr<API::Credenciais::Credencial> credencial;
    API::TermoDePreAutorizacao termo;
    API::ContextoDeAssinatura contexto;
    bool tokenPrimeiro;
    std::list<std::vector<unsigned char>>& assinaturas;
    std::unique_ptr<Qor::Exception>& erro;
};

} // namespace Qor::KMS
