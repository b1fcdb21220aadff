#pragma once

#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>
#include <Qor/KMS/Plugin/QorGtkDlg.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Qor::KMS::Plugin {

// Asks for the PIN of a key's compartment before the key signs: shows which application asks
// and with which certificate, lets the user edit the description and, for a signature, choose a
// pre-authorisation period. It never talks to the service. What is typed stays in locked memory
// until it is copied into `pin`, which is wiped with the dialog.
class GtkAssinaturaPinDlg : public QorGtkDlg {
public:
    // The kind is a TipoDlgAssinatura: 0 sign (period offered), 1 pre-authorise only, 2 sign
    // without a period. On the GTK thread; the window is not shown yet.
    GtkAssinaturaPinDlg(std::shared_ptr<API::Chave> chave, API::TermoDeAutorizacao& termo, int tipo);
    ~GtkAssinaturaPinDlg() override;

    // The results, read after the dialog has closed. An empty pin: the user did not confirm.
    std::string pin;
    std::string descricao;
    std::uint32_t segundosPreAutorizacao = 0;

    // Confirmation, from the button or Enter in the PIN entry.
    void callback_btAssinar();

private:
    bool descricaoExigida() const;
    void avaliaBotao();

    int tipo_;
    GtkWidget* labelAplicacao_ = nullptr;
    GtkWidget* labelNomeCertificado_ = nullptr;
    GtkWidget* infoCertificado_ = nullptr;
    GtkWidget* infoDescricao_ = nullptr;
    GtkWidget* infoPreautorizar_ = nullptr;
    GtkWidget* infoPin_ = nullptr;
    GtkWidget* boxDescricao_ = nullptr;
    GtkWidget* boxPreAutorizacao_ = nullptr;
    GtkWidget* entryDescricao_ = nullptr;
    GtkWidget* comboPreautorizacao_ = nullptr;
    GtkWidget* entryPin_ = nullptr;
    GtkWidget* btCancelar_ = nullptr;
    GtkWidget* btAssinar_ = nullptr;
};

} // namespace Qor::KMS::Plugin
