#pragma once

#include <memory>
#include <string>

namespace Qor::KMS::App {

// The progress an operation reports while it runs: a window shows it, the command line has
// none. Every report may come from a task thread.
class QorStatusDlg {
public:
    virtual ~QorStatusDlg() = default;
    virtual void iniciaEtapa(const std::string& texto) = 0;
    virtual void alteraTextoEtapa(const std::string& texto) = 0;
    virtual void concluiEtapa(bool sucesso, const std::string& texto = std::string()) = 0;
    virtual void concluiOperacao(bool sucesso) = 0;
    virtual void finalizaDlg() = 0;
    // The caller's side while the operation's task runs: shows the progress and returns once it
    // was closed. Nothing shows without a window.
    virtual void exibeEnquantoExecuta() {}
    // The operation's task has ended: an operation it left open ends as failed, so that a
    // window without a close control can still be closed.
    virtual void tarefaEncerrada() {}
};

using StatusDlgPtr = std::shared_ptr<QorStatusDlg>;

// The reports of an operation on a dialog that may be absent: each one is skipped then.
class Progresso {
public:
    explicit Progresso(StatusDlgPtr dlg) : dlg_(std::move(dlg)) {}
    void iniciaEtapa(const std::string& texto) const { if (dlg_) dlg_->iniciaEtapa(texto); }
    void alteraTextoEtapa(const std::string& texto) const { if (dlg_) dlg_->alteraTextoEtapa(texto); }
    void concluiEtapa(bool sucesso, const std::string& texto = std::string()) const
    {
        if (dlg_)
            dlg_->concluiEtapa(sucesso, texto);
    }
    // Ends the whole operation and closes the dialog.
    void encerra(bool sucesso) const
    {
        if (dlg_) {
            dlg_->concluiOperacao(sucesso);
            dlg_->finalizaDlg();
        }
    }
    // Ends the operation as failed with the reason on its current step; the dialog stays for
    // the user to read it and close it.
    void falha(const std::string& motivo) const
    {
        if (dlg_) {
            dlg_->concluiEtapa(false, "Erro: " + motivo);
            dlg_->concluiOperacao(false);
        }
    }

private:
    StatusDlgPtr dlg_;
};

} // namespace Qor::KMS::App
