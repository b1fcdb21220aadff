#include <Qor/KMS/Plugin/QorTascorDlg.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/App/Tarefas.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/RestricaoDeUsoTexto.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/KSP/ConfiguradorKSP.h>
#include <Qor/KMS/Plugin/Acessibilidade.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/ConfiguracaoPrivacidadeDlg.h>
#include <Qor/KMS/Plugin/ConfirmaDlg.h>
#include <Qor/KMS/Plugin/QorAcessoUsuarioDlg.h>
#include <Qor/KMS/Plugin/QorConfiguracoesWeb.h>
#include <Qor/KMS/Plugin/QorGerenciarCompartimentoDlg.h>
#include <Qor/KMS/Plugin/QorRemoverUsuarioDlg.h>
#include <Qor/KMS/Plugin/RelatorioSuporteDlg.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/QorRedirecionaWebDlg.h>
#include <Qor/KMS/Util.h>

#include <Poco/Logger.h>
#include <Poco/NObserver.h>
#include <Poco/TaskManager.h>
#include <Poco/TaskNotification.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace Qor::KMS::Plugin {

using Conf::VudIvaConf;

namespace {

// The search text, upper-cased, as last read from the entry.
std::string textoPesquisa;

const char* i18n(const char* texto)
{
    return Internacionalizacao::i18n(texto);
}

Poco::Logger& logDe(const std::string& metodo)
{
    return Poco::Logger::get("Qor::KMS::Plugin::QorTascorDlg::" + metodo);
}

void nomeia(GtkWidget* w, const std::string& nome)
{
    atk_object_set_name(gtk_widget_get_accessible(w), nome.c_str());
}

void dica(GtkWidget* w, const std::string& texto)
{
    gtk_widget_set_tooltip_text(w, texto.c_str());
}

void classe(GtkWidget* w, const char* nome)
{
    gtk_style_context_add_class(gtk_widget_get_style_context(w), nome);
}

void imagem(GtkWidget* img, const char* arquivo)
{
    // Each icon is read once: every row shows one.
    static std::map<std::string, GdkPixbuf*> lidos;
    const std::string caminho = QorGtkDlg::diretorioResources() + arquivo;
    auto it = lidos.find(caminho);
    if (it == lidos.end())
        it = lidos.emplace(caminho, gdk_pixbuf_new_from_file(caminho.c_str(), nullptr)).first;
    if (it->second)
        gtk_image_set_from_pixbuf(GTK_IMAGE(img), it->second);
    else
        gtk_image_set_from_file(GTK_IMAGE(img), caminho.c_str());
}

GtkWidget* primeiraImagem(GtkWidget* w)
{
    if (GTK_IS_IMAGE(w))
        return w;
    GtkWidget* achada = nullptr;
    if (GTK_IS_CONTAINER(w)) {
        GList* filhos = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* f = filhos; f && !achada; f = f->next)
            achada = primeiraImagem(GTK_WIDGET(f->data));
        g_list_free(filhos);
    }
    return achada;
}

bool identificaKms()
{
    return Conf::InstallConf::getValue("IDENTIFICADOR_CERTIFICADO") == "KMS";
}

std::string nomeComum(const API::Chave& chave)
{
    if (!chave.getCertificado())
        return "";
    const auto dn = chave.getCertificado()->getSubject();
    return dn ? dn->getCommonName() : "";
}

std::string nomeDaChave(const API::Chave& chave)
{
    const std::string cn = nomeComum(chave);
    return cn.empty() ? chave.getIdentificador() : cn;
}

std::string semSeparadores(std::string texto)
{
    texto.erase(std::remove_if(texto.begin(), texto.end(), [](char c) { return c == '.' || c == '-' || c == '/'; }),
                texto.end());
    return texto;
}

std::string data(std::int64_t segundos, const char* formato)
{
    return Util::dataFormatada(segundos, formato);
}

// A row's layout is read from disk once per process; each row is then built from the text.
GtkBuilder* constroiDoModelo(const std::string& nome)
{
    static std::map<std::string, std::string> modelos;
    auto it = modelos.find(nome);
    if (it == modelos.end()) {
        gchar* conteudo = nullptr;
        gsize tamanho = 0;
        GError* erro = nullptr;
        const std::string arquivo = QorGtkDlg::diretorioResources() + nome + ".glade";
        if (!g_file_get_contents(arquivo.c_str(), &conteudo, &tamanho, &erro)) {
            const std::string detalhe = erro ? erro->message : arquivo;
            g_clear_error(&erro);
            logDe("constroiDoModelo").error("Throw: ExcecaoSistema() " + detalhe);
            throw Qor::ExcecaoSistema(detalhe);
        }
        it = modelos.emplace(nome, std::string(conteudo, tamanho)).first;
        g_free(conteudo);
    }
    GtkBuilder* builder = gtk_builder_new();
    GError* erro = nullptr;
    if (!gtk_builder_add_from_string(builder, it->second.data(), it->second.size(), &erro)) {
        const std::string detalhe = erro ? erro->message : nome;
        g_clear_error(&erro);
        g_object_unref(builder);
        logDe("constroiDoModelo").error("Throw: ExcecaoSistema() " + detalhe);
        throw Qor::ExcecaoSistema(detalhe);
    }
    acompanhaTextos(builder);
    return builder;
}

// The pending removal of a panel hidden with delay: a second hiding replaces the first.
struct RemocaoAtrasada {
    GtkWidget* container = nullptr;
    GtkWidget* widget = nullptr;
    guint fonte = 0;
} remocaoAtrasada;

void removePainelAtrasado()
{
    if (remocaoAtrasada.container && remocaoAtrasada.widget
        && gtk_widget_get_parent(remocaoAtrasada.widget) == remocaoAtrasada.container)
        gtk_container_remove(GTK_CONTAINER(remocaoAtrasada.container), remocaoAtrasada.widget);
    if (remocaoAtrasada.widget)
        g_object_unref(remocaoAtrasada.widget);
    if (remocaoAtrasada.container)
        g_object_unref(remocaoAtrasada.container);
    remocaoAtrasada = {};
}

// A handler's failure the user has to hear of: logged, and shown over the window.
void comAlerta(const char* nome, GtkWidget* janela, const std::function<void()>& corpo)
{
    CallbackGtk::protege(nome, [&] {
        try {
            corpo();
        } catch (const std::exception& e) {
            const auto* q = dynamic_cast<const Qor::Exception*>(&e);
            const std::string texto = q && !q->message().empty() ? q->message() : q ? q->fullText() : e.what();
            logDe(nome).error(texto);
            App::exibeAlerta("Não foi possível concluir a operação.\n" + texto, "Atenção!", janela);
        }
    });
}

// A row shows these fields as it was built; any other change needs a new row.
bool mesmoCompartimento(const API::Compartimento& a, const API::Compartimento& b)
{
    return a.getUuid() == b.getUuid() && a.getTitularNome() == b.getTitularNome()
           && a.getTitularCpfCnpj() == b.getTitularCpfCnpj() && a.getVinculoRazaoSocial() == b.getVinculoRazaoSocial()
           && a.getVinculoCnpj() == b.getVinculoCnpj() && a.getTipo() == b.getTipo();
}

bool mesmaChave(const API::Chave& a, const API::Chave& b)
{
    const auto ca = a.getCompartimento(), cb = b.getCompartimento();
    if (a.getUuid() != b.getUuid() || a.getIdentificador() != b.getIdentificador()
        || a.possuiRestricaoUso() != b.possuiRestricaoUso() || a.getProdutoRestricaoUso() != b.getProdutoRestricaoUso()
        || !ca || !cb || ca->getUuid() != cb->getUuid()
        || static_cast<bool>(a.getCertificado()) != static_cast<bool>(b.getCertificado()))
        return false;
    return !a.getCertificado() || a.getCertificado()->getEncoded() == b.getCertificado()->getEncoded();
}

void ordena(GtkWidget* linha, std::size_t ordem)
{
    g_object_set_data(G_OBJECT(linha), "ordem", GSIZE_TO_POINTER(ordem));
}

gint porOrdem(GtkListBoxRow* a, GtkListBoxRow* b, gpointer) noexcept
{
    const gsize oa = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(a), "ordem"));
    const gsize ob = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(b), "ordem"));
    return oa < ob ? -1 : oa > ob ? 1 : 0;
}

void descarta(ItemCertificado& item, bool comLinha)
{
    if (comLinha && item.linha)
        gtk_widget_destroy(item.linha);
    if (item.builder)
        g_object_unref(item.builder);
    item.builder = nullptr;
}

// The container holds one panel: one still on its way out goes now.
void concluiRemocaoAtrasada()
{
    if (!remocaoAtrasada.fonte)
        return;
    g_source_remove(remocaoAtrasada.fonte);
    removePainelAtrasado();
}

// The validity positions of the pre-authorisation panel, in seconds.
constexpr std::int64_t kValidades[] = {3600, 86400, 604800, 0};

} // namespace

// --- the window's tasks ---

struct QorTascorDlg::TarefaAcompanhada {
    Poco::AutoPtr<Poco::Task> tarefa;
    std::shared_ptr<App::QorStatusDlg> dlg;
    Conclusao fim;

    void aoTerminar(const Poco::AutoPtr<Poco::TaskFinishedNotification>& n)
    {
        if (n->task() != tarefa.get())
            return;
        if (dlg)
            dlg->tarefaEncerrada();
        fim.sinaliza();
    }
    Poco::NObserver<TarefaAcompanhada, Poco::TaskFinishedNotification> observador() 
    {
        return {*this, &TarefaAcompanhada::aoTerminar};
    }
};

void QorTascorDlg::iniciaTarefa(Poco::Task* tarefa, const std::shared_ptr<App::QorStatusDlg>& dlg)
{
    auto acompanhada = std::make_shared<TarefaAcompanhada>();
    acompanhada->tarefa = Poco::AutoPtr<Poco::Task>(tarefa, true);
    acompanhada->dlg = dlg;
    Poco::TaskManager& gerente = Gui::getTaskManager();
    gerente.addObserver(acompanhada->observador());
    try {
        gerente.start(tarefa);
    } catch (...) {
        gerente.removeObserver(acompanhada->observador());
        throw;
    }
    tarefas_.push_back(std::move(acompanhada));
}

void QorTascorDlg::aguardaTarefas()
{
    // On the GTK thread the wait keeps dispatching, so that a task handing work to the GTK
    // thread (a progress step) gets to its end.
    while (!tarefas_.empty()) {
        const auto t = tarefas_.front();
        tarefas_.pop_front();
        t->fim.aguarda();
        Gui::getTaskManager().removeObserver(t->observador());
    }
}

// --- construction and destruction ---

