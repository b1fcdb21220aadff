#pragma once

#include <Qor/KMS/VinculoPolitica.h>

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

namespace Qor::KMS::Plugin {

// What the opening refresh hands to the GTK thread: whether the "certificates changed" box is
// due, and the certificates whose plan ends soon.
struct DadosMensagensAbertura {
    bool exibeMensagem = false;
    std::list<VinculoPolitica::ItemAviso> itens;
};

// The warning about plans that end soon: which keys take part, the once-a-day claim per account
// (shared by every process through the store) and how the notice is shown.
class ChecagemVinculo {
public:
    ChecagemVinculo() = delete;

    // The account's keys (enabled or not, without usage restriction) whose plan ends within the
    // warning window or has ended. Any thread; reads only the store.
    static std::list<VinculoPolitica::ItemAviso> chavesNaJanela(const std::string& conta, std::int64_t agora);

    // The plan-expiry notice, modal; on the GTK thread.
    static void exibeAvisoVencimento(const std::list<VinculoPolitica::ItemAviso>& itens, GtkWidget* pai);

    // The check when the main window opens, over the refresh's accounts (id → the reason it
    // was not brought up to date, empty when it was): the certificates of every account whose
    // day this process claimed. A failing account is logged and skipped. Any thread.
    static std::list<VinculoPolitica::ItemAviso> checaAbertura(const std::map<std::string, std::string>& estadoContas);

    // The opening messages, one after the other, over the main window; on the GTK thread.
    static void exibeMensagensAbertura(const DadosMensagensAbertura& dados, GtkWidget* janelaPrincipal);

    // A refresh of one account from the service, as the check after a signature needs it.
    struct Atualizacao {
        bool houveAlteracao = false;
        // The "certificates changed" box is due.
        bool exibeMensagem = false;
        // As for checaAbertura.
        std::map<std::string, std::string> estadoContas;
    };
    using Atualizador = std::function<Atualizacao(const std::string& conta)>;

    // The check after a signature: the process that signed has claimed the account's day; it
    // stays claimed when the account was refreshed, and is given back otherwise (and after any
    // failure, which is then thrown on, and when a notice is due with no screen to show it),
    // so that a later check may run again. Runs without a screen too.
    static void checaAposAssinatura(const std::string& conta, const std::string& dia, const Atualizador& atualiza);
};

} // namespace Qor::KMS::Plugin
