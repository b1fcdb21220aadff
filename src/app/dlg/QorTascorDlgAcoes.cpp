// The main window's actions: the header buttons, the popover entries, the row and all-rows
// switches and the about box.
#include <Qor/KMS/Plugin/QorTascorDlg.h>

#include "QorTascorDlgComum.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/App/Tarefas.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/KSP/ConfiguradorKSP.h>
#include <Qor/KMS/Plugin/Acessibilidade.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/ConfiguracaoPrivacidadeDlg.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/ModeloListaChaves.h>
#include <Qor/KMS/Plugin/QorAcessoUsuarioDlg.h>
#include <Qor/KMS/Plugin/QorConfiguracoesWeb.h>
#include <Qor/KMS/Plugin/QorGerenciarCompartimentoDlg.h>
#include <Qor/KMS/Plugin/QorRedirecionaWebDlg.h>
#include <Qor/KMS/Plugin/QorRemoverUsuarioDlg.h>
#include <Qor/KMS/Plugin/RelatorioSuporteDlg.h>

#include <Poco/TaskManager.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace Qor::KMS::Plugin {

using Conf::VudIvaConf;
using namespace QorTascorDlgComum;
using namespace ModeloListaChaves;

namespace {

// Searches depth first and returns the first image found, the widget itself included, or null when
// there is none.
GtkWidget* primeiraImagem(GtkWidget* w)
{
    if (GTK_IS_IMAGE(w))
        return w;
    GtkWidget* achada = nullptr;
    if (GTK_IS_CONTAINER(w)) {
        GList* filhos = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* f = filhos; f && !achada; f = f->next)
            achada = primeiraImagem(GTK_WIDGET(f->data));
        // Frees the list's nodes alone; the widgets in it still belong to their container.
        g_list_free(filhos);
    }
    return achada;
}

} // namespace

// --- wiring ---

void QorTascorDlg::conectaAcoes(GtkWidget* frameMaisOpcoes, GtkWidget* frameAjuda)
{
    // Binds a button to a method without parameters; the method pointer is copied into the
    // handler, so it outlives this call.
    const auto clique = [this](GtkWidget* botao, void (QorTascorDlg::*metodo)()) {
        CallbackGtk::conecta(botao, "clicked", [this, metodo](GtkButton*) { (this->*metodo)(); });
    };
    clique(btAdicionaUsuario_, &QorTascorDlg::callback_bt_loginUsuario);
    clique(btRemoverUsuario_, &QorTascorDlg::callback_bt_removerUsuario);
    clique(btComprarCertificado_, &QorTascorDlg::callback_bt_comprarCertificado);
    clique(btAtualiza_, &QorTascorDlg::callback_bt_atualiza);

    // Each popover entry pops its popover down before it acts.
    struct Entrada {
        // Pointers to members, not widgets, so that one static table serves whichever window is
        // being built.
        GtkWidget* QorTascorDlg::*botao;
        GtkWidget* QorTascorDlg::*popover;
        void (QorTascorDlg::*acao)();
    };
    static const Entrada entradas[] = {
        {&QorTascorDlg::btConfigurarConexao_, &QorTascorDlg::popoverMaisOpcoes_, &QorTascorDlg::callback_bt_configurarConexao},
        {&QorTascorDlg::btPrivacidade_, &QorTascorDlg::popoverMaisOpcoes_, &QorTascorDlg::callback_bt_privacidade},
        {&QorTascorDlg::btGerenciaCertificados_, &QorTascorDlg::popoverMaisOpcoes_,
         &QorTascorDlg::callback_bt_gerenciaCertificados},
        {&QorTascorDlg::btRelatorioErro_, &QorTascorDlg::popoverAjuda_, &QorTascorDlg::callback_bt_relatorioErro},
        {&QorTascorDlg::btFaq_, &QorTascorDlg::popoverAjuda_, &QorTascorDlg::callback_bt_faq},
        {&QorTascorDlg::btAtualizacao_, &QorTascorDlg::popoverAjuda_, &QorTascorDlg::callback_bt_atualizacao},
        {&QorTascorDlg::btSobre_, &QorTascorDlg::popoverAjuda_, &QorTascorDlg::callback_bt_sobre},
    };
    for (const Entrada& e : entradas)
        CallbackGtk::conecta(this->*e.botao, "clicked", [this, e](GtkButton*) {
            // The popover member is read at the click, not when the handler is connected. That is
            // why the loop may run before the popovers are created below.
            gtk_popover_popdown(GTK_POPOVER(this->*e.popover));
            (this->*e.acao)();
        });

    popoverMaisOpcoes_ = gtk_popover_new(btMaisOpcoes_);
    gtk_container_add(GTK_CONTAINER(popoverMaisOpcoes_), frameMaisOpcoes);
    popoverAjuda_ = gtk_popover_new(btAjuda_);
    gtk_container_add(GTK_CONTAINER(popoverAjuda_), frameAjuda);
    CallbackGtk::conecta(btMaisOpcoes_, "clicked", [this](GtkButton*) {
        // The frame's content has to be shown before the popover opens. Entries marked no-show-all
        // in the constructor stay hidden.
        gtk_widget_show_all(popoverMaisOpcoes_);
        gtk_popover_popup(GTK_POPOVER(popoverMaisOpcoes_));
    });
    CallbackGtk::conecta(btAjuda_, "clicked", [this](GtkButton*) {
        gtk_widget_show_all(popoverAjuda_);
        gtk_popover_popup(GTK_POPOVER(popoverAjuda_));
    });
}