QorTascorDlg::QorTascorDlg()
    : QorGtkDlg("GerenciadorQorTascor", i18n("!{APP_NAME}")), vida_(std::make_shared<QorTascorDlg*>(this))
{
    textoPesquisa.clear();
    GdkGeometry geometria{};
    geometria.min_width = 0;
    geometria.min_height = 0;
    geometria.max_width = -1;
    geometria.max_height = gdk_screen_get_height(gtk_window_get_screen(GTK_WINDOW(obtemJanela())));
    gtk_window_set_geometry_hints(GTK_WINDOW(obtemJanela()), nullptr, &geometria,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));

    GtkWidget* frameMaisOpcoes = nullptr;
    GtkWidget* frameAjuda = nullptr;
    GtkWidget* tituloColuna2 = nullptr;
    obtemWidgets({{"switch_ativo_all", &switchAtivoAll_},
                  {"revealer_certificado", &revealerCertificado_},
                  {"bt_adicionaUsuario", &btAdicionaUsuario_},
                  {"bt_removerUsuario", &btRemoverUsuario_},
                  {"bt_comprarCertificado", &btComprarCertificado_},
                  {"bt_maisOpcoes", &btMaisOpcoes_},
                  {"bt_ajuda", &btAjuda_},
                  {"bt_atualiza", &btAtualiza_},
                  {"frame_poper_maisOpcoes", &frameMaisOpcoes},
                  {"bt_configurarConexao", &btConfigurarConexao_},
                  {"bt_privacidade", &btPrivacidade_},
                  {"bt_gerenciaCertificados", &btGerenciaCertificados_},
                  {"frame_poper_ajuda", &frameAjuda},
                  {"bt_relatorioErro", &btRelatorioErro_},
                  {"bt_faq", &btFaq_},
                  {"bt_atualizacao", &btAtualizacao_},
                  {"bt_sobre", &btSobre_},
                  {"en_pesquisa", &enPesquisa_},
                  {"viewInfoCertificado", &viewInfoCertificado_},
                  {"list_compartimentos", &listCompartimentos_},
                  {"label_titulo_tabela_2", &tituloColuna2}});
    for (GtkWidget* oculto : {btComprarCertificado_, btGerenciaCertificados_, btFaq_})
        gtk_widget_set_no_show_all(oculto, TRUE), gtk_widget_hide(oculto);

    const auto clique = [this](GtkWidget* botao, void (QorTascorDlg::*metodo)()) {
        CallbackGtk::conecta(botao, "clicked", [this, metodo](GtkButton*) { (this->*metodo)(); });
    };
    clique(btAdicionaUsuario_, &QorTascorDlg::callback_bt_loginUsuario);
    clique(btRemoverUsuario_, &QorTascorDlg::callback_bt_removerUsuario);
    clique(btComprarCertificado_, &QorTascorDlg::callback_bt_comprarCertificado);
    clique(btAtualiza_, &QorTascorDlg::callback_bt_atualiza);
    clique(btRelatorioErro_, &QorTascorDlg::callback_bt_relatorioErro);
    clique(btFaq_, &QorTascorDlg::callback_bt_faq);
    CallbackGtk::conecta(btConfigurarConexao_, "clicked", [this](GtkButton*) {
        gtk_popover_popdown(GTK_POPOVER(popoverMaisOpcoes_));
        QorConfiguracoesWeb dlg(false);
        dlg.exibeDlg(obtemJanela(), true, false);
    });
    CallbackGtk::conecta(btPrivacidade_, "clicked", [this](GtkButton*) {
        gtk_popover_popdown(GTK_POPOVER(popoverMaisOpcoes_));
        ConfiguracaoPrivacidadeDlg dlg;
        dlg.exibeDlg(obtemJanela(), true, false);
    });
    CallbackGtk::conecta(btGerenciaCertificados_, "clicked", [this](GtkButton*) {
        gtk_popover_popdown(GTK_POPOVER(popoverMaisOpcoes_));
        Gui::getTaskManager().cancelAll();
        QorGerenciarCompartimentoDlg::Posterior posterior;
        {
            QorGerenciarCompartimentoDlg dlg(nullptr, this);
            dlg.exibeDlg(obtemJanela(), true, false);
            posterior = dlg.posterior();
        }
        if (posterior == QorGerenciarCompartimentoDlg::Posterior::AtualizaCertificados)
            atualizaCertificados(AtualizacaoCertificados::importacao, true, false);
        else if (posterior == QorGerenciarCompartimentoDlg::Posterior::RecarregaLista)
            recarregaLista();
    });
    CallbackGtk::conecta(btAtualizacao_, "clicked", [this](GtkButton*) {
        gtk_popover_popdown(GTK_POPOVER(popoverAjuda_));
        Gui::verificaNovaVersaoGerenciador(true, true);
    });
    CallbackGtk::conecta(btSobre_, "clicked", [this](GtkButton*) {
        gtk_popover_popdown(GTK_POPOVER(popoverAjuda_));
        exibeSobre();
    });
    CallbackGtk::conecta(obtemJanela(), "focus-in-event", [this](GtkWidget*, GdkEvent*) -> gboolean {
        atualizaIndicadores();
        return FALSE;
    }, FALSE);
    CallbackGtk::conecta(enPesquisa_, "activate", [this](GtkEntry*) {
        logDe("callback_en_pesquisar")
            .information(std::string("Acessando a tela para pesquisar certificados. Termo: '")
                         + gtk_entry_get_text(GTK_ENTRY(enPesquisa_)) + "'");
        reconstroiLista();
    });
    // The text is searched on Enter; an emptied entry (its clear icon, its text deleted) shows
    // the whole list again at once.
    CallbackGtk::conecta(enPesquisa_, "changed", [this](GtkEditable*) {
        if (!textoPesquisa.empty() && gtk_entry_get_text_length(GTK_ENTRY(enPesquisa_)) == 0)
            reconstroiLista();
    });

    popoverMaisOpcoes_ = gtk_popover_new(btMaisOpcoes_);
    gtk_container_add(GTK_CONTAINER(popoverMaisOpcoes_), frameMaisOpcoes);
    popoverAjuda_ = gtk_popover_new(btAjuda_);
    gtk_container_add(GTK_CONTAINER(popoverAjuda_), frameAjuda);
    CallbackGtk::conecta(btMaisOpcoes_, "clicked", [this](GtkButton*) {
        gtk_widget_show_all(popoverMaisOpcoes_);
        gtk_popover_popup(GTK_POPOVER(popoverMaisOpcoes_));
    });
    CallbackGtk::conecta(btAjuda_, "clicked", [this](GtkButton*) {
        gtk_widget_show_all(popoverAjuda_);
        gtk_popover_popup(GTK_POPOVER(popoverAjuda_));
    });
    gtk_revealer_set_reveal_child(GTK_REVEALER(revealerCertificado_), FALSE);
    gtk_list_box_set_sort_func(GTK_LIST_BOX(listCompartimentos_), porOrdem, nullptr, nullptr);
    // Rows get their widgets as they come near the view: after a layout, a scroll, a fold.
    CallbackGtk::conecta(listCompartimentos_, "size-allocate",
                         [this](GtkWidget*, GdkRectangle*) { agendaMaterializacao(); });
    CallbackGtk::conecta(gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(gtk_widget_get_parent(listCompartimentos_))),
                         "value-changed", [this](GtkAdjustment*) { agendaMaterializacao(); });

    dica(btAdicionaUsuario_, i18n("Realizar login de usuário"));
    dica(btRemoverUsuario_, i18n("Revogar login de usuário"));
    dica(btComprarCertificado_, i18n("Comprar certificado"));
    dica(btAtualiza_, i18n("Atualizar certificados"));
    dica(btMaisOpcoes_, i18n("Mais opções"));
    dica(btAjuda_, i18n("Ajuda"));
    dica(enPesquisa_, "Filtro para pesquisa de certificados. Pesquise por nome do sujeito, CPF/CNPJ (apenas números) "
                      "ou identificador do certificado.");
    dica(btAtualizacao_, i18n("Verifica se existe nova versão do aplicativo."));
    // The entry's icons are read by their tooltips.
    gtk_entry_set_icon_tooltip_text(GTK_ENTRY(enPesquisa_), GTK_ENTRY_ICON_PRIMARY,
                                    gtk_entry_get_placeholder_text(GTK_ENTRY(enPesquisa_)));
    gtk_entry_set_icon_tooltip_text(GTK_ENTRY(enPesquisa_), GTK_ENTRY_ICON_SECONDARY, "Limpar pesquisa");
    for (GtkWidget* b : {btAdicionaUsuario_, btRemoverUsuario_, btComprarCertificado_, btAtualiza_, btConfigurarConexao_,
                         btPrivacidade_, btGerenciaCertificados_, btRelatorioErro_, btFaq_, btAtualizacao_, btSobre_,
                         btMaisOpcoes_, btAjuda_})
        classe(b, "button_transparente");

    gtk_widget_set_sensitive(btAtualiza_, FALSE);
    gtk_widget_show(obtemJanela());
    if (!identificaKms())
        gtk_label_set_text(GTK_LABEL(tituloColuna2), "Proprietário");
    reconstroiLista();
    iniciaTarefa(new AtualizadorCacheDeChaves(vida_, AtualizacaoCertificados::abertura, nullptr, false), nullptr);
}

QorTascorDlg::~QorTascorDlg()
{
    // Callbacks still queued or posted from now on find no window.
    *vida_ = nullptr;
    Gui::getTaskManager().cancelAll();
    limpaLista();
    try {
        aguardaTarefas();
    } catch (const std::exception& e) {
        logDe("~QorTascorDlg").error(e.what());
    }
    concluiRemocaoAtrasada();
}

// --- the list ---

void QorTascorDlg::limpaLista()
{
    GList* filhos = gtk_container_get_children(GTK_CONTAINER(listCompartimentos_));
    for (GList* f = filhos; f; f = f->next)
        gtk_widget_destroy(GTK_WIDGET(f->data));
    g_list_free(filhos);
    for (ItemCertificado& item : itensCertificado_)
        if (item.builder)
            g_object_unref(item.builder);
    for (ItemCompartimento& item : itensCompartimento_)
        if (item.builder)
            g_object_unref(item.builder);
    itensCertificado_.clear();
    itensCompartimento_.clear();
    compartimentos_.clear();
    chaves_.clear();
}

std::string QorTascorDlg::paraMaiusculas(std::string texto)
{
    for (char& c : texto)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return texto;
}

bool QorTascorDlg::correspondePesquisa(const std::string& maiusculas, const std::string& texto)
{
    return paraMaiusculas(texto).find(maiusculas) != std::string::npos;
}

