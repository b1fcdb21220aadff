/*
 * Sends each request for a dialog to the handler registered for it, or to a fallback when there is
 * none: the plugin's own box or prompt, an empty text or a null pointer. The handlers sit in one
 * shared set that defineExibidores replaces, and each request works on its own copy of that set.
 */
#include <Qor/KMS/App/Dialogos.h>

#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>

#include <mutex>
#include <thread>

namespace Qor::KMS::App {

namespace {

// Guards atuais, which is read and replaced only while this is held.
std::mutex trava;
Exibidores atuais;

// Copying lets the lock go before a handler runs. A dialog may stay open for long, and a handler
// that opened another one would deadlock on this non-recursive mutex.
Exibidores copia()
{
    std::lock_guard<std::mutex> l(trava);
    return atuais;
}

} // namespace

void exibeAlerta(const std::string& mensagem, const std::string& titulo, void* janelaPai)
{
    const Exibidores e = copia();
    if (e.alerta)
        e.alerta(mensagem, titulo, janelaPai);
    else
        Plugin::Gui::alertar(mensagem, titulo);
}

void exibeInformativo(const std::string& texto, const std::string& titulo, bool umaPorVez,
                      const std::string& markup)
{
    const Exibidores e = copia();
    if (e.informativo) {
        e.informativo(texto, titulo, umaPorVez, markup);
        return;
    }
    // Without a window the box is the bridge's; the caller does not wait for it.
    std::thread([texto, titulo] {
        // An exception leaving a thread's function would end the whole process, so a box that
        // fails is dropped.
        try {
            Plugin::Gui::alertar(texto, titulo);
        } catch (...) {
        }
    }).detach();
}

std::shared_ptr<API::Credenciais::Credencial> obtemCredencial(API::Credenciais::Credencial::Tipo tipo,
                                                              const std::string& titulo,
                                                              const std::string& texto, void* janelaPai,
                                                              bool textoCompleto)
{
    const Exibidores e = copia();
    if (e.credencial)
        return e.credencial(tipo, titulo, texto, janelaPai, textoCompleto);
    return Plugin::Gui::solicitaCredencial(tipo, titulo, texto, textoCompleto);
}

std::shared_ptr<API::Credenciais::Credencial>
credencialPreAutorizacaoChave(const API::Compartimento& compartimento, API::TermoDePreAutorizacao& termo,
                              void* janelaPai)
{
    const Exibidores e = copia();
    if (e.preAutorizacaoChave)
        return e.preAutorizacaoChave(compartimento, termo, janelaPai);
    std::shared_ptr<API::Credenciais::Credencial> credencial =
        obtemCredencial(compartimento.getTipo(), "Pré autorizar assinatura",
                        "para gerar pré-autorização para o certificado " + termo.identificadorChave() + ".",
                        janelaPai, false);
    // Tests the general prompt's answer; a registered preAutorizacaoChave has already returned its
    // result above, null included.
    if (!credencial)
        throw Plugin::ExcecaoOperacaoCancelada();
    return credencial;
}

std::string solicitaInformacao(const std::string& titulo, const std::string& mensagem,
                               const std::string& valorInicial, bool oculto)
{
    const Exibidores e = copia();
    // Without a window there is nobody to ask: the prompt counts as cancelled.
    return e.informacao ? e.informacao(titulo, mensagem, valorInicial, oculto) : std::string();
}

StatusDlgPtr criaStatusDlg(const std::string& titulo)
{
    const Exibidores e = copia();
    // Null when no window is registered, so callers must cope with having no dialog.
    return e.status ? e.status(titulo) : nullptr;
}

Exibidores defineExibidores(Exibidores exibidores)
{
    std::lock_guard<std::mutex> l(trava);
    // Read and replaced under one lock, so the caller gets exactly the set it displaced and can
    // put it back later.
    Exibidores antigos = atuais;
    atuais = std::move(exibidores);
    return antigos;
}

} // namespace Qor::KMS::App
