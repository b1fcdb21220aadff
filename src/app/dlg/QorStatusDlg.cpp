/*
 * Shows the steps of a running operation as rows, each with a state icon and a text, and keeps the
 * box open until an outcome is known. Work on the widgets is handed to the GTK thread, so a
 * background task can report its progress directly. A step is started and then concluded, which
 * moves the current position to the next row; concluiOperacao then records the outcome and unlocks
 * closing. The cursor atual_ and the flag concluido_ tie these calls together.
 */
#include <Qor/KMS/Plugin/QorStatusDlg.h>

#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>

#include <Poco/Logger.h>

namespace Qor::KMS::Plugin {

namespace {

struct Icone {
    QorStatusDlg::Estado estado;
    const char* arquivo;
    const char* nome;
};

// The state's numeric value is the index into this table, so the rows must keep the order of
// Estado's values. A new state needs its row at the matching place.
const Icone icones[] = {
    {QorStatusDlg::Estado::Espera, "icon_point.png", "Aguardando"},
    {QorStatusDlg::Estado::Execucao, "ampulheta16.gif", "Em andamento"},
    {QorStatusDlg::Estado::Sucesso, "icon_ok.png", "Concluída"},
    {QorStatusDlg::Estado::Falha, "icon_error.png", "Falhou"},
};

const Icone& icone(QorStatusDlg::Estado estado)
{
    return icones[static_cast<int>(estado)];
}

} // namespace

const char* QorStatusDlg::nomeEstado(Estado estado)
{
    return icone(estado).nome;
}

// Builds the dialog on the GTK thread from whichever thread calls. The result is null when
// virtualization is enabled, so callers must be ready to work without a progress box.
std::shared_ptr<QorStatusDlg> QorStatusDlg::cria(const std::string& titulo, bool comBotaoOk)
{
    if (Conf::Util::isVirtualizationEnabled())
        return nullptr;
    std::shared_ptr<QorStatusDlg> dlg;
    ThreadGtk::executa([&] { dlg = std::make_shared<QorStatusDlg>(titulo, comBotaoOk); });
    return dlg;
}

QorStatusDlg::QorStatusDlg(const std::string& titulo, bool comBotaoOk) : QorGtkDlg("statusDlg", titulo)
{
    // The end iterator stands for "no step in progress". It stays valid while rows are appended,
    // as this is a std::list.
    atual_ = etapas_.end();
    obtemWidgets({{"list_box", &listBox_}, {"bt_ok", &btOk_}});
    // The list is never narrower than the title.
    PangoLayout* layout = gtk_widget_create_pango_layout(obtemJanela(), titulo.c_str());
    int largura = 0;
    pango_layout_get_pixel_size(layout, &largura, nullptr);
    g_object_unref(layout);
    // The title's width in pixels plus 30 is the minimum: a title of 200 pixels gives 230. The -1
    // leaves the height unset.
    gtk_widget_set_size_request(listBox_, largura + 30, -1);
    gtk_widget_set_visible(btOk_, comBotaoOk);
    gtk_widget_set_sensitive(btOk_, FALSE);
    gtk_widget_show_all(listBox_);
    CallbackGtk::conecta(btOk_, "clicked", [this](GtkButton*) { finalizaDlg(); });
    CallbackGtk::conecta(obtemJanela(), "key-press-event", [this](GtkWidget*, GdkEventKey* evento) -> gboolean {
        const Tecla t = tecla(evento);
        if (concluido_ && (t == Tecla::Confirma || t == Tecla::Espaco))
            finalizaDlg();
        return FALSE;
    });
    // One row exists from the start, and the first iniciaEtapa replaces its text.
    adicionaEtapa("Aguarde...");
}

// The rows' builders must be released on the GTK thread. From another thread the release is posted
// and may run after this object is gone, so the lambda holds its own copy of the list and not
// this.
QorStatusDlg::~QorStatusDlg()
{
    std::list<Etapa> etapas;
    etapas.swap(etapas_);
    const auto libera = [etapas] {
        for (const Etapa& e : etapas)
            g_object_unref(e.builder);
    };
    if (ThreadGtk::atual())
        libera();
    else
        CallbackGtk::posta(libera);
}

void QorStatusDlg::adicionaEtapa(const std::string& texto)
{
    ThreadGtk::executa([&] {
        // Every row is the layout's row template built anew.
        Etapa etapa{carregaLayout("statusDlg", "linha_descricao"), nullptr, nullptr, nullptr};
        // Until the row is in etapas_ the destructor does not know its builder, so a failure here
        // must release it.
        try {
            obtemWidgets(etapa.builder, "statusDlg",
                         {{"linha_descricao", &etapa.linha}, {"img_status", &etapa.imagem},
                          {"label_descricao", &etapa.rotulo}});
        } catch (...) {
            g_object_unref(etapa.builder);
            throw;
        }
        gtk_label_set_text(GTK_LABEL(etapa.rotulo), texto.c_str());
        defineImagem(etapa, Estado::Espera);
        // A step is text to read, not a stop for the keyboard: the box's one control is its button.
        GtkWidget* linha = gtk_list_box_row_new();
        gtk_widget_set_can_focus(linha, FALSE);
        gtk_container_add(GTK_CONTAINER(linha), etapa.linha);
        // The size is taken before the push_back below, so it is the index just past the last row:
        // 0 for the first, 1 for the second.
        gtk_list_box_insert(GTK_LIST_BOX(listBox_), linha, static_cast<gint>(etapas_.size()));
        gtk_widget_show_all(linha);
        gtk_widget_set_visible(etapa.imagem, TRUE);
        etapas_.push_back(etapa);
    });
}

void QorStatusDlg::defineImagem(const Etapa& etapa, Estado estado)
{
    gtk_image_set_from_file(GTK_IMAGE(etapa.imagem), (diretorioResources() + icone(estado).arquivo).c_str());
    atk_object_set_name(gtk_widget_get_accessible(etapa.imagem), icone(estado).nome);
}

void QorStatusDlg::iniciaEtapa(const std::string& texto)
{
    ThreadGtk::executa([&] {
        // From the end position the cursor goes to the first row. The second test covers a list
        // without rows.
        if (atual_ == etapas_.end())
            atual_ = etapas_.begin();
        if (atual_ == etapas_.end())
            return;
        gtk_label_set_text(GTK_LABEL(atual_->rotulo), texto.c_str());
        defineImagem(*atual_, Estado::Execucao);
    });
}

void QorStatusDlg::alteraTextoEtapa(const std::string& texto)
{
    ThreadGtk::executa([&] {
        if (atual_ != etapas_.end())
            gtk_label_set_text(GTK_LABEL(atual_->rotulo), texto.c_str());
    });
}

void QorStatusDlg::concluiEtapa(bool sucesso, const std::string& texto)
{
    ThreadGtk::executa([&] {
        // Nothing started, or everything concluded: there is no row to mark.
        if (atual_ == etapas_.end())
            return;
        defineImagem(*atual_, sucesso ? Estado::Sucesso : Estado::Falha);
        if (!texto.empty())
            gtk_label_set_text(GTK_LABEL(atual_->rotulo), texto.c_str());
        // Moves on to the next row, or to the end after the last one, where a further conclusion
        // does nothing.
        ++atual_;
    });
}

void QorStatusDlg::concluiOperacao(bool sucesso)
{
    ThreadGtk::executa([&] {
        resultado_ = sucesso;
        concluido_ = true;
        gtk_widget_set_sensitive(btOk_, TRUE);
        gtk_widget_set_name(btOk_, sucesso ? "fLaranja_lBranca" : "fBranco_lVermelha");
        // The button takes the keyboard, and a screen reader reads the steps with it.
        descreveBotao();
        if (gtk_widget_get_visible(btOk_))
            gtk_widget_grab_focus(btOk_);
    });
}

void QorStatusDlg::descreveBotao()
{
    AtkObject* botao = gtk_widget_get_accessible(btOk_);
    std::string texto;
    for (const Etapa& e : etapas_) {
        AtkObject* rotulo = gtk_widget_get_accessible(e.rotulo);
        atk_object_add_relationship(botao, ATK_RELATION_DESCRIBED_BY, rotulo);
        atk_object_add_relationship(rotulo, ATK_RELATION_DESCRIPTION_FOR, botao);
        texto += (texto.empty() ? "" : "\n") + std::string(gtk_label_get_text(GTK_LABEL(e.rotulo)));
    }
    atk_object_set_description(botao, texto.c_str());
}

// A request to close is ignored while the operation runs; concluido_ opens the way.
void QorStatusDlg::finalizaDlg()
{
    if (concluido_)
        QorGtkDlg::finalizaDlg();
}

void QorStatusDlg::exibeEnquantoExecuta()
{
    ThreadGtk::executa([this] {
        // A dialog shown again for a new run of its operation starts it over.
        if (concluido_) {
            concluido_ = false;
            resultado_ = false;
            gtk_widget_set_sensitive(btOk_, FALSE);
        }
        exibeDlg(nullptr, true, false);
    });
}

// A task that ended without reporting an outcome would leave a box that finalizaDlg refuses to
// close, so it is concluded as a failure. An outcome already given is kept.
void QorStatusDlg::tarefaEncerrada()
{
    if (!concluido_) {
        Poco::Logger::get("Qor::KMS::Plugin::QorStatusDlg::tarefaEncerrada")
            .warning("Tarefa encerrada sem concluir a operação");
        concluiOperacao(false);
    }
}

} // namespace Qor::KMS::Plugin