bool QorTascorDlg::correspondeCompartimento(const std::string& m, const API::Compartimento& c)
{
    return correspondePesquisa(m, c.getTitularCpfCnpj()) || correspondePesquisa(m, semSeparadores(c.getTitularCpfCnpj()))
           || correspondePesquisa(m, c.getTitularNome()) || correspondePesquisa(m, c.getVinculoCnpj())
           || correspondePesquisa(m, semSeparadores(c.getVinculoCnpj()))
           || correspondePesquisa(m, c.getVinculoRazaoSocial());
}

bool QorTascorDlg::correspondeChave(const std::string& m, const API::Chave& chave)
{
    if (correspondePesquisa(m, chave.getIdentificador()))
        return true;
    if (!chave.getCertificado())
        return false;
    const auto sujeito = chave.getCertificado()->getSubject();
    if (sujeito && correspondePesquisa(m, sujeito->getCommonName()))
        return true;
    const auto emissor = chave.getCertificado()->getIssuer();
    return emissor && correspondePesquisa(m, emissor->getCommonName());
}

std::vector<std::shared_ptr<API::Compartimento>>
QorTascorDlg::filtraEOrdena(std::list<std::shared_ptr<API::Compartimento>> lista, const std::string& pesquisa)
{
    std::vector<std::shared_ptr<API::Compartimento>> resultado;
    for (auto& c : lista) {
        auto& chaves = c->getChaves();
        if (!pesquisa.empty() && !correspondeCompartimento(pesquisa, *c))
            chaves.remove_if([&](const auto& k) { return !correspondeChave(pesquisa, *k); });
        if (chaves.empty())
            continue;
        // Keys with a certificate by subject name, then the pending ones by identifier.
        std::vector<std::pair<std::string, std::shared_ptr<API::Chave>>> comCertificado, semCertificado;
        for (const auto& k : chaves)
            (k->getCertificado() ? comCertificado : semCertificado)
                .emplace_back(k->getCertificado() ? nomeComum(*k) : k->getIdentificador(), k);
        const auto porTexto = [](const auto& a, const auto& b) { return a.first < b.first; };
        std::stable_sort(comCertificado.begin(), comCertificado.end(), porTexto);
        std::stable_sort(semCertificado.begin(), semCertificado.end(), porTexto);
        chaves.clear();
        for (auto& par : comCertificado)
            chaves.push_back(par.second);
        for (auto& par : semCertificado)
            chaves.push_back(par.second);
        resultado.push_back(c);
    }
    std::vector<std::pair<std::string, std::shared_ptr<API::Compartimento>>> ordenados;
    for (auto& c : resultado)
        ordenados.emplace_back(paraMaiusculas(c->getTitularNome() + c->getVinculoRazaoSocial()), c);
    std::stable_sort(ordenados.begin(), ordenados.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    resultado.clear();
    for (auto& par : ordenados)
        resultado.push_back(par.second);
    return resultado;
}

void QorTascorDlg::reconstroiLista()
{
    // Rows may change place: no panel stays open over another row.
    if (indiceSelecionado_ >= 0 || painelInfo_ || painelPreAutorizacao_) {
        desmarcaItem(indiceSelecionado_);
        escondePainel(false);
        indiceSelecionado_ = -1;
    }
    textoPesquisa = paraMaiusculas(gtk_entry_get_text(GTK_ENTRY(enPesquisa_)));
    auto lidos = VudIvaConf::getInstance(false).getCompartimentos(true, true, false);
    std::vector<ItemCompartimento> compartimentosAntes;
    std::vector<ItemCertificado> certificadosAntes;
    compartimentosAntes.swap(itensCompartimento_);
    certificadosAntes.swap(itensCertificado_);
    compartimentos_ = filtraEOrdena(std::move(lidos), textoPesquisa);
    chaves_.clear();
    std::size_t total = 0;
    for (const auto& c : compartimentos_)
        total += c->getChaves().size();
    chaves_.reserve(total);
    for (const auto& c : compartimentos_)
        chaves_.insert(chaves_.end(), c->getChaves().begin(), c->getChaves().end());
    ajustaSwitchTodos(criaItens(compartimentosAntes, certificadosAntes));
    gtk_widget_show(listCompartimentos_);
    atualizaIndicadores();
}

void QorTascorDlg::recarregaLista()
{
    if (indiceSelecionado_ >= 0 && indiceSelecionado_ < static_cast<int>(itensCertificado_.size()))
        desmarcaItem(indiceSelecionado_);
    if (painelInfo_ || painelPreAutorizacao_)
        escondePainel(false);
    indiceSelecionado_ = -1;
    reconstroiLista();
}

int QorTascorDlg::indiceDe(const std::string& uuidChave) const
{
    const auto it = indicePorUuid_.find(uuidChave);
    return it == indicePorUuid_.end() ? -1 : it->second;
}

int QorTascorDlg::indiceCompartimentoDe(const std::string& uuid) const
{
    for (std::size_t i = 0; i < itensCompartimento_.size(); ++i)
        if (itensCompartimento_[i].compartimento->getUuid() == uuid)
            return static_cast<int>(i);
    return -1;
}

bool QorTascorDlg::criaItens(std::vector<ItemCompartimento>& compartimentosAntes,
                             std::vector<ItemCertificado>& certificadosAntes)
{
    // Rows whose content is unchanged are kept (widgets are costly to make, map and destroy);
    // the others are built anew, and the rest go.
    std::map<std::string, ItemCompartimento*> compartimentosLivres;
    for (ItemCompartimento& ic : compartimentosAntes)
        compartimentosLivres[ic.compartimento->getUuid()] = &ic;
    std::map<std::string, ItemCertificado*> certificadosLivres;
    for (ItemCertificado& item : certificadosAntes)
        certificadosLivres[item.chave->getUuid()] = &item;
    const auto descartaCompartimento = [&](ItemCompartimento& ic) {
        // Its key rows go with it.
        for (auto it = certificadosLivres.begin(); it != certificadosLivres.end();) {
            if (it->second->listaPai == ic.listBoxCertificados) {
                descarta(*it->second, false);
                it = certificadosLivres.erase(it);
            } else {
                ++it;
            }
        }
        gtk_widget_destroy(ic.linha);
        g_object_unref(ic.builder);
        ic.builder = nullptr;
    };

    itensCompartimento_.resize(compartimentos_.size());
    itensCertificado_.resize(chaves_.size());
    indicePorUuid_.clear();
    bool algumCertificado = false, todosAtivos = true;
    const std::size_t iniciais = linhasIniciais();
    std::size_t n = 0;
    for (std::size_t i = 0; i < compartimentos_.size(); ++i) {
        ItemCompartimento& ic = itensCompartimento_[i];
        const auto livre = compartimentosLivres.find(compartimentos_[i]->getUuid());
        if (livre != compartimentosLivres.end() && mesmoCompartimento(*livre->second->compartimento, *compartimentos_[i])) {
            ic = *livre->second;
            ic.compartimento = compartimentos_[i];
            ordena(ic.linha, i);
            compartimentosLivres.erase(livre);
        } else {
            if (livre != compartimentosLivres.end()) {
                descartaCompartimento(*livre->second);
                compartimentosLivres.erase(livre);
            }
            ic = ItemCompartimento{};
            ic.janela = this;
            ic.compartimento = compartimentos_[i];
            criaItemCompartimento(ic, i);
        }
        for (std::size_t k = 0; k < compartimentos_[i]->getChaves().size(); ++k, ++n) {
            ItemCertificado& item = itensCertificado_[n];
            const auto& chave = chaves_[n];
            indicePorUuid_[chave->getUuid()] = static_cast<int>(n);
            const auto anterior = certificadosLivres.find(chave->getUuid());
            if (anterior != certificadosLivres.end() && anterior->second->listaPai == ic.listBoxCertificados
                && mesmaChave(*anterior->second->chave, *chave)) {
                item = *anterior->second;
                certificadosLivres.erase(anterior);
                item.indice = static_cast<int>(n);
                item.chave = chave;
                item.botaoAcaoInfo = nullptr;
                ordena(item.linha, n);
                if (chave->getCertificado())
                    item.habilita(chave->isHabilitado());
            } else {
                if (anterior != certificadosLivres.end()) {
                    descarta(*anterior->second, true);
                    certificadosLivres.erase(anterior);
                }
                item = ItemCertificado{};
                item.janela = this;
                item.indice = static_cast<int>(n);
                item.chave = chave;
                criaItemCertificado(item, ic, n < iniciais);
            }
            if (chave->getCertificado()) {
                algumCertificado = true;
                todosAtivos = todosAtivos && chave->isHabilitado();
            }
        }
    }
    for (auto& [uuid, item] : certificadosLivres)
        descarta(*item, true);
    for (auto& [uuid, ic] : compartimentosLivres) {
        gtk_widget_destroy(ic->linha);
        g_object_unref(ic->builder);
    }
    gtk_list_box_invalidate_sort(GTK_LIST_BOX(listCompartimentos_));
    for (ItemCompartimento& ic : itensCompartimento_)
        gtk_list_box_invalidate_sort(GTK_LIST_BOX(ic.listBoxCertificados));
    gtk_widget_set_sensitive(switchAtivoAll_, algumCertificado);
    return todosAtivos && algumCertificado;
}

std::size_t QorTascorDlg::linhasIniciais() const
{
    // Before the first layout the view's height is not known yet: the window's is.
    int altura = gtk_widget_get_allocated_height(gtk_widget_get_parent(listCompartimentos_));
    if (altura <= 1)
        gtk_window_get_size(GTK_WINDOW(obtemJanela()), nullptr, &altura);
    const int linha = alturaLinha_ > 0 ? alturaLinha_ : 36;
    return static_cast<std::size_t>(std::max(altura, 0) / linha) + 4;
}

void QorTascorDlg::agendaMaterializacao()
{
    if (materializacaoAgendada_)
        return;
    materializacaoAgendada_ = true;
    CallbackGtk::posta([vida = vida_] {
        if (QorTascorDlg* janela = *vida) {
            janela->materializacaoAgendada_ = false;
            janela->materializaVisiveis();
        }
    });
}

void QorTascorDlg::materializaVisiveis()
{
    GtkAdjustment* rolagem = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(gtk_widget_get_parent(listCompartimentos_)));
    const double pagina = gtk_adjustment_get_page_size(rolagem);
    const double topo = gtk_adjustment_get_value(rolagem) - pagina;
    const double fundo = gtk_adjustment_get_value(rolagem) + 2 * pagina;
    // Rows are in the list's order from top to bottom. A row not mapped is in a folded
    // compartment; one without a height has not been laid out yet (its layout calls again).
    for (ItemCertificado& item : itensCertificado_) {
        int x = 0, y = 0;
        const int altura = gtk_widget_get_allocated_height(item.linha);
        if (item.materializado() || !gtk_widget_get_mapped(item.linha) || altura <= 1
            || !gtk_widget_translate_coordinates(item.linha, listCompartimentos_, 0, 0, &x, &y))
            continue;
        if (y > fundo)
            break;
        if (y + altura >= topo)
            materializa(item);
    }
}

