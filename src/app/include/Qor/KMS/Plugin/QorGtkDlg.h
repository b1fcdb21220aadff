#pragma once

#include <Qor/ByteArray.h>

#include <gtk/gtk.h>

#include <array>
#include <atomic>
#include <initializer_list>
#include <list>
#include <string>

namespace Qor::KMS::Plugin {

// The base of every window of the manager: one GtkBuilder layout whose window is "window_main",
// shown modally through a nested main loop of its own. Widgets belong to the GTK thread (the
// process's first thread); the shows and closes asked on other threads are handed to it.
class QorGtkDlg {
public:
    // Loads resources folder + interface name + ".glade"; a missing or broken layout, or one
    // without "window_main", throws ExcecaoSistema. On the GTK thread.
    QorGtkDlg(const std::string& nomeInterface, const std::string& titulo);
    virtual ~QorGtkDlg();
    QorGtkDlg(const QorGtkDlg&) = delete;
    QorGtkDlg& operator=(const QorGtkDlg&) = delete;

    // Shows the window and returns once it has been closed; from any thread. With a parent
    // (given, or the most recently opened dialog) the window is modal and transient for it.
    virtual void exibeDlg(GtkWidget* pai, bool manterAcima, bool fechavel);
    // Closes the dialog when it is open; from any thread.
    virtual void finalizaDlg();

    GtkWidget* obtemJanela() const { return janela_; }
    bool aberto() const { return aberto_; }
    GtkBuilder* builder() const { return builder_; }

    // The installation's resources folder, ending with "/".
    static std::string diretorioResources();
    // A new builder holding the layout resources folder + interface name + ".glade" (only the
    // named object and its children, when one is named); ExcecaoSistema with the toolkit's
    // message when it cannot be read.
    static GtkBuilder* carregaLayout(const std::string& nomeInterface, const char* objeto = nullptr);
    // The picture in the bytes (of the given type, such as "png"), scaled when both sizes are
    // non-zero; ExcecaoSistema when it cannot be decoded.
    static void setImageInGtkImage(GtkWidget* imagem, const ByteArray& bytes, const std::string& tipo, int largura,
                                   int altura);
    // Places a window as a dialog is placed: transient for the parent (by default the most
    // recently opened dialog) and centred on it, else centred on the screen. Answers the parent.
    static GtkWidget* posicionaJanela(GtkWidget* janela, GtkWidget* pai, bool manterAcima);

    // Keys the dialogs act on, by key value (never by hardware code).
    enum class Tecla { Escape, Confirma, Espaco, Outra };
    static Tecla tecla(const GdkEventKey* evento);
    // Key filter of numeric entries: a digit while the entry holds at most 5 bytes, and the
    // editing and moving keys, pass (false); every other key is swallowed (true).
    static gboolean callback_teclaNumerica(GtkWidget* entrada, GdkEventKey* evento);

    // The window is gone (destroyed with its parent or from outside): closed whatever the
    // dialog wants, and it cannot show again. On the GTK thread.
    void janelaDestruida();

    // The windows of the open dialogs, oldest first.
    static std::list<GtkWidget*> dialogosAbertos();

protected:
    struct Widget {
        const char* id;
        GtkWidget** destino;
    };
    // Takes the layout's objects in one pass; a missing one throws ExcecaoSistema naming it.
    void obtemWidgets(std::initializer_list<Widget> widgets);
    static void obtemWidgets(GtkBuilder* builder, const std::string& nomeInterface,
                             std::initializer_list<Widget> widgets);

    // On the GTK thread: shows the window and runs its loop until it is closed.
    void imprimeDlg(GtkWidget* pai, bool manterAcima, bool fechavel);

    // An entry that takes a secret (PIN, OTP, password): what it holds stays in locked memory,
    // wiped when the entry goes, and is never shown; one the layout left free-form is a
    // password to input methods (a PIN entry stays one). On the GTK thread.
    static void protegeEntrada(GtkWidget* entrada);

private:
    void fecha();

    std::string nomeInterface_;
    std::string titulo_;
    GtkBuilder* builder_ = nullptr;
    GtkWidget* janela_ = nullptr;
    std::atomic<bool> aberto_{false};
    bool destruida_ = false;
    GMainLoop* loop_ = nullptr;
    GtkWidget* pai_ = nullptr;
    gulong handlerPai_ = 0;
    std::array<gulong, 3> sinaisJanela_{};
};

} // namespace Qor::KMS::Plugin