// --- switches ---

void QorTascorDlg::ajustaSwitchTodos(bool estado)
{
    // Brings the switch to a state computed by the program without this counting as a user's
    // request: the handler is taken off, the state set and the handler connected again.
    GtkSwitch* sw = GTK_SWITCH(switchAtivoAll_);
    // Position and state are compared separately, as GTK keeps them apart. While no handler is
    // connected, as on the first call, the work is done even if both already match, since it also
    // sets the texts and the handler.
    if (idSinalSwitchTodos_ && static_cast<bool>(gtk_switch_get_active(sw)) == estado
        && static_cast<bool>(gtk_switch_get_state(sw)) == estado)
        return;
    // A true result ends the call here, with the switch and its handler left as they are.
    if (PedidoSwitch::adia(switchAtivoAll_, estado))
        return;
    // gtk_switch_set_active emits state-set, so with the handler still connected this adjustment
    // would start a change of all the certificates.
    if (idSinalSwitchTodos_)
        CallbackGtk::desconecta(switchAtivoAll_, idSinalSwitchTodos_);
    idSinalSwitchTodos_ = 0;
    const char* texto = estado ? "Desabilitar todos os Certificados" : "Habilitar todos os Certificados";
    dica(switchAtivoAll_, texto);
    nomeia(switchAtivoAll_, "Todos os certificados ativos");
    gtk_switch_set_active(GTK_SWITCH(switchAtivoAll_), estado);
    gtk_switch_set_state(GTK_SWITCH(switchAtivoAll_), estado);
    idSinalSwitchTodos_ = CallbackGtk::conecta(switchAtivoAll_, "state-set", [this](GtkSwitch* s, gboolean pedido) -> gboolean {
        // Exists until the handler returns. callback_switch_ativo_all ends by calling
        // ajustaSwitchTodos again, so that call comes while this object is alive. Its callback
        // works out the state from the keys anew and holds vida, since the window may be gone by
        // then.
        const PedidoSwitch emCurso(GTK_WIDGET(s), pedido, [vida = vida_] {
            if (QorTascorDlg* janela = *vida)
                janela->ajustaSwitchTodosPelasChaves();
        });
        callback_switch_ativo_all(pedido);
        // FALSE lets GTK's own handler go on and apply the requested state.
        return FALSE;
    }, FALSE);
}

// The switch is on when there is at least one certificate and all are active: two active out of
// three give off, and so does a list without certificates.
void QorTascorDlg::ajustaSwitchTodosPelasChaves()
{
    const EstadoChaves estado = estadoDasChaves(chaves_);
    ajustaSwitchTodos(estado.algumCertificado && estado.todosAtivos);
}