ItemCertificado& QorTascorDlg::itemPronto(int indice)
{
    ItemCertificado& item = itensCertificado_.at(indice);
    materializa(item);
    return item;
}

void QorTascorDlg::criaItemCompartimento(ItemCompartimento& item, std::size_t ordem)
{
    item.builder = constroiDoModelo("itemCompartimento");
    GtkWidget *caixa = nullptr, *lbIdentificador = nullptr, *btConf = nullptr, *imgConf = nullptr;
    obtemWidgets(item.builder, "itemCompartimento",
                 {{"compartimentoLista", &caixa},
                  {"bt_revela_certificados", &item.btRevelaCertificados},
                  {"img_bt_revela_certificados", &item.imgBtRevelaCertificados},
                  {"lb_identificadorCompartimento", &lbIdentificador},
                  {"bt_infoRevogarPreCompartimento", &item.btInfoRevogarPreCompartimento},
                  {"bt_confCompartimento", &btConf},
                  {"img_bt_confCompartimento", &imgConf},
                  {"revealer", &item.revealer},
                  {"listBox_certificados", &item.listBoxCertificados}});
    const API::Compartimento& c = *item.compartimento;
    const std::string uuid = c.getUuid();
    const auto alterna = [this, uuid](GtkButton*) {
        if (const int i = indiceCompartimentoDe(uuid); i >= 0)
            alternaCertificados(itensCompartimento_[i]);
    };
    dica(btConf, "");
    classe(btConf, "button_transparente");
    CallbackGtk::conecta(btConf, "clicked", alterna);
    imagem(imgConf, "icon_phone.png");
    std::string texto = c.getTitularNome() + " : " + c.getTitularCpfCnpj();
    if (!c.getVinculoRazaoSocial().empty())
        texto += " - " + c.getVinculoRazaoSocial() + " : " + c.getVinculoCnpj();
    gtk_label_set_text(GTK_LABEL(lbIdentificador), texto.c_str());
    gtk_label_set_ellipsize(GTK_LABEL(lbIdentificador), PANGO_ELLIPSIZE_END);
    dica(item.btRevelaCertificados, textoTitular(c));
    classe(item.btRevelaCertificados, "button_transparente");
    classe(item.btInfoRevogarPreCompartimento, "button_transparente");
    imagem(item.imgBtRevelaCertificados, "icon_down.png");
    CallbackGtk::conecta(item.btRevelaCertificados, "clicked", alterna);
    // Connected once, with the row: the indicator's refreshes only show or hide it.
    CallbackGtk::conecta(item.btInfoRevogarPreCompartimento, "clicked", [this, uuid](GtkButton*) {
        if (const int i = indiceCompartimentoDe(uuid); i >= 0)
            callback_bt_infoRevogarPreCompartimento(i);
    });
    gtk_list_box_set_sort_func(GTK_LIST_BOX(item.listBoxCertificados), porOrdem, nullptr, nullptr);
    gtk_widget_set_no_show_all(item.btInfoRevogarPreCompartimento, TRUE);
    item.linha = gtk_list_box_row_new();
    gtk_container_add(GTK_CONTAINER(item.linha), caixa);
    ordena(item.linha, ordem);
    nomeia(item.linha, texto);
    gtk_widget_show_all(item.linha);
    gtk_widget_hide(item.btInfoRevogarPreCompartimento);
    gtk_container_add(GTK_CONTAINER(listCompartimentos_), item.linha);
}

void QorTascorDlg::criaItemCertificado(ItemCertificado& item, ItemCompartimento& compartimento, bool comWidgets)
{
    item.linha = gtk_list_box_row_new();
    ordena(item.linha, static_cast<std::size_t>(item.indice));
    item.listaPai = compartimento.listBoxCertificados;
    if (!item.chave->getCertificado() && item.chave->possuiRestricaoUso()) {
        gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(item.linha), FALSE);
        gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(item.linha), FALSE);
    }
    gtk_widget_show(item.linha);
    gtk_container_add(GTK_CONTAINER(compartimento.listBoxCertificados), item.linha);
    // The first row made tells every other row's height.
    if (comWidgets || alturaLinha_ <= 0)
        materializa(item);
    else
        gtk_widget_set_size_request(item.linha, -1, alturaLinha_);
}

void QorTascorDlg::materializa(ItemCertificado& linha)
{
    if (linha.materializado())
        return;
    // Made aside: a failure leaves the row as it was, to be tried again.
    ItemCertificado item = linha;
    struct Desfaz {
        GtkBuilder*& builder;
        GtkWidget*& conteudo;
        bool feito = false;
        ~Desfaz()
        {
            if (feito)
                return;
            if (conteudo)
                gtk_widget_destroy(conteudo);
            if (builder)
                g_object_unref(builder);
        }
    } desfaz{item.builder, item.certificadoLista};
    item.builder = constroiDoModelo("itemCertificado");
    obtemWidgets(item.builder, "itemCertificado",
                 {{"certificadoLista", &item.certificadoLista},
                  {"switch_ativo", &item.switchAtivo},
                  {"label_subject_cn", &item.labelSubjectCn},
                  {"label_identificador_certificado", &item.labelIdentificadorCertificado},
                  {"label_validade", &item.labelValidade},
                  {"bt_revogaPreAutorizacao", &item.btRevogaPreAutorizacao},
                  {"bt_configura", &item.btConfigura},
                  {"img_bt_configura", &item.imgBtConfigura}});
    // The options button shows its icon from the start: it is the only way to the side panel.
    imagem(item.imgBtConfigura, "icon_config.png");
    const API::Chave& chave = *item.chave;
    const std::string uuid = chave.getUuid();
    const std::string cn = nomeComum(chave);
    gtk_label_set_text(GTK_LABEL(item.labelSubjectCn), cn.c_str());
    dica(item.labelSubjectCn, cn);
    const std::string segunda =
        identificaKms() ? chave.getIdentificador() : VudIvaConf::getInstance(false).titularCompartimentoDaChave(chave);
    gtk_label_set_text(GTK_LABEL(item.labelIdentificadorCertificado), segunda.c_str());
    dica(item.labelIdentificadorCertificado, segunda);
    gtk_label_set_ellipsize(GTK_LABEL(item.labelSubjectCn), PANGO_ELLIPSIZE_END);
    gtk_label_set_ellipsize(GTK_LABEL(item.labelIdentificadorCertificado), PANGO_ELLIPSIZE_END);
    classe(item.btConfigura, "button_transparente");
    classe(item.btRevogaPreAutorizacao, "button_transparente");
    CallbackGtk::conecta(item.btRevogaPreAutorizacao, "clicked", [this, uuid](GtkButton*) {
        logDe("callback_bt_revogaPreAutorizacao").information("[KMS][REVOG] callback_bt_revogaPreAutorizacao: chave=" + uuid);
        if (const int i = indiceDe(uuid); i >= 0)
            bt_infoCert_revogar(i);
    });
    const std::string nome = nomeDaChave(chave);
    nomeia(item.switchAtivo, "Certificado ativo: " + nome);
    gtk_widget_set_no_show_all(item.btRevogaPreAutorizacao, TRUE);
    item.mostraEstado(chave.getCertificado() ? chave.isHabilitado() : false);
    if (chave.getCertificado()) {
        const auto& cert = *chave.getCertificado();
        gtk_label_set_text(GTK_LABEL(item.labelValidade), data(cert.getNotAfter(), "%d/%m/%Y").c_str());
        dica(item.labelValidade, "Emissão: " + data(cert.getNotBefore(), "%d/%m/%Y - %H:%M:%S")
                                     + "\nValidade: " + data(cert.getNotAfter(), "%d/%m/%Y - %H:%M:%S"));
        dica(item.btConfigura, i18n("Opções do certificado"));
        CallbackGtk::conecta(item.btConfigura, "clicked", [this, uuid](GtkButton*) {
            comAlerta("callback_bt_configura", obtemJanela(), [&] {
                if (const int i = indiceDe(uuid); i >= 0)
                    callback_bt_configura(i);
            });
        });
        item.ajustaSwitch(chave.isHabilitado());
    } else if (chave.possuiRestricaoUso()) {
        const std::string completa = Conf::mensagemRestricaoDeUso(chave.getProdutoRestricaoUso());
        gtk_label_set_text(GTK_LABEL(item.labelSubjectCn),
                           Conf::mensagemRestricaoDeUsoResumida(chave.getProdutoRestricaoUso()).c_str());
        gtk_label_set_text(GTK_LABEL(item.labelValidade), i18n("Uso restrito"));
        for (GtkWidget* w : {item.labelSubjectCn, item.labelValidade, item.btConfigura})
            dica(w, completa);
        imagem(item.imgBtConfigura, "icon_error.png");
        for (GtkWidget* w : {item.labelSubjectCn, item.labelIdentificadorCertificado, item.labelValidade, item.btConfigura})
            gtk_widget_set_sensitive(w, TRUE);
        gtk_widget_set_sensitive(item.switchAtivo, FALSE);
        gtk_widget_set_opacity(item.certificadoLista, 0.85);
    } else {
        gtk_switch_set_active(GTK_SWITCH(item.switchAtivo), FALSE);
        gtk_label_set_text(GTK_LABEL(item.labelValidade), i18n("E. pendente"));
        dica(item.labelValidade, i18n("Emissão pendente"));
        gtk_widget_set_sensitive(item.certificadoLista, FALSE);
        imagem(item.imgBtConfigura, "icon_info.png");
        gtk_widget_set_sensitive(item.imgBtConfigura, TRUE);
        dica(item.imgBtConfigura, i18n("Emissão de certificado pendente.\nRealize a validação presencial, caso já tenha "
                                       "realizado, tente novamente mais tarde ou entre em contato com a Autoridade "
                                       "Certificadora."));
    }
    gtk_widget_set_size_request(item.linha, -1, -1);
    gtk_container_add(GTK_CONTAINER(item.linha), item.certificadoLista);
    // The row reads as its first column, or the second when the first is empty (a pending key).
    const char* primeira = gtk_label_get_text(GTK_LABEL(item.labelSubjectCn));
    nomeia(item.linha, *primeira ? primeira : gtk_label_get_text(GTK_LABEL(item.labelIdentificadorCertificado)));
    gtk_widget_show_all(item.certificadoLista);
    atualizaIndicadorCertificado(item, tokensChave_, tokensCompartimento_);
    desfaz.feito = true;
    linha = item;
    if (alturaLinha_ <= 0)
        gtk_widget_get_preferred_height(linha.linha, nullptr, &alturaLinha_);
}

