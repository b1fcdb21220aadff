#pragma once

#include <Qor/KMS/Plugin/QorGtkDlg.h>

#include <memory>
#include <mutex>
#include <string>

namespace Qor::KMS::Plugin {

// Gathers what support needs to look into a problem (versions, system, recent logs, settings)
// into a text the user saves to a file and sends. The collection runs on the shared task
// manager while the dialog opens.
class RelatorioSuporteDlg : public QorGtkDlg {
public:
    // periodoLongo: logs changed in the last 12 hours go in, else those of the last minute.
    // exibeMensagemErro: the dialog first says that an operation failed.
    RelatorioSuporteDlg(const std::string& origem, bool periodoLongo, bool exibeMensagemErro);
    ~RelatorioSuporteDlg() override;

    // Collects under a progress dialog, then shows the report dialog; returns once it closed.
    void exibeDlg(GtkWidget* pai, bool manterAcima, bool fechavel) override;

    // After an unexpected error, and on the user's request. From any thread; they return once
    // the dialog closed and never throw (a failure is logged).
    static void exibeRelatorioErro(const std::string& origem, bool periodoLongo, GtkWidget* pai = nullptr);
    static void exibeRelatorioSuporte(const std::string& origem, bool periodoLongo, GtkWidget* pai = nullptr);

    // The report as collected (empty until the collection ended well).
    std::string relatorio() const;

    // The collected text; on the collector's thread. Each log goes in with its last
    // limiteLog bytes at most.
    static std::string coletaInformacoes(const std::string& origem, bool periodoLongo);
    static constexpr std::size_t limiteLog = 1024 * 1024;

    // Writes "Diagnóstico: " and the report to the file, readable by its owner alone; a file
    // that cannot be written is an alert over the dialog, which stays open. GTK thread.
    void salvaEm(const std::string& caminho);

    class ColetorDeInformacoes;

    // The report between the collector and the dialog: the collector may outlive the dialog
    // (without a progress dialog nothing waits for it), so both hold it.
    struct Relatorio {
        mutable std::mutex mutex;
        std::string texto;
    };

private:
    void salvaRelatorio();
    void gravaRelatorio(const std::string& caminho) const;
    void modoSuporte();
    void continua();

    std::string origem_;
    bool periodoLongo_;
    std::shared_ptr<Relatorio> relatorio_;
    GtkWidget* labelMensagemPrincipal_ = nullptr;
    GtkWidget* labelInstrucoes_ = nullptr;
    GtkWidget* labelOrientacoesSuporte_ = nullptr;
    GtkWidget* btCancelar_ = nullptr;
    GtkWidget* btErroContinua_ = nullptr;
    GtkWidget* btSalvar_ = nullptr;
};

} // namespace Qor::KMS::Plugin