void QorTascorDlg::mostraEstadoChave(const std::string& uuidChave)
{
    // A key without a row gives a negative index; then no row is touched, but the switch for all
    // is still brought up to date.
    if (const int i = indiceDe(uuidChave); i >= 0)
        itensCertificado_[i].mostraEstado(itensCertificado_[i].chave->isHabilitado());
    ajustaSwitchTodosPelasChaves();
}
// Enables or disables one key in three steps: the KSP configuration, the flag in memory, the
// stored setting. An exception stops the sequence where it occurs, so callers read the stored
// state back afterwards. It also runs on a task's thread, so it must not touch widgets.
void QorTascorDlg::alteraStatusCertificado(const std::shared_ptr<API::Chave>& chave, bool habilitar)
{
    const auto compartimento = chave->getCompartimento();
    if (habilitar) {
        // A compartment is needed only to enable; a key without one can still be disabled.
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
    // A shared pointer of its own keeps the key alive through the calls below, whatever becomes of
    // the row.
    const auto chave = item.chave;
    try {
        alteraStatusCertificado(chave, estado);
    } catch (const std::exception& e) {
        const std::string motivo = dynamic_cast<const Qor::Exception*>(&e)
                                       ? dynamic_cast<const Qor::Exception*>(&e)->fullText() : e.what();
        logDe("callback_switch_ativo").error("Falha ao alterar o certificado " + chave->getUuid() + ": " + motivo);
        // The change may have stopped halfway. If storing fails while enabling, the flag is
        // already true but the store may still say false; reading the store puts the flag back to
        // false.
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
    // Runs after success and failure alike, so the row shows the key's real flag and not the
    // position the user asked for.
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

// Stops at the first failure. With three keys and the second failing, the first stays changed and
// the third is not tried; callback_switch_ativo_all then reads the stored states to show that mix.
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
    // Earlier tasks are stopped and awaited before the keys are examined, so that none of them
    // alters the keys while the targets are being picked.
    Gui::getTaskManager().cancelAll();
    aguardaTarefas();
    std::vector<std::shared_ptr<API::Chave>> alvo;
    // Takes the keys that have a certificate and are not yet in the requested state, so those
    // already right are not installed or removed again.
    for (const auto& k : chaves_)
        if (k->getCertificado() && k->isHabilitado() != estado)
            alvo.push_back(k);
    // Shared with the task, which writes it on failure. The text then holds at least the ": "
    // after the name, so an empty string means that nothing failed.
    auto falha = std::make_shared<std::string>();
    // Copied to a local because the window may be destroyed during the wait below, and its members
    // could then no longer be read.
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
    // Stays null when no progress was asked for, and also when cria gives none; the task then runs
    // without a box.
    std::shared_ptr<QorStatusDlg> dlg;
    if (comProgresso)
        dlg = QorStatusDlg::cria("Atualizando certificados", true);
    // The running tasks are ended before the new one starts, so two refreshes do not work on the
    // keys at once.
    Gui::getTaskManager().cancelAll();
    aguardaTarefas();
    // Passing dlg here as well lets the task's end conclude the box, even if the task itself did
    // not report an outcome.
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
    // May be called from another thread and after the window is gone. It therefore goes over to
    // the GTK thread first and tests vida there.
    principal.reconstroiLista = [vida = vida_] {
        ThreadGtk::executa([&] {
            if (QorTascorDlg* janela = *vida)
                janela->reconstroiLista();
        });
    };
    // A cancelled login is a normal way out and leaves no trace in the log; another standard
    // exception is logged without a message to the user.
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
    // Stays empty unless the dialog reports success, so it also tells a cancelled or failed
    // removal from a completed one. The inner block destroys the dialog before the list is
    // refreshed.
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
    // Refreshes without a progress box but with the list's rebuild forced.
    atualizaCertificados(AtualizacaoCertificados::remocao_conta, false, true);
}

// --- popover entries ---

void QorTascorDlg::callback_bt_configurarConexao()
{
    QorConfiguracoesWeb dlg(false);
    dlg.exibeDlg(obtemJanela(), true, false);
}

void QorTascorDlg::callback_bt_privacidade()
{
    ConfiguracaoPrivacidadeDlg dlg;
    dlg.exibeDlg(obtemJanela(), true, false);
}

void QorTascorDlg::callback_bt_gerenciaCertificados()
{
    Gui::getTaskManager().cancelAll();
    // Copied out of the dialog so that the dialog is gone before the follow-up starts, which may
    // open a progress box of its own.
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
}

void QorTascorDlg::callback_bt_atualizacao()
{
    Gui::verificaNovaVersaoGerenciador(true, true);
}

void QorTascorDlg::callback_bt_sobre()
{
    exibeSobre();
}

void QorTascorDlg::callback_bt_relatorioErro()
{
    RelatorioSuporteDlg::exibeRelatorioSuporte("App Desktop", true, obtemJanela());
}

// Opens the help page on a configured server: only the path of the configured link is used, and
// its scheme and host are replaced by the base address chosen below.
void QorTascorDlg::callback_bt_faq()
{
    const std::string link = i18n("!{LINK_AJUDA_FAQ}");
    std::string caminho = link;
    if (const auto esquema = link.find("://"); esquema != std::string::npos) {
        const auto barra = link.find('/', esquema + 3);
        // A scheme and host without a path: the site's root.
        caminho = barra == std::string::npos ? "" : link.substr(barra);
    }
    // Makes sure that a slash stands between base and path: "ajuda" becomes "/ajuda", and an empty
    // path becomes "/".
    if (caminho.empty() || caminho[0] != '/')
        caminho = "/" + caminho;
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    // rfind with position 0 tests the beginning only. "/kms/x" goes to the web service address,
    // while "/kms" without the second slash goes to the portal.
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

// Breaks text at blanks so that lines stay below a width counted in bytes. palavra holds the
// pending word with its leading blank, and linha counts the bytes of the current line. With width
// 8, "abc defgh" reaches 8 at the g: a line break and "def" are written, linha becomes 3, and "gh"
// follows, which gives "abc" and "defgh".
void quebraLinhas(std::istream& entrada, std::ostream& saida, std::size_t largura)
{
    std::string palavra;
    std::size_t linha = 0;
    // The start value is a non-blank, so a blank at the very beginning counts as the end of an
    // empty word. The casts below are needed because accented bytes can be negative as plain char,
    // which std::isspace does not accept.
    char c = 0, anterior = 'x';
    while (entrada.get(c)) {
        ++linha;
        if (linha >= largura) {
            // The break takes the place of the blank that leads the pending word, so substr(1)
            // leaves it out.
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
    // The last word has no blank after it to push it out.
    saida << palavra;
}

// Built on the first call and kept in a static, so the reference stays valid for callers.
const std::string& textoDireitosAutorais()
{
    static const std::string texto = std::string("© ") + i18n("!{NOME_EMPRESA}");
    return texto;
}

} // namespace

void QorTascorDlg::exibeSobre()
{
    const std::string pasta = diretorioResources();
    // Null when the image cannot be loaded; the box is then shown without setting a logo.
    GdkPixbuf* logo = gdk_pixbuf_new_from_file((pasta + "/QorCloud64x64.png").c_str(), nullptr);
    std::ifstream arquivo(pasta + "/Copyright.txt");
    std::ostringstream licenca;
    // Without the file the licence text is simply empty. The wrapping comes before the conversion
    // to UTF-8, so the 60 counts bytes as they stand in the file.
    if (arquivo)
        quebraLinhas(arquivo, licenca, 60);
    const std::string autor = i18n("!{NOME_EMPRESA} <!{E_MAIL_SUPORTE}>");
    // GTK expects the list to end in null. The pointer refers to autor's text, so autor must live
    // until the call that sets the authors.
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
        // The about dialog holds its own reference to the logo, so the one from loading is given
        // back.
        g_object_unref(logo);
        // The logo tells whose program this is, to a screen reader too.
        if (GtkWidget* imagem = primeiraImagem(sobre))
            gtk_widget_set_tooltip_text(imagem, i18n("!{APP_NAME}"));
    }
    gtk_window_set_title(GTK_WINDOW(sobre), i18n("!{DLG_SOBRE_TITULO}"));
    atk_object_set_name(gtk_widget_get_accessible(sobre), i18n("!{DLG_SOBRE_TITULO}"));
    gtk_window_set_resizable(GTK_WINDOW(sobre), FALSE);
    gtk_window_set_transient_for(GTK_WINDOW(sobre), GTK_WINDOW(obtemJanela()));
    // The box is shown without waiting for an answer, so nobody is left to destroy it afterwards;
    // its response, the close button included, does that.
    CallbackGtk::conecta(sobre, "response", [](GtkDialog* caixa, gint) { gtk_widget_destroy(GTK_WIDGET(caixa)); });
    // Whichever link is activated, the configured address is opened. TRUE stops GTK from opening
    // the link itself as well.
    CallbackGtk::conecta(sobre, "activate-link", [](GtkAboutDialog*, gchar*) -> gboolean {
        Conf::Util::executaBrowserUrl(i18n("!{LINK_SOBRE}"));
        return TRUE;
    }, TRUE);
    acompanhaTextos(sobre);
    gtk_widget_show(sobre);
}

} // namespace Qor::KMS::Plugin