void QorTascorDlg::alternaCertificados(ItemCompartimento& item)
{
    const bool revelado = gtk_revealer_get_reveal_child(GTK_REVEALER(item.revealer));
    gtk_revealer_set_reveal_child(GTK_REVEALER(item.revealer), !revelado);
    imagem(item.imgBtRevelaCertificados, revelado ? "icon_right.png" : "icon_down.png");
}

// --- row state ---

namespace {

// The switch whose "state-set" handler runs, with the state asked of it. The switch takes that
// state once the handler returns, so a different state shown meanwhile would be undone (and
// would run the handler again): it is shown right after the handler instead, as it is when the
// handler fails.
class PedidoSwitch {
public:
    PedidoSwitch(GtkWidget* sw, bool pedido, std::function<void()> mostraDepois)
        : sw_(sw), pedido_(pedido), mostraDepois_(std::move(mostraDepois)), anterior_(atual),
          excecoes_(std::uncaught_exceptions())
    {
        atual = this;
    }
    ~PedidoSwitch()
    {
        atual = anterior_;
        if (adiado_ || std::uncaught_exceptions() > excecoes_)
            CallbackGtk::posta(std::move(mostraDepois_));
    }
    PedidoSwitch(const PedidoSwitch&) = delete;
    PedidoSwitch& operator=(const PedidoSwitch&) = delete;

    // Whether showing the state on the switch waits until its handler has returned.
    static bool adia(GtkWidget* sw, bool estado)
    {
        for (PedidoSwitch* p = atual; p; p = p->anterior_)
            if (p->sw_ == sw && p->pedido_ != estado)
                return p->adiado_ = true;
        return false;
    }

private:
    static inline PedidoSwitch* atual = nullptr;
    GtkWidget* sw_;
    bool pedido_;
    std::function<void()> mostraDepois_;
    PedidoSwitch* anterior_;
    int excecoes_;
    bool adiado_ = false;
};

} // namespace

void ItemCertificado::ajustaSwitch(bool estado)
{
    if (!materializado())
        return;
    if (PedidoSwitch::adia(switchAtivo, estado))
        return;
    if (idSinalSwitch)
        CallbackGtk::desconecta(switchAtivo, idSinalSwitch);
    idSinalSwitch = 0;
    dica(switchAtivo, estado ? i18n("Desabilitar Certificado") : i18n("Habilitar Certificado"));
    gtk_switch_set_active(GTK_SWITCH(switchAtivo), estado);
    gtk_switch_set_state(GTK_SWITCH(switchAtivo), estado);
    QorTascorDlg* j = janela;
    const std::string uuid = chave->getUuid();
    idSinalSwitch = CallbackGtk::conecta(switchAtivo, "state-set", [j, uuid](GtkSwitch* s, gboolean pedido) -> gboolean {
        const PedidoSwitch emCurso(GTK_WIDGET(s), pedido, [vida = j->vida(), uuid] {
            if (QorTascorDlg* janela = *vida)
                janela->mostraEstadoChave(uuid);
        });
        if (const int i = j->indiceDe(uuid); i >= 0)
            j->callback_switch_ativo(i, pedido);
        return FALSE;
    }, FALSE);
}

void ItemCertificado::mostraEstado(bool estado)
{
    // A row without its widgets reads its key's state when they are made.
    if (!materializado())
        return;
    for (GtkWidget* w : {labelSubjectCn, labelIdentificadorCertificado, labelValidade, btRevogaPreAutorizacao, btConfigura})
        gtk_widget_set_sensitive(w, estado);
    ajustaSwitch(estado);
}

void ItemCertificado::habilita(bool estado)
{
    mostraEstado(estado);
    if (!estado && janela->indiceSelecionado() == indice)
        janela->callback_bt_certInfo_fechar(indice);
}

void ItemCertificado::botaoPreAutorizar()
{
    if (!botaoAcaoInfo)
        return;
    if (chave->possuiRestricaoUso()) {
        gtk_button_set_label(GTK_BUTTON(botaoAcaoInfo), i18n("Certificado de uso restrito"));
        gtk_widget_set_sensitive(botaoAcaoInfo, FALSE);
    } else {
        gtk_button_set_label(GTK_BUTTON(botaoAcaoInfo), "Pré-autorizar assinaturas");
    }
    gtk_widget_set_name(botaoAcaoInfo, "fLaranja_lBranca");
}

void ItemCertificado::botaoRevogar()
{
    if (!botaoAcaoInfo)
        return;
    gtk_button_set_label(GTK_BUTTON(botaoAcaoInfo), "Revogar pré-autorização");
    gtk_widget_set_name(botaoAcaoInfo, "fBranco_lVermelha");
}

void QorTascorDlg::ajustaSwitchTodos(bool estado)
{
    GtkSwitch* sw = GTK_SWITCH(switchAtivoAll_);
    if (idSinalSwitchTodos_ && static_cast<bool>(gtk_switch_get_active(sw)) == estado
        && static_cast<bool>(gtk_switch_get_state(sw)) == estado)
        return;
    if (PedidoSwitch::adia(switchAtivoAll_, estado))
        return;
    if (idSinalSwitchTodos_)
        CallbackGtk::desconecta(switchAtivoAll_, idSinalSwitchTodos_);
    idSinalSwitchTodos_ = 0;
    const char* texto = estado ? "Desabilitar todos os Certificados" : "Habilitar todos os Certificados";
    dica(switchAtivoAll_, texto);
    nomeia(switchAtivoAll_, "Todos os certificados ativos");
    gtk_switch_set_active(GTK_SWITCH(switchAtivoAll_), estado);
    gtk_switch_set_state(GTK_SWITCH(switchAtivoAll_), estado);
    idSinalSwitchTodos_ = CallbackGtk::conecta(switchAtivoAll_, "state-set", [this](GtkSwitch* s, gboolean pedido) -> gboolean {
        const PedidoSwitch emCurso(GTK_WIDGET(s), pedido, [vida = vida_] {
            if (QorTascorDlg* janela = *vida)
                janela->ajustaSwitchTodosPelasChaves();
        });
        callback_switch_ativo_all(pedido);
        return FALSE;
    }, FALSE);
}

void QorTascorDlg::ajustaSwitchTodosPelasChaves()
{
    bool algum = false, todos = true;
    for (const auto& k : chaves_)
        if (k->getCertificado()) {
            algum = true;
            todos = todos && k->isHabilitado();
        }
    ajustaSwitchTodos(algum && todos);
}

void QorTascorDlg::mostraEstadoChave(const std::string& uuidChave)
{
    if (const int i = indiceDe(uuidChave); i >= 0)
        itensCertificado_[i].mostraEstado(itensCertificado_[i].chave->isHabilitado());
    ajustaSwitchTodosPelasChaves();
}

void QorTascorDlg::marcaItem(int indice)
{
    const ItemCertificado& item = itemPronto(indice);
    classe(item.linha, "itemSelecionado");
    classe(item.btConfigura, "itemSelecionado");
}

void QorTascorDlg::desmarcaItem(int indice)
{
    if (indice < 0 || indice >= static_cast<int>(itensCertificado_.size()))
        return;
    const ItemCertificado& item = itensCertificado_[indice];
    if (!item.materializado())
        return;
    gtk_style_context_remove_class(gtk_widget_get_style_context(item.linha), "itemSelecionado");
    gtk_style_context_remove_class(gtk_widget_get_style_context(item.btConfigura), "itemSelecionado");
}

void QorTascorDlg::escondePainel(bool atrasado)
{
    gtk_revealer_set_reveal_child(GTK_REVEALER(revealerCertificado_), FALSE);
    GtkWidget* painel = painelPreAutorizacao_ ? painelPreAutorizacao_ : painelInfo_;
    // The information panel waits aside, held by the window, while the pre-authorisation panel
    // shows.
    if (painelPreAutorizacao_ && painelInfo_ && !gtk_widget_get_parent(painelInfo_)) {
        gtk_widget_destroy(painelInfo_);
        g_object_unref(painelInfo_);
    }
    painelPreAutorizacao_ = nullptr;
    painelInfo_ = nullptr;
    for (ItemCertificado& item : itensCertificado_)
        item.botaoAcaoInfo = nullptr;
    if (!painel)
        return;
    if (!atrasado) {
        if (gtk_widget_get_parent(painel) == viewInfoCertificado_)
            gtk_container_remove(GTK_CONTAINER(viewInfoCertificado_), painel);
        return;
    }
    // The revealer's transition plays before the panel goes.
    concluiRemocaoAtrasada();
    remocaoAtrasada.container = GTK_WIDGET(g_object_ref(viewInfoCertificado_));
    remocaoAtrasada.widget = GTK_WIDGET(g_object_ref(painel));
    remocaoAtrasada.fonte = CallbackGtk::postaApos(300, [] {
        remocaoAtrasada.fonte = 0;
        removePainelAtrasado();
    });
}

// --- indicators ---

void QorTascorDlg::atualizaIndicadores()
{
    VudIvaConf::ValidadesTokens tokens = VudIvaConf::getInstance(false).validadesTokens();
    tokensChave_ = std::move(tokens.chaves);
    tokensCompartimento_ = std::move(tokens.compartimentos);
    for (ItemCertificado& item : itensCertificado_)
        if (item.materializado())
            atualizaIndicadorCertificado(item, tokensChave_, tokensCompartimento_);
    for (ItemCompartimento& item : itensCompartimento_)
        atualizaIndicadorCompartimento(item, tokensCompartimento_);
}

void QorTascorDlg::atualizaIndicadorCertificado(ItemCertificado& item,
                                                const std::map<std::string, std::int64_t>& tokensChave,
                                                const std::map<std::string, std::int64_t>& tokensCompartimento)
{
    const auto& chave = chaves_[item.indice];
    if (!chave->getCertificado()) {
        gtk_widget_hide(item.btRevogaPreAutorizacao);
        return;
    }
    std::int64_t validade = -1;
    if (const auto it = tokensChave.find(chave->getUuid()); it != tokensChave.end()) {
        validade = it->second;
    } else if (const auto c = chave->getCompartimento()) {
        if (const auto ic = tokensCompartimento.find(c->getUuid()); ic != tokensCompartimento.end())
            validade = ic->second;
    }
    if (validade < 0) {
        gtk_widget_hide(item.btRevogaPreAutorizacao);
        return;
    }
    dica(item.btRevogaPreAutorizacao,
         Internacionalizacao::i18n_args("Assinaturas pré-autorizadas até %s.", data(validade, "%d/%m/%Y - %H:%M")));
    gtk_widget_show(item.btRevogaPreAutorizacao);
}

