#pragma once

#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/App/QorStatusDlg.h>
#include <Qor/KMS/AtualizacaoCertificados.h>

#include <exception>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace Poco {
class Task;
}

namespace Qor::KMS::App {

// What a refresh of the local copy of the accounts brought.
struct ResultadoAtualizacao {
    // The run wrote to the store or found a change.
    bool houveAlteracao = false;
    AtualizacaoCertificados::DecisaoMensagem decisao;
    // Account id → empty when it was brought up to date, else "erro", "login_cancelado" or
    // "login_nao_concluido".
    std::map<std::string, std::string> estadoContas;
};

// Brings the store up to date with the service for the listed accounts (all when empty), and
// logs the change report of each; motivo is an AtualizacaoCertificados::Motivo. Errors of the
// refresh are in the result and the log, never thrown. Any thread but the GTK thread when a
// dialog is given; the task, when given, is asked about cancellation.
ResultadoAtualizacao atualizaCacheChaves(const StatusDlgPtr& dlg, Poco::Task* tarefa, unsigned motivo,
                                         const std::list<std::string>& contas);

// What the login's refresh and the main window's refresh do differently with the keys of a
// compartment.
struct OpcoesReconciliacao {
    // A stored key whose certificate the service replaced takes the new one; an enabled key's
    // certificate is exchanged in the certificate store too.
    bool trocaCertificados = false;
    // A key gone from the service leaves the certificate store as well as the store.
    bool retiraDoRepositorio = false;
};
// The login's: identifiers, usage restrictions, gone and new keys, in the store.
inline constexpr OpcoesReconciliacao kReconciliacaoLogin{false, false};
// The main window's: certificates too, with the certificate store kept in step.
inline constexpr OpcoesReconciliacao kReconciliacaoCompleta{true, true};

// Aligns the stored keys of one compartment with the service's, matched by uuid: identifiers,
// usage restrictions, (as the options say) certificates, then gone keys, then new ones. True
// when anything was written. The first failed certificate exchange goes to the holder; the
// other keys are still aligned.
bool reconciliaChaves(const std::shared_ptr<API::Compartimento>& compartimento,
                      const std::list<std::shared_ptr<API::Chave>>& chavesServico, const OpcoesReconciliacao& opcoes,
                      std::exception_ptr& falha);

} // namespace Qor::KMS::App
