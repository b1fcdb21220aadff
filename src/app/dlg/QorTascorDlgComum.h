#pragma once

// What the sources of the main window share: widget helpers, the search text, the delayed
// removal of a side panel and the switch whose handler is running. GTK thread only.

#include <gtk/gtk.h>

#include <Poco/Logger.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Qor::KMS::Plugin::QorTascorDlgComum {

// The search text, upper-cased, as last read from the entry.
extern std::string textoPesquisa;

const char* i18n(const char* texto);
// The window's logger for one of its operations.
Poco::Logger& logDe(const std::string& metodo);

void nomeia(GtkWidget* w, const std::string& nome);
void dica(GtkWidget* w, const std::string& texto);
void classe(GtkWidget* w, const char* nome);
// An icon of the resources folder; each file is read once.
void imagem(GtkWidget* img, const char* arquivo);
// The installation names keys by their KMS identifier.
bool identificaKms();
std::string data(std::int64_t segundos, const char* formato);

// The handler running now was started by a key (not by the pointer).
bool peloTeclado();
// The keyboard's focus is on the panel or on something in it.
bool focoDentro(GtkWidget* painel);
// The focus to the first control of the panel, in the order Tab follows.
void focaPrimeiroControle(GtkWidget* painel);

// A row's layout is read from disk once per process; each row is then built from the text.
GtkBuilder* constroiDoModelo(const std::string& nome);

// A handler's failure the user has to hear of: logged, and shown over the window.
void comAlerta(const char* nome, GtkWidget* janela, const std::function<void()>& corpo);

// Rows of a list box sort by the position kept on them.
void ordena(GtkWidget* linha, std::size_t ordem);
gint porOrdem(GtkListBoxRow* a, GtkListBoxRow* b, gpointer) noexcept;

// Removes the panel from its container once the revealer's transition has played; a second
// call replaces the first.
void removeComAtraso(GtkWidget* container, GtkWidget* painel);
// The container holds one panel: one still on its way out goes now.
void concluiRemocaoAtrasada();

// The switch whose "state-set" handler runs, with the state asked of it. The switch takes that
// state once the handler returns, so a different state shown meanwhile would be undone (and
// would run the handler again): it is shown right after the handler instead, as it is when the
// handler fails.
class PedidoSwitch {
public:
    PedidoSwitch(GtkWidget* sw, bool pedido, std::function<void()> mostraDepois);
    ~PedidoSwitch();
    PedidoSwitch(const PedidoSwitch&) = delete;
    PedidoSwitch& operator=(const PedidoSwitch&) = delete;

    // Whether showing the state on the switch waits until its handler has returned.
    static bool adia(GtkWidget* sw, bool estado);
    // The switch whose handler runs now (the innermost); nullptr when none.
    static GtkWidget* emCurso();

private:
    static PedidoSwitch* atual;
    GtkWidget* sw_;
    bool pedido_;
    std::function<void()> mostraDepois_;
    PedidoSwitch* anterior_;
    int excecoes_;
    bool adiado_ = false;
};

} // namespace Qor::KMS::Plugin::QorTascorDlgComum