void QorTascorDlg::atualizaIndicadorCompartimento(ItemCompartimento& item,
                                                  const std::map<std::string, std::int64_t>& tokensCompartimento)
{
    const auto it = tokensCompartimento.find(item.compartimento->getUuid());
    if (it == tokensCompartimento.end()) {
        gtk_widget_hide(item.btInfoRevogarPreCompartimento);
        return;
    }
    dica(item.btInfoRevogarPreCompartimento,
         Internacionalizacao::i18n_args("Assinaturas pré-autorizadas para todos os certificados do compartimento até %s.",
                                        data(it->second, "%d/%m/%Y - %H:%M")));
    gtk_widget_show(item.btInfoRevogarPreCompartimento);
}

// --- panel ---

bool QorTascorDlg::temPreAutorizacao(const std::shared_ptr<API::Chave>& chave)
{
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    if (conf.existeTokenAssinatura(chave->getUuid(), ""))
        return true;
    const auto c = chave->getCompartimento();
    const std::string uuid = c ? c->getUuid() : conf.getUuidCompartimentoFromUuidChave(chave->getUuid());
    return conf.existeTokenAssinaturaCompartimento(uuid);
}

std::string QorTascorDlg::textoTitular(const API::Compartimento& c)
{
    std::ostringstream s;
    s << "Titular: " << c.getTitularNome();
    s << "\n" << (c.getTitularCpfCnpj().size() < 15 ? "CPF" : "CPNJ") << ": " << c.getTitularCpfCnpj();
    if (!c.getVinculoRazaoSocial().empty())
        s << "\nVinculo: " << c.getVinculoRazaoSocial() << " - " << "\nCNPJ: " << c.getVinculoCnpj();
    s << "\nTipo: " << API::Credenciais::Credencial::tipoToString(c.getTipo());
    return s.str();
}

void QorTascorDlg::callback_bt_configura(int a)
{
    if (indiceSelecionado_ == -1) {
        indiceSelecionado_ = a;
        exibeInfoCertificado(a);
        marcaItem(a);
    } else {
        const int s = indiceSelecionado_;
        imagem(itemPronto(s).imgBtConfigura, "icon_config.png");
        dica(itemPronto(s).btConfigura, i18n("Opções do certificado"));
        desmarcaItem(s);
        if (a == s) {
            escondePainel(true);
            indiceSelecionado_ = -1;
            return;
        }
        escondePainel(false);
        indiceSelecionado_ = a;
        exibeInfoCertificado(a);
        marcaItem(a);
    }
    dica(itemPronto(a).btConfigura, i18n("Fechar"));
}

void QorTascorDlg::callback_bt_certInfo_fechar(int indice)
{
    if (indice >= 0)
        imagem(itemPronto(indice).imgBtConfigura, "icon_config.png");
    if (indiceSelecionado_ >= 0) {
        dica(itemPronto(indiceSelecionado_).btConfigura, i18n("Opções do certificado"));
        escondePainel(true);
        desmarcaItem(indiceSelecionado_);
    }
    indiceSelecionado_ = -1;
}

void QorTascorDlg::exibeInfoCertificado(unsigned indice)
{
    ItemCertificado& item = itemPronto(static_cast<int>(indice));
    const std::shared_ptr<API::Chave> chave = item.chave;
    gtk_revealer_set_reveal_child(GTK_REVEALER(revealerCertificado_), TRUE);
    GtkBuilder* builder = carregaLayout("InfoCertificado");
    struct Libera {
        GtkBuilder* b;
        ~Libera() { g_object_unref(b); }
    } libera{builder};
    GtkWidget *box = nullptr, *boxInfo = nullptr, *fechar = nullptr, *acao = nullptr, *lbId = nullptr,
              *lbTamanho = nullptr, *lbEmissao = nullptr, *lbValidade = nullptr;
    obtemWidgets(builder, "InfoCertificado",
                 {{"box_infoCertificados", &box},
                  {"box_infoCertificado", &boxInfo},
                  {"bt_certInfo_fechar", &fechar},
                  {"bt_certInfo_preAutorizar", &acao},
                  {"label_identificadorCertificado", &lbId},
                  {"label_tamanhoChave", &lbTamanho},
                  {"label_emissaoCertificado", &lbEmissao},
                  {"label_validadeCertificado", &lbValidade}});
    concluiRemocaoAtrasada();
    painelInfo_ = box;
    item.botaoAcaoInfo = acao;
    const auto& certificado = chave->getCertificado();
    if (identificaKms()) {
        gtk_label_set_text(GTK_LABEL(lbId), chave->getIdentificador().c_str());
        std::string tamanho;
        switch (chave->tamanhoModulo()) {
        case 128: tamanho = i18n("RSA - 1024 (Fraco)"); break;
        case 256: tamanho = i18n("RSA - 2048 (Forte)"); break;
        case 512: tamanho = i18n("RSA - 4096 (Muito Forte)"); break;
        default: tamanho = "RSA - " + std::to_string(8 * chave->tamanhoModulo());
        }
        gtk_label_set_text(GTK_LABEL(lbTamanho), tamanho.c_str());
        if (certificado) {
            gtk_label_set_text(GTK_LABEL(lbEmissao), data(certificado->getNotBefore(), "%d/%m/%Y").c_str());
            gtk_label_set_text(GTK_LABEL(lbValidade), data(certificado->getNotAfter(), "%d/%m/%Y").c_str());
        }
    } else {
        gtk_widget_hide(boxInfo);
        gtk_widget_set_no_show_all(boxInfo, TRUE);
    }
    static const char* const campos[] = {"CN", "E", "O", "OU", "C", "ST", "L"};
    for (const char* lado : {"subject", "issuer"}) {
        // A key without certificate (pending or restricted) has no names to show.
        std::shared_ptr<API::DistinguishedName> dn;
        if (certificado)
            dn = std::strcmp(lado, "subject") == 0 ? certificado->getSubject() : certificado->getIssuer();
        for (const char* campo : campos) {
            GObject* nome = gtk_builder_get_object(builder, (std::string("label_") + lado + "_" + campo).c_str());
            GObject* valor = gtk_builder_get_object(builder, (std::string("label_") + lado + "_value_" + campo).c_str());
            if (!nome || !valor)
                continue;
            std::string texto;
            if (dn) {
                const std::string f = campo;
                texto = f == "CN" ? dn->getCommonName() : f == "E" ? dn->getEmail() : f == "O" ? dn->getOrganization()
                      : f == "OU" ? dn->getOrganizationalUnit() : f == "C" ? dn->getCountry()
                      : f == "ST" ? dn->getState() : dn->getLocality();
            }
            if (texto.empty()) {
                gtk_widget_hide(GTK_WIDGET(nome));
                gtk_widget_hide(GTK_WIDGET(valor));
                gtk_widget_set_no_show_all(GTK_WIDGET(nome), TRUE);
                gtk_widget_set_no_show_all(GTK_WIDGET(valor), TRUE);
                continue;
            }
            gtk_label_set_ellipsize(GTK_LABEL(valor), PANGO_ELLIPSIZE_END);
            gtk_label_set_max_width_chars(GTK_LABEL(valor), 40);
            gtk_label_set_text(GTK_LABEL(valor), texto.c_str());
            const std::string d = std::string(gtk_label_get_text(GTK_LABEL(nome))) + " " + texto;
            dica(GTK_WIDGET(nome), d);
            dica(GTK_WIDGET(valor), d);
        }
    }
    if (temPreAutorizacao(chave))
        item.botaoRevogar();
    else
        item.botaoPreAutorizar();
    gtk_widget_set_name(fechar, "fBranco_lPreta");
    const int i = static_cast<int>(indice);
    CallbackGtk::conecta(fechar, "clicked", [this, i](GtkButton*) { callback_bt_certInfo_fechar(i); });
    CallbackGtk::conecta(acao, "clicked", [this, i](GtkButton*) {
        comAlerta("callback_bt_infoCert_acao", obtemJanela(), [&] { callback_bt_infoCert_acao(i); });
    });
    gtk_container_add(GTK_CONTAINER(viewInfoCertificado_), painelInfo_);
    gtk_widget_show_all(painelInfo_);
    imagem(item.imgBtConfigura, "icon_quit.png");
}

void QorTascorDlg::callback_bt_infoCert_acao(int indice)
{
    Gui::getTaskManager().cancelAll();
    const auto chave = itensCertificado_.at(indice).chave;
    const bool tem = temPreAutorizacao(chave);
    logDe("callback_bt_infoCert_acao")
        .information("[KMS][REVOG] callback_bt_infoCert_acao: chave=" + chave->getUuid()
                     + " temPreAutorizacao=" + (tem ? "true" : "false"));
    if (tem)
        bt_infoCert_revogar(indice);
    else
        exibePainelPreAutorizacao(indice);
}

void QorTascorDlg::exibePainelPreAutorizacao(int indice)
{
    const auto chave = itensCertificado_.at(indice).chave;
    if (painelInfo_ && gtk_widget_get_parent(painelInfo_) == viewInfoCertificado_) {
        g_object_ref(painelInfo_);
        gtk_container_remove(GTK_CONTAINER(viewInfoCertificado_), painelInfo_);
    }
    GtkBuilder* builder = carregaLayout("preAutorizarAssinatura");
    struct Libera {
        GtkBuilder* b;
        ~Libera() { g_object_unref(b); }
    } libera{builder};
    GtkWidget *painel = nullptr, *lbCertificado = nullptr, *infoDescricao = nullptr, *infoCertificado = nullptr,
              *voltar = nullptr, *preAutorizar = nullptr;
    obtemWidgets(builder, "preAutorizarAssinatura",
                 {{"box_preAutorizarAssinatura", &painel},
                  {"ck_preAutorizarCompartimento", &ckPreAutorizarCompartimento_},
                  {"box_preAutorizar_certificado", &boxPreAutorizarCertificado_},
                  {"entry_preAutorizar_descricao", &entryPreAutorizarDescricao_},
                  {"combo_preAutorizao_validade", &comboPreAutorizaoValidade_},
                  {"label_pre_certificado", &lbCertificado},
                  {"info_preAutorizar_descricao", &infoDescricao},
                  {"info_certificado", &infoCertificado},
                  {"bt_preAutorizar_voltar", &voltar},
                  {"bt_preAutorizar", &preAutorizar}});
    painelPreAutorizacao_ = painel;
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(comboPreAutorizaoValidade_), "1 Semana");
    const std::string rotulo = identificaKms() ? chave->getIdentificador() : nomeComum(*chave);
    gtk_label_set_text(GTK_LABEL(lbCertificado), rotulo.c_str());
    gtk_label_set_ellipsize(GTK_LABEL(lbCertificado), PANGO_ELLIPSIZE_END);
    gtk_label_set_max_width_chars(GTK_LABEL(lbCertificado), 36);
    dica(lbCertificado, rotulo);
    dica(infoDescricao, i18n("A descrição da assinatura será utilizada no histórico de operações do certificado."));
    if (chave->getCertificado())
        dica(infoCertificado, Util::infoCertificado(*chave->getCertificado()));
    const std::string descricao =
        VudIvaConf::getInstance(false).autoPreencherPreAutorizacao()
            ? Internacionalizacao::i18n_args("Autorizar o usuário %s do computador %s a realizar assinaturas automaticamente.",
                                             Conf::Util::currentUserName(), Conf::Util::getComputerName())
            : std::string(i18n("Autorizar assinaturas."));
    gtk_entry_set_text(GTK_ENTRY(entryPreAutorizarDescricao_), descricao.c_str());
    gtk_widget_set_name(voltar, "fBranco_lPreta");
    gtk_container_add(GTK_CONTAINER(viewInfoCertificado_), painel);
    gtk_widget_show_all(painel);
    if (Conf::InstallConf::getValue("PRE_AUTORIZAR_COMPARTIMENTO") == "1")
        CallbackGtk::conecta(ckPreAutorizarCompartimento_, "toggled", [this](GtkToggleButton* b) {
            gtk_widget_set_sensitive(boxPreAutorizarCertificado_, !gtk_toggle_button_get_active(b));
        });
    else
        gtk_widget_set_visible(ckPreAutorizarCompartimento_, FALSE);
    CallbackGtk::conecta(voltar, "clicked", [this, indice](GtkButton*) {
        comAlerta("callback_bt_preAutorizar_voltar", obtemJanela(), [&] { callback_bt_preAutorizar_voltar(indice); });
    });
    CallbackGtk::conecta(preAutorizar, "clicked", [this, indice](GtkButton*) {
        comAlerta("bt_infoCert_preAutorizar", obtemJanela(), [&] { bt_infoCert_preAutorizar(indice); });
    });
    gtk_widget_set_name(preAutorizar, "fLaranja_lBranca");
}

