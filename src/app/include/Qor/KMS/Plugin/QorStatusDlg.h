#pragma once

#include <Qor/KMS/App/QorStatusDlg.h>
#include <Qor/KMS/Plugin/QorGtkDlg.h>

#include <list>
#include <memory>
#include <string>

namespace Qor::KMS::Plugin {

// The progress window of a long operation: a list of steps, each an icon and a text, that the
// operation's task drives from its own thread. It cannot be closed until the operation was
// concluded.
class QorStatusDlg : public App::QorStatusDlg, public QorGtkDlg {
public:
    // Empty in a virtualised installation, where operations run without progress display. On
    // the GTK thread (handed to it from any other).
    static std::shared_ptr<QorStatusDlg> cria(const std::string& titulo, bool comBotaoOk);

    QorStatusDlg(const std::string& titulo, bool comBotaoOk);
    ~QorStatusDlg() override;

    // A further planned step, waiting. On the GTK thread.
    void adicionaEtapa(const std::string& texto);

    // From the task; each returns once the window shows it (on the GTK thread, at once).
    void iniciaEtapa(const std::string& texto) override;
    void alteraTextoEtapa(const std::string& texto) override;
    void concluiEtapa(bool sucesso, const std::string& texto = std::string()) override;
    void concluiOperacao(bool sucesso) override;
    // Closes only a concluded operation.
    void finalizaDlg() override;
    void exibeEnquantoExecuta() override;
    void tarefaEncerrada() override;

    bool obtemResultado() const { return resultado_; }
    bool concluida() const { return concluido_; }

    // A step's state: its icon, and the image's accessible name.
    enum class Estado { Espera, Execucao, Sucesso, Falha };
    static const char* nomeEstado(Estado estado);

    struct Etapa {
        GtkBuilder* builder;
        GtkWidget* linha;
        GtkWidget* imagem;
        GtkWidget* rotulo;
    };
    // The step rows in display order (for a look from the GTK thread).
    const std::list<Etapa>& etapas() const { return etapas_; }

private:
    void defineImagem(const Etapa& etapa, Estado estado);
    // The OK button is described by the steps' texts, as they read now.
    void descreveBotao();

    std::list<Etapa> etapas_;
    std::list<Etapa>::iterator atual_;
    GtkWidget* listBox_ = nullptr;
    GtkWidget* btOk_ = nullptr;
    std::atomic<bool> concluido_{false};
    std::atomic<bool> resultado_{false};
};

} // namespace Qor::KMS::Plugin
