#pragma once

#include <Qor/Exception.h>
#include <Qor/KMS/API/AutenticacaoQOrCloud.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/App/QorStatusDlg.h>
#include <Qor/KMS/RevogadorTodosTokens.h>

#include <Poco/Logger.h>
#include <Poco/Task.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Qor::KMS::App {

// Starts the task on the shared task manager, which frees it, and waits until this task alone
// has ended (other tasks of the manager may go on): what the task reaches of the caller stays
// alive until then. The task's progress dialog, if any, shows meanwhile; a task that ended
// without concluding it concludes it as failed. On the GTK thread the wait keeps dispatching
// its main context, so a task waiting for a window goes on.
void executaEEspera(Poco::Task* tarefa, const StatusDlgPtr& dlg = nullptr);

// One call to the service as a step of an operation with no task of its own, so that no
// window's thread waits on the network; what ended it goes to the holder, and it ends the status
// dialog as every task does.
class ChamadaAoServico : public Poco::Task {
public:
    ChamadaAoServico(std::string etapa, std::function<void()> chamada, StatusDlgPtr dlg,
                     std::unique_ptr<Qor::Exception>* erro);
    ~ChamadaAoServico() override;
    void runTask() override;

private:
    std::string etapa_;
    std::function<void()> chamada_;
    StatusDlgPtr dlg_;
    std::unique_ptr<Qor::Exception>* erro_;
};

// Uploads one key with the credential given; the exception that ended it goes to the holder.
// The compartment, identifier and password belong to the operation, which outlives the task.
class ImportadorChave : public Poco::Task {
public:
    ImportadorChave(const API::Compartimento& compartimento, std::shared_ptr<API::Credenciais::Credencial> credencial,
                    const std::string& identificador, std::vector<unsigned char> p12, const std::string& senha,
                    StatusDlgPtr dlg, std::unique_ptr<Qor::Exception>* erro);
    ~ImportadorChave() override;
    void runTask() override;

private:
    const API::Compartimento& compartimento_;
    std::shared_ptr<API::Credenciais::Credencial> credencial_;
    const std::string& identificador_;
    std::vector<unsigned char> p12_;
    const std::string& senha_;
    StatusDlgPtr dlg_;
    std::unique_ptr<Qor::Exception>* erro_;
};

// Asks the service for a pre-authorisation and leaves the token it gives in the credential
// slot; the exception that ended it goes to the holder. Both end the status dialog.
class PreAutorizadorCompartimento : public Poco::Task {
public:
    PreAutorizadorCompartimento(const API::Compartimento& compartimento,
                                std::shared_ptr<API::Credenciais::Credencial>* credencial,
                                const API::TermoDePreAutorizacao& termo, StatusDlgPtr dlg,
                                std::unique_ptr<Qor::Exception>* erro);
    ~PreAutorizadorCompartimento() override;
    void runTask() override;

protected:
    PreAutorizadorCompartimento(const std::string& nome, const API::Compartimento& compartimento,
                                std::shared_ptr<API::Credenciais::Credencial>* credencial,
                                const API::TermoDePreAutorizacao& termo, StatusDlgPtr dlg,
                                std::unique_ptr<Qor::Exception>* erro);
    // The request of this kind of pre-authorisation; its name and subject for the log lines.
    virtual std::shared_ptr<API::Credenciais::TokenAssinatura> solicita(const API::AutenticacaoQOrCloud& portal);
    virtual std::string endpoint() const;
    virtual std::string alvo() const;
    virtual std::string prefixoErro() const;

    API::Compartimento compartimento_;
    std::shared_ptr<API::Credenciais::Credencial>* credencial_;
    API::TermoDePreAutorizacao termo_;
    StatusDlgPtr dlg_;
    std::unique_ptr<Qor::Exception>* erro_;
};

// The pre-authorisation of one key, for any application on this computer.
class PreAutorizadorDeAssinatura : public PreAutorizadorCompartimento {
public:
    PreAutorizadorDeAssinatura(const API::Compartimento& compartimento,
                               std::shared_ptr<API::Credenciais::Credencial>* credencial,
                               const API::TermoDePreAutorizacao& termo, StatusDlgPtr dlg,
                               std::unique_ptr<Qor::Exception>* erro);
    ~PreAutorizadorDeAssinatura() override;

protected:
    std::shared_ptr<API::Credenciais::TokenAssinatura> solicita(const API::AutenticacaoQOrCloud& portal) override;
    std::string endpoint() const override;
    std::string alvo() const override;
    std::string prefixoErro() const override;
};

// Revokes every pre-authorisation of a compartment, as the signing operations' task does,
// under the manager's status dialog.
class RevogadorTodosTokens : public KMS::RevogadorTodosTokens {
public:
    RevogadorTodosTokens(const API::Compartimento& compartimento,
                         std::shared_ptr<API::Credenciais::Credencial> credencial, StatusDlgPtr dlg,
                         std::unique_ptr<Qor::Exception>* erro);
    ~RevogadorTodosTokens() override;
    void runTask() override;

private:
    StatusDlgPtr dlg_;
    std::unique_ptr<Qor::Exception>* erro_;
};

// Withdraws the pre-authorisations of one key for one application (an empty one: for any
// application, where the compartment's grant stands in for the key's when one is stored): every
// stored grant of it is revoked on the service first, then only the rows of those the service
// confirmed go. Nothing stored is only logged. A refused portal token asks the account's login
// again and starts over; the exception that ended it goes to the holder.
class RevogadorToken : public Poco::Task {
public:
    RevogadorToken(std::string uuidChave, std::string aplicacao, StatusDlgPtr dlg, std::unique_ptr<Qor::Exception>* erro);
    ~RevogadorToken() override;
    void runTask() override;

private:
    void revoga(Poco::Logger& log, const API::Compartimento& compartimento);

    std::string uuidChave_, aplicacao_;
    StatusDlgPtr dlg_;
    std::unique_ptr<Qor::Exception>* erro_;
};

// Withdraws the compartment's grants the same way, then asks the service once more for the
// last one: its "no such grant" ends the task in the holder, as the caller expects; any other
// answer is only logged, the grants counting as revoked.
class RevogadorTokenCompartimento : public Poco::Task {
public:
    RevogadorTokenCompartimento(std::string uuidCompartimento, StatusDlgPtr dlg, std::unique_ptr<Qor::Exception>* erro);
    ~RevogadorTokenCompartimento() override;
    void runTask() override;

private:
    std::string uuidCompartimento_;
    StatusDlgPtr dlg_;
    std::unique_ptr<Qor::Exception>* erro_;
};

} // namespace Qor::KMS::App

// Before a compartment leaves this computer: its pre-authorisations are revoked (failures are
// only logged, so an unreachable service does not keep the compartment here) and its
// certificates leave the certificate store.
class RemovedorChavesDoCompartimento : public Poco::Task {
public:
    RemovedorChavesDoCompartimento(const Qor::KMS::API::Compartimento& compartimento,
                                   Qor::KMS::App::StatusDlgPtr dlg);
    ~RemovedorChavesDoCompartimento() override;
    void runTask() override;

private:
    const Qor::KMS::API::Compartimento& compartimento_;
    Qor::KMS::App::StatusDlgPtr dlg_;
};