void QorTascorDlg::callback_bt_preAutorizar_voltar(int indice)
{
    if (painelPreAutorizacao_) {
        gtk_widget_destroy(painelPreAutorizacao_);
        painelPreAutorizacao_ = nullptr;
    }
    if (painelInfo_) {
        gtk_widget_destroy(painelInfo_);
        g_object_unref(painelInfo_);
        painelInfo_ = nullptr;
    }
    exibeInfoCertificado(indice);
}

void QorTascorDlg::bt_infoCert_preAutorizar(int indice)
{
    Poco::Logger& log = logDe("bt_infoCert_preAutorizar");
    Gui::getTaskManager().cancelAll();
    const auto chave = itensCertificado_.at(indice).chave;
    const int posicao = gtk_combo_box_get_active(GTK_COMBO_BOX(comboPreAutorizaoValidade_));
    if (posicao < 0 || posicao >= static_cast<int>(std::size(kValidades))) {
        log.error("Throw: ExcecaoSistema() ");
        throw Qor::ExcecaoSistema("");
    }
    const std::string aplicacao = i18n("!{APP_NAME}");
    const std::string descricao = gtk_entry_get_text(GTK_ENTRY(entryPreAutorizarDescricao_));
    const auto validade = static_cast<std::uint32_t>(kValidades[posicao]);
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    const auto compartimento = conf.getCompartimentoDaChave(chave->getUuid(), false);
    try {
        if (gtk_widget_get_visible(ckPreAutorizarCompartimento_)
            && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(ckPreAutorizarCompartimento_))) {
            if (!compartimento) {
                log.error("Compartimento nulo ao tentar pré-autorizar assinaturas para o compartimento.");
                return;
            }
            for (const auto& k : conf.getChaves(compartimento, false))
                if (k->possuiRestricaoUso()) {
                    log.warning("[TASCOR][restricaoDeUso] Pré-autorização de compartimento bloqueada: compartimento="
                                + compartimento->getUuid() + " chave_restrita=" + k->getUuid());
                    Gui::alertar(Conf::mensagemRestricaoDeUso(k->getProdutoRestricaoUso()), "Atenção!");
                    return;
                }
            log.information("Acessando a tela para pré-autorizar assinaturas para o compartimento: '"
                            + compartimento->getTitularNome() + "'");
            const API::TermoDePreAutorizacao termo(aplicacao, descricao, 10000000, validade);
            App::OperacoesWebServiceApp::preAutorizaCompartimento(*compartimento, termo, obtemJanela());
            recarregaLista();
        } else {
            const auto restricao = conf.restricaoDeUsoChave(chave->getUuid());
            if (restricao.possuiRestricao) {
                log.warning("[TASCOR][restricaoDeUso] Pré-autorização por certificado bloqueada: chave=" + chave->getUuid()
                            + " produto='" + restricao.produto + "'");
                Gui::alertar(Conf::mensagemRestricaoDeUso(restricao.produto), "Atenção!");
                return;
            }
            const API::TermoDePreAutorizacao termo(aplicacao, descricao, 10000000, validade,
                                                   API::ContextoDeAssinatura(*chave, true));
            log.information("Acessando a tela para pré-autorizar assinaturas para o certificado: '"
                            + AtualizacaoCertificados::mascaraDocumento(
                                AtualizacaoCertificados::nomeSemDocumento(nomeDaChave(*chave)))
                            + "'");
            App::OperacoesWebServiceApp::preAutorizaPc(*compartimento, termo, obtemJanela());
            callback_bt_preAutorizar_voltar(indice);
            atualizaIndicadores();
            // The service's answer may have stored nothing: the button says what the store holds.
            if (temPreAutorizacao(chave))
                itensCertificado_[indice].botaoRevogar();
            else
                itensCertificado_[indice].botaoPreAutorizar();
        }
        log.information("[TASCOR] bt_infoCert_preAutorizar: cancelando tasks residuais do OTP");
        Gui::getTaskManager().cancelAll();
    } catch (const ExcecaoOperacaoCancelada&) {
        log.information("[TASCOR] Pré-autorização cancelada pelo usuário.");
    } catch (const std::exception& e) {
        log.error(e.what());
    }
}

void QorTascorDlg::bt_infoCert_revogar(int indice)
{
    Poco::Logger& log = logDe("bt_infoCert_revogar");
    const auto chave = itensCertificado_.at(indice).chave;
    const std::string uuid = chave->getUuid();
    log.information("[KMS][REVOG] bt_infoCert_revogar: chave=" + uuid + " aguardando confirmação do usuário");
    bool confirmado = false;
    {
        ConfirmaDlg confirma("", "", "");
        confirma.exibeDlg(obtemJanela(), true, false);
        confirmado = confirma.obtemConfirmacao();
    }
    if (!confirmado) {
        log.information("[KMS][REVOG] bt_infoCert_revogar: usuário cancelou a revogação de pré-autorização para a chave="
                        + uuid);
        return;
    }
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    const auto c = chave->getCompartimento();
    const bool doCompartimento =
        conf.existeTokenAssinaturaCompartimento(c ? c->getUuid() : conf.getUuidCompartimentoFromUuidChave(uuid));
    log.information("[KMS][REVOG] bt_infoCert_revogar: confirmado, chave=" + uuid + " cn='"
                    + AtualizacaoCertificados::mascaraDocumento(AtualizacaoCertificados::nomeSemDocumento(nomeDaChave(*chave)))
                    + "' revogarTokenCompartimento=" + (doCompartimento ? "true" : "false"));
    const Vida vida = vida_;
    const bool revogou = App::OperacoesWebServiceApp::autoRevogaAutorizacao(uuid, "", obtemJanela());
    log.information(std::string("[KMS][REVOG] bt_infoCert_revogar: autoRevogaAutorizacao retornou revogou=")
                    + (revogou ? "true" : "false") + " chave=" + uuid);
    // The revocation ran a loop of its own: the rows may have been rebuilt meanwhile.
    if (!*vida)
        return;
    if (doCompartimento) {
        if (revogou)
            recarregaLista();
        return;
    }
    for (ItemCertificado& item : itensCertificado_)
        if (item.chave->getUuid() == uuid && revogou && !temPreAutorizacao(item.chave))
            item.botaoPreAutorizar();
    atualizaIndicadores();
}

void QorTascorDlg::callback_bt_infoRevogarPreCompartimento(int indiceCompartimento)
{
    const std::string uuid = itensCompartimento_.at(indiceCompartimento).compartimento->getUuid();
    bool confirmado = false;
    {
        ConfirmaDlg confirma("Revogar pré-autorização de assinatura",
                             "Você deseja revogar pré-autorização de assinatura para todos os certificados desse "
                             "compartimento?",
                             "Revogar");
        confirma.exibeDlg(obtemJanela(), true, false);
        confirmado = confirma.obtemConfirmacao();
    }
    if (confirmado && App::OperacoesWebServiceApp::autoRevogaAutorizacaoCompartimento(uuid, nullptr))
        recarregaLista();
}

// --- switches ---

void QorTascorDlg::alteraStatusCertificado(const std::shared_ptr<API::Chave>& chave, bool habilitar)
{
    const auto compartimento = chave->getCompartimento();
    if (habilitar) {
        if (!compartimento)
            throw Qor::ExcecaoSistema("Chave sem compartimento: " + chave->getUuid());
        KSP::ConfiguradorKSP::getInstance().adicionaCertificado(*compartimento, *chave);
    } else {
        KSP::ConfiguradorKSP::getInstance().removeChave(*chave);
    }
    chave->setHabilitado(habilitar);
    VudIvaConf::getInstance(false).setChaveAtiva(*chave, habilitar);
}

namespace {

// The enabled state the store holds for the key; what it showed when the store cannot say.
bool estadoGuardado(const API::Chave& chave)
{
    try {
        return VudIvaConf::getInstance(false).getChaveAtiva(chave.getUuid());
    } catch (const std::exception& e) {
        logDe("estadoGuardado").error(e.what());
        return chave.isHabilitado();
    }
}

} // namespace

void QorTascorDlg::callback_switch_ativo(int indice, bool estado)
{
    ItemCertificado& item = itensCertificado_.at(indice);
    const auto chave = item.chave;
    try {
        alteraStatusCertificado(chave, estado);
    } catch (const std::exception& e) {
        const std::string motivo = dynamic_cast<const Qor::Exception*>(&e)
                                       ? dynamic_cast<const Qor::Exception*>(&e)->fullText() : e.what();
        logDe("callback_switch_ativo").error("Falha ao alterar o certificado " + chave->getUuid() + ": " + motivo);
        chave->setHabilitado(estadoGuardado(*chave));
        const std::string texto = std::string(estado ? "Não foi possível habilitar o certificado "
                                                     : "Não foi possível desabilitar o certificado ")
                                  + nomeDaChave(*chave) + ".\n" + motivo;
        // After the switch's signal is done with.
        CallbackGtk::posta([vida = vida_, texto] {
            if (QorTascorDlg* janela = *vida)
                App::exibeAlerta(texto, "Atenção!", janela->obtemJanela());
        });
    }
    item.habilita(chave->isHabilitado());
    ajustaSwitchTodosPelasChaves();
}

