#pragma once

#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/App/QorStatusDlg.h>

#include <functional>
#include <memory>
#include <string>

namespace Qor::KMS::App {

// Message boxes of the manager's operations. A window installs its own boxes; until one does
// (command line, task threads without a GTK loop) an alert goes through the "/gui" bridge.
void exibeAlerta(const std::string& mensagem, const std::string& titulo, void* janelaPai = nullptr);
// Queued information box (markup allowed); returns at once.
void exibeInformativo(const std::string& texto, const std::string& titulo, bool umaPorVez,
                      const std::string& markup);

// The credential of the given kind the user typed in; empty when cancelled.
std::shared_ptr<API::Credenciais::Credencial> obtemCredencial(API::Credenciais::Credencial::Tipo tipo,
                                                              const std::string& titulo,
                                                              const std::string& texto, void* janelaPai,
                                                              bool textoCompleto);

// The credential of a key's pre-authorisation on this computer, asked over the window by the
// compartment's kind: the PIN dialog (pre-authorisation only), or the phone's approval, which
// brings the signing token itself (already kept) or goes on offline with the QR code and its
// one-time password. A cancel throws ExcecaoOperacaoCancelada. Until a window installs its
// dialogs, the credential prompt asks it.
std::shared_ptr<API::Credenciais::Credencial>
credencialPreAutorizacaoChave(const API::Compartimento& compartimento, API::TermoDePreAutorizacao& termo,
                              void* janelaPai);

// A one-line text prompt; empty after a cancel.
std::string solicitaInformacao(const std::string& titulo, const std::string& mensagem,
                               const std::string& valorInicial, bool oculto);

// The status dialog of an operation's task; empty while no window shows one.
StatusDlgPtr criaStatusDlg(const std::string& titulo);

struct Exibidores {
    std::function<void(const std::string& mensagem, const std::string& titulo, void* janelaPai)> alerta;
    std::function<void(const std::string& texto, const std::string& titulo, bool umaPorVez,
                       const std::string& markup)> informativo;
    std::function<std::shared_ptr<API::Credenciais::Credencial>(API::Credenciais::Credencial::Tipo tipo,
                                                                const std::string& titulo,
                                                                const std::string& texto, void* janelaPai,
                                                                bool textoCompleto)> credencial;
    std::function<std::string(const std::string& titulo, const std::string& mensagem,
                              const std::string& valorInicial, bool oculto)> informacao;
    std::function<StatusDlgPtr(const std::string& titulo)> status;
    std::function<std::shared_ptr<API::Credenciais::Credencial>(const API::Compartimento& compartimento,
                                                                API::TermoDePreAutorizacao& termo,
                                                                void* janelaPai)> preAutorizacaoChave;
};
// Replaces the boxes; an empty member brings back the default. Returns the previous ones.
Exibidores defineExibidores(Exibidores exibidores);

} // namespace Qor::KMS::App