QorTascorDlg::AtualizadorStatusCertificado::AtualizadorStatusCertificado(std::vector<std::shared_ptr<API::Chave>> chaves,
                                                                         bool estado,
                                                                         std::shared_ptr<App::QorStatusDlg> dlg,
                                                                         std::shared_ptr<std::string> falha)
    : Poco::Task("AtualizadorStatusCertificado"), chaves_(std::move(chaves)), estado_(estado), dlg_(std::move(dlg)),
      falha_(std::move(falha))
{
}

QorTascorDlg::AtualizadorStatusCertificado::~AtualizadorStatusCertificado() = default;

void QorTascorDlg::AtualizadorStatusCertificado::runTask()
{
    const App::Progresso progresso(dlg_);
    progresso.iniciaEtapa(estado_ ? "Instalando certificados." : "Desabilitando certificados.");
    for (const auto& chave : chaves_) {
        try {
            alteraStatusCertificado(chave, estado_);
        } catch (const std::exception& e) {
            const auto* q = dynamic_cast<const Qor::Exception*>(&e);
            *falha_ = nomeDaChave(*chave) + ": " + (q ? q->fullText() : e.what());
            logDe("AtualizadorStatusCertificado::runTask").error("Falha ao alterar o certificado " + *falha_);
            progresso.concluiEtapa(false, "Erro: " + *falha_);
            progresso.encerra(false);
            return;
        }
    }
    progresso.encerra(true);
}

void QorTascorDlg::callback_switch_ativo_all(bool estado)
{
    const auto dlg = QorStatusDlg::cria("Processando, aguarde.", false);
    Gui::getTaskManager().cancelAll();
    aguardaTarefas();
    std::vector<std::shared_ptr<API::Chave>> alvo;
    for (const auto& k : chaves_)
        if (k->getCertificado() && k->isHabilitado() != estado)
            alvo.push_back(k);
    auto falha = std::make_shared<std::string>();
    const Vida vida = vida_;
    App::executaEEspera(new AtualizadorStatusCertificado(alvo, estado, dlg, falha), dlg);
    if (!*vida)
        return;
    // Every row shows what the store now holds, whatever part of the run went through.
    for (ItemCertificado& item : itensCertificado_)
        if (item.chave->getCertificado()) {
            item.chave->setHabilitado(estadoGuardado(*item.chave));
            item.habilita(item.chave->isHabilitado());
        }
    ajustaSwitchTodosPelasChaves();
    if (!falha->empty())
        CallbackGtk::posta([vida, texto = "Não foi possível alterar o certificado " + *falha] {
            if (QorTascorDlg* janela = *vida)
                App::exibeAlerta(texto, "Atenção!", janela->obtemJanela());
        });
}

// --- header buttons ---

void QorTascorDlg::atualizaCertificados(int motivo, bool comProgresso, bool forcaReconstrucao)
{
    std::shared_ptr<QorStatusDlg> dlg;
    if (comProgresso)
        dlg = QorStatusDlg::cria("Atualizando certificados", true);
    Gui::getTaskManager().cancelAll();
    aguardaTarefas();
    iniciaTarefa(new AtualizadorCacheDeChaves(vida_, motivo, dlg, forcaReconstrucao), dlg);
    if (dlg)
        dlg->exibeDlg(obtemJanela(), true, false);
}

void QorTascorDlg::callback_bt_atualiza()
{
    logDe("callback_bt_atualiza").information("Acessando a tela para atualizar a lista de certificados.");
    atualizaCertificados(AtualizacaoCertificados::botao_atualizar, true, false);
}

void QorTascorDlg::callback_bt_loginUsuario()
{
    Poco::Logger& log = logDe("callback_bt_loginUsuario");
    log.information("Acessando a tela para adicionar novo usuário.");
    Gui::getTaskManager().cancelAll();
    QorAcessoUsuarioDlg::JanelaPrincipal principal;
    principal.dlg = this;
    principal.reconstroiLista = [vida = vida_] {
        ThreadGtk::executa([&] {
            if (QorTascorDlg* janela = *vida)
                janela->reconstroiLista();
        });
    };
    try {
        QorAcessoUsuarioDlg::exibeAcessoUsuario(principal);
    } catch (const ExcecaoOperacaoCancelada&) {
    } catch (const std::exception& e) {
        log.error(e.what());
    }
}

void QorTascorDlg::callback_bt_removerUsuario()
{
    Poco::Logger& log = logDe("callback_bt_removerUsuario");
    log.information("Acessando a tela para remover usuário.");
    Gui::getTaskManager().cancelAll();
    const std::list<std::string> usuarios = VudIvaConf::getInstance(false).getListaUsuarios();
    if (usuarios.empty()) {
        App::exibeAlerta("Nenhum usuário cadastrado.", "Remoção de usuário", obtemJanela());
        return;
    }
    std::string removido;
    {
        QorRemoverUsuarioDlg dlg(usuarios);
        dlg.exibeDlg(obtemJanela(), true, false);
        if (dlg.obtemResultado())
            removido = dlg.usuarioRemovido();
    }
    if (removido.empty())
        return;
    log.information("Usuário removido: " + removido);
    atualizaCertificados(AtualizacaoCertificados::remocao_conta, false, true);
}

void QorTascorDlg::callback_bt_relatorioErro()
{
    gtk_popover_popdown(GTK_POPOVER(popoverAjuda_));
    RelatorioSuporteDlg::exibeRelatorioSuporte("App Desktop", true, obtemJanela());
}

void QorTascorDlg::callback_bt_faq()
{
    gtk_popover_popdown(GTK_POPOVER(popoverAjuda_));
    const std::string link = i18n("!{LINK_AJUDA_FAQ}");
    std::string caminho = link;
    if (const auto esquema = link.find("://"); esquema != std::string::npos) {
        const auto barra = link.find('/', esquema + 3);
        // A scheme and host without a path: the site's root.
        caminho = barra == std::string::npos ? "" : link.substr(barra);
    }
    if (caminho.empty() || caminho[0] != '/')
        caminho = "/" + caminho;
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    const std::string base = caminho.rfind("/kms/", 0) == 0 ? conf.getUrlWs() : conf.getUrlPortal();
    Conf::Util::executaBrowserUrl(base + caminho);
}

void QorTascorDlg::callback_bt_comprarCertificado()
{
    QorRedirecionaWebDlg::exibeRedireciona(
        i18n("Comprar certificado"), i18n("Acesse o !{SISTEMA_CLOUD_NOME} para comprar certificado."),
        i18n("No !{SISTEMA_CLOUD_NOME} você pode comprar certificado emitindo nas ACs parceiras, em outras ACs através "
             "de geração de CSR ou importar um certificado A1."),
        i18n("Ir para o !{SISTEMA_CLOUD_NOME}"),
        VudIvaConf::getInstance(false).getUrlPortal() + "/home/publico/portal/certificado/comprar.jsf", obtemJanela());
}

// --- about box ---

namespace {

void quebraLinhas(std::istream& entrada, std::ostream& saida, std::size_t largura)
{
    std::string palavra;
    std::size_t linha = 0;
    char c = 0, anterior = 'x';
    while (entrada.get(c)) {
        ++linha;
        if (linha >= largura) {
            saida << '\n' << (palavra.empty() ? std::string() : palavra.substr(1));
            linha = palavra.empty() ? 0 : palavra.size() - 1;
            palavra.clear();
        } else if (std::isspace(static_cast<unsigned char>(c)) && !std::isspace(static_cast<unsigned char>(anterior))) {
            saida << palavra;
            palavra.clear();
        }
        palavra += c;
        anterior = c;
    }
    saida << palavra;
}

const std::string& textoDireitosAutorais()
{
    static const std::string texto = std::string("© ") + i18n("!{NOME_EMPRESA}");
    return texto;
}

} // namespace

void QorTascorDlg::exibeSobre()
{
    const std::string pasta = diretorioResources();
    GdkPixbuf* logo = gdk_pixbuf_new_from_file((pasta + "/QorCloud64x64.png").c_str(), nullptr);
    std::ifstream arquivo(pasta + "/Copyright.txt");
    std::ostringstream licenca;
    if (arquivo)
        quebraLinhas(arquivo, licenca, 60);
    const std::string autor = i18n("!{NOME_EMPRESA} <!{E_MAIL_SUPORTE}>");
    const gchar* autores[] = {autor.c_str(), nullptr};
    GtkWidget* sobre = gtk_about_dialog_new();
    GtkAboutDialog* d = GTK_ABOUT_DIALOG(sobre);
    gtk_about_dialog_set_program_name(d, i18n("!{APP_NAME}"));
    gtk_about_dialog_set_version(d, i18n("!{QOR_GERENCIADOR_KMS_VERSAO}"));
    gtk_about_dialog_set_copyright(d, textoDireitosAutorais().c_str());
    gtk_about_dialog_set_comments(d, i18n("!{DLG_SOBRE_COMMENTS}"));
    gtk_about_dialog_set_license(d, Conf::Util::convert_codePage_to_utf8(licenca.str()).c_str());
    gtk_about_dialog_set_license_type(d, GTK_LICENSE_CUSTOM);
    gtk_about_dialog_set_wrap_license(d, TRUE);
    gtk_about_dialog_set_website(d, i18n("!{DLG_SOBRE_WEBSITE}"));
    gtk_about_dialog_set_website_label(d, i18n("!{APP_NAME}"));
    gtk_about_dialog_set_authors(d, autores);
    if (logo) {
        gtk_about_dialog_set_logo(d, logo);
        g_object_unref(logo);
        // The logo tells whose program this is, to a screen reader too.
        if (GtkWidget* imagem = primeiraImagem(sobre))
            gtk_widget_set_tooltip_text(imagem, i18n("!{APP_NAME}"));
    }
    gtk_window_set_title(GTK_WINDOW(sobre), i18n("!{DLG_SOBRE_TITULO}"));
    atk_object_set_name(gtk_widget_get_accessible(sobre), i18n("!{DLG_SOBRE_TITULO}"));
    gtk_window_set_resizable(GTK_WINDOW(sobre), FALSE);
    gtk_window_set_transient_for(GTK_WINDOW(sobre), GTK_WINDOW(obtemJanela()));
    CallbackGtk::conecta(sobre, "response", [](GtkDialog* caixa, gint) { gtk_widget_destroy(GTK_WIDGET(caixa)); });
    CallbackGtk::conecta(sobre, "activate-link", [](GtkAboutDialog*, gchar*) -> gboolean {
        Conf::Util::executaBrowserUrl(i18n("!{LINK_SOBRE}"));
        return TRUE;
    }, TRUE);
    acompanhaTextos(sobre);
    gtk_widget_show(sobre);
}

} // namespace Qor::KMS::Plugin
