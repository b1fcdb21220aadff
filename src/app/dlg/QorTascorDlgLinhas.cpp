// The main window's rows: a compartment's row, a key's row made as it comes near the view, their
// state, selection mark and pre-authorisation indicators.
#include <Qor/KMS/Plugin/QorTascorDlg.h>

#include "QorTascorDlgComum.h"

#include <Qor/KMS/Conf/RestricaoDeUsoTexto.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/ModeloListaChaves.h>

#include <algorithm>
#include <sstream>

namespace Qor::KMS::Plugin {

using Conf::VudIvaConf;
using namespace QorTascorDlgComum;
using namespace ModeloListaChaves;

// Estimates how many rows fill the view, with four to spare. A height of 600 and rows of 36 give
// 16 + 4 = 20.
std::size_t QorTascorDlg::linhasIniciais() const
{
    // Before the first layout the view's height is not known yet: the window's is.
    int altura = gtk_widget_get_allocated_height(gtk_widget_get_parent(listCompartimentos_));
    // GTK reports a height of 1 for a widget that has no allocation yet.
    if (altura <= 1)
        gtk_window_get_size(GTK_WINDOW(obtemJanela()), nullptr, &altura);
    // 36 stands in until materializa has measured a real row.
    const int linha = alturaLinha_ > 0 ? alturaLinha_ : 36;
    return static_cast<std::size_t>(std::max(altura, 0) / linha) + 4;
}

// Many requests in a row, as while scrolling, end in a single pass: the flag turns away further
// ones until the posted call runs.
void QorTascorDlg::agendaMaterializacao()
{
    if (materializacaoAgendada_)
        return;
    materializacaoAgendada_ = true;
    CallbackGtk::posta([vida = vida_] {
        if (QorTascorDlg* janela = *vida) {
            // Cleared before the pass, so a request made during it schedules another one instead
            // of being lost.
            janela->materializacaoAgendada_ = false;
            janela->materializaVisiveis();
        }
    });
}

// Makes the widgets of rows within one page above and one page below the visible part. With the
// view at 1000 and a page of 400, that is from 600 to 1800, so a short scroll meets rows already
// made.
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
        // Rows further down can only lie lower, so the search ends here. This holds as long as
        // itensCertificado_ follows the order on screen.
        if (y > fundo)
            break;
        // The bottom edge is compared, so a row that is partly inside the range is made as well.
        if (y + altura >= topo)
            materializa(item);
    }
}

// For callers that need the row's widgets, whether or not it has come near the view. An index out
// of range throws from at(). The reference points into itensCertificado_, so it must not be kept
// across a rebuild of the list.
ItemCertificado& QorTascorDlg::itemPronto(int indice)
{
    ItemCertificado& item = itensCertificado_.at(indice);
    materializa(item);
    return item;
}

// Builds a compartment's row from its layout and adds it to the main list; the rows of its keys go
// later into its inner list box, through criaItemCertificado.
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
    // Handlers keep the uuid and look the index up at each click, because positions can change
    // while the uuid still names the same compartment. One that is not found gives a negative
    // index and the click does nothing. Both the phone button and the arrow use this handler.
    const auto alterna = [this, uuid](GtkButton*) {
        if (const int i = indiceCompartimentoDe(uuid); i >= 0)
            alternaCertificados(itensCompartimento_[i]);
    };
    // An icon alone: the pointer reads the name a screen reader reads.
    dica(btConf, atk_object_get_name(gtk_widget_get_accessible(btConf)));
    classe(btConf, "button_transparente");
    CallbackGtk::conecta(btConf, "clicked", alterna);
    imagem(imgConf, "icon_phone.png");
    const std::string texto = nomeDoCompartimento(c);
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
    // Key rows take their place by the position stored on them, whatever the order in which they
    // are added.
    gtk_list_box_set_sort_func(GTK_LIST_BOX(item.listBoxCertificados), porOrdem, nullptr, nullptr);
    // Has to come before the gtk_widget_show_all below, which would otherwise reveal the
    // indicator. Whether it shows is decided by atualizaIndicadorCompartimento.
    gtk_widget_set_no_show_all(item.btInfoRevogarPreCompartimento, TRUE);
    item.linha = gtk_list_box_row_new();
    gtk_container_add(GTK_CONTAINER(item.linha), caixa);
    ordena(item.linha, ordem);
    nomeia(item.linha, texto);
    gtk_widget_show_all(item.linha);
    gtk_widget_hide(item.btInfoRevogarPreCompartimento);
    gtk_container_add(GTK_CONTAINER(listCompartimentos_), item.linha);
}

// Adds a key's row, at first an empty one in most cases, so that a long list opens without
// building widgets for rows out of view. The row already has its position, its accessible name and
// a height; materializa fills it in later.
void QorTascorDlg::criaItemCertificado(ItemCertificado& item, ItemCompartimento& compartimento, bool comWidgets)
{
    item.linha = gtk_list_box_row_new();
    // Set before the row is added, since the list box sorts it on insertion by this value.
    ordena(item.linha, static_cast<std::size_t>(item.indice));
    item.listaPai = compartimento.listBoxCertificados;
    // A restricted key without a certificate offers nothing to select. A pending key, also without
    // a certificate, keeps its row selectable.
    if (!item.chave->getCertificado() && item.chave->possuiRestricaoUso()) {
        gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(item.linha), FALSE);
        gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(item.linha), FALSE);
    }
    // Read before its widgets are made, as the key it stands for.
    nomeia(item.linha, nomeDaChave(*item.chave));
    gtk_widget_show(item.linha);
    gtk_container_add(GTK_CONTAINER(compartimento.listBoxCertificados), item.linha);
    // The first row made tells every other row's height.
    if (comWidgets || alturaLinha_ <= 0)
        materializa(item);
    else
        gtk_widget_set_size_request(item.linha, -1, alturaLinha_);
}

// Fills a row with its widgets, once; later calls return at once. The content follows one of three
// cases: a key with a certificate, a key of restricted use, or a key whose issuance is pending.
// The indicator is then set from the tokens last read, and the copy is written back to the list.
void QorTascorDlg::materializa(ItemCertificado& linha)
{
    if (linha.materializado())
        return;
    // Made aside: a failure leaves the row as it was, to be tried again.
    ItemCertificado item = linha;
    struct Desfaz {
        // References to the copy's fields, not values: they are filled after this guard is made,
        // and it has to see what they hold when it runs.
        GtkBuilder*& builder;
        GtkWidget*& conteudo;
        bool feito = false;
        ~Desfaz()
        {
            if (feito)
                return;
            // Destroying the content also takes it out of the row, if it had already been added.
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
    // The second column shows the key's identifier where the installation uses KMS identifiers,
    // otherwise the holder of its compartment.
    const std::string segunda =
        identificaKms() ? chave.getIdentificador() : VudIvaConf::getInstance(false).titularCompartimentoDaChave(chave);
    gtk_label_set_text(GTK_LABEL(item.labelIdentificadorCertificado), segunda.c_str());
    dica(item.labelIdentificadorCertificado, segunda);
    gtk_label_set_ellipsize(GTK_LABEL(item.labelSubjectCn), PANGO_ELLIPSIZE_END);
    gtk_label_set_ellipsize(GTK_LABEL(item.labelIdentificadorCertificado), PANGO_ELLIPSIZE_END);
    classe(item.btConfigura, "button_transparente");
    classe(item.btRevogaPreAutorizacao, "button_transparente");
    // Takes the uuid, not the index, for the same reason as the compartment's handlers: the row
    // may stand elsewhere by the time of the click.
    CallbackGtk::conecta(item.btRevogaPreAutorizacao, "clicked", [this, uuid](GtkButton*) {
        logDe("callback_bt_revogaPreAutorizacao").information("[KMS][REVOG] callback_bt_revogaPreAutorizacao: chave=" + uuid);
        if (const int i = indiceDe(uuid); i >= 0)
            bt_infoCert_revogar(i);
    });
    const std::string nome = nomeDaChave(chave);
    nomeia(item.switchAtivo, "Certificado ativo: " + nome);
    gtk_widget_set_no_show_all(item.btRevogaPreAutorizacao, TRUE);
    // A key without a certificate starts out as disabled, which greys its labels and buttons; the
    // branches below then adjust what their case needs.
    item.mostraEstado(chave.getCertificado() ? chave.isHabilitado() : false);
    if (chave.getCertificado()) {
        const auto& cert = *chave.getCertificado();
        gtk_label_set_text(GTK_LABEL(item.labelValidade), data(cert.getNotAfter(), "%d/%m/%Y").c_str());
        dica(item.labelValidade, "Emissão: " + data(cert.getNotBefore(), "%d/%m/%Y - %H:%M:%S")
                                     + "\nValidade: " + data(cert.getNotAfter(), "%d/%m/%Y - %H:%M:%S"));
        dica(item.btConfigura, i18n("Opções do certificado"));
        // Connected in this branch alone: in the other two the button only carries an explanation
        // and opens no panel.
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
        // Undoes the greying by mostraEstado(false) above, so the explanation stays readable,
        // while the switch remains out of reach and the slight fade marks the row.
        for (GtkWidget* w : {item.labelSubjectCn, item.labelIdentificadorCertificado, item.labelValidade, item.btConfigura})
            gtk_widget_set_sensitive(w, TRUE);
        gtk_widget_set_sensitive(item.switchAtivo, FALSE);
        gtk_widget_set_opacity(item.certificadoLista, 0.85);
    } else {
        gtk_switch_set_active(GTK_SWITCH(item.switchAtivo), FALSE);
        gtk_label_set_text(GTK_LABEL(item.labelValidade), i18n("E. pendente"));
        dica(item.labelValidade, i18n("Emissão pendente"));
        // Turns off the whole content, switch included: nothing can be done with the key until its
        // certificate exists.
        gtk_widget_set_sensitive(item.certificadoLista, FALSE);
        imagem(item.imgBtConfigura, "icon_info.png");
        gtk_widget_set_sensitive(item.imgBtConfigura, TRUE);
        const char* explicacao = i18n("Emissão de certificado pendente.\nRealize a validação presencial, caso já tenha "
                                      "realizado, tente novamente mais tarde ou entre em contato com a Autoridade "
                                      "Certificadora.");
        dica(item.imgBtConfigura, explicacao);
        // The button shows the pending issuance, not the options: it reads so, with the
        // explanation the icon gives.
        AtkObject* botao = gtk_widget_get_accessible(item.btConfigura);
        atk_object_set_name(botao, i18n("Emissão pendente"));
        atk_object_set_description(botao, explicacao);
    }
    // Drops the fixed height given to the empty row, so the content decides it from now on.
    gtk_widget_set_size_request(item.linha, -1, -1);
    gtk_container_add(GTK_CONTAINER(item.linha), item.certificadoLista);
    // The row reads as its first column, or the second when the first is empty (a pending key).
    const char* primeira = gtk_label_get_text(GTK_LABEL(item.labelSubjectCn));
    nomeia(item.linha, *primeira ? primeira : gtk_label_get_text(GTK_LABEL(item.labelIdentificadorCertificado)));
    gtk_widget_show_all(item.certificadoLista);
    // Comes after the row is shown, as this call alone decides whether the revoke button appears;
    // no_show_all kept it out of the step before.
    atualizaIndicadorCertificado(item, tokensChave_, tokensCompartimento_);
    // From here the widgets belong to the row, and the guard must leave them alone.
    desfaz.feito = true;
    linha = item;
    // The first finished row gives its natural height, which then sizes the empty rows and the
    // estimate in linhasIniciais.
    if (alturaLinha_ <= 0)
        gtk_widget_get_preferred_height(linha.linha, nullptr, &alturaLinha_);
}

// The state is read before it is flipped, so the icon matches the result: pointing right once
// folded, down once revealed.
void QorTascorDlg::alternaCertificados(ItemCompartimento& item)
{
    const bool revelado = gtk_revealer_get_reveal_child(GTK_REVEALER(item.revealer));
    gtk_revealer_set_reveal_child(GTK_REVEALER(item.revealer), !revelado);
    imagem(item.imgBtRevelaCertificados, revelado ? "icon_right.png" : "icon_down.png");
}

// Shows a state on the switch without running its handler as though the user had asked for it. The
// handler is disconnected, the switch is set, and a new handler is connected.
void ItemCertificado::ajustaSwitch(bool estado)
{
    if (!materializado())
        return;
    // Nothing has been touched at this point. The PedidoSwitch in the running handler notes the
    // request and posts mostraEstadoChave when it ends.
    if (PedidoSwitch::adia(switchAtivo, estado))
        return;
    // Setting the switch active emits "state-set", which would call callback_switch_ativo and
    // start an operation nobody requested.
    if (idSinalSwitch)
        CallbackGtk::desconecta(switchAtivo, idSinalSwitch);
    idSinalSwitch = 0;
    dica(switchAtivo, estado ? i18n("Desabilitar Certificado") : i18n("Habilitar Certificado"));
    // The switch keeps the slider's position and its underlying state apart; both are set so that
    // they agree.
    gtk_switch_set_active(GTK_SWITCH(switchAtivo), estado);
    gtk_switch_set_state(GTK_SWITCH(switchAtivo), estado);
    // The handler takes the window and the uuid rather than this item: materializa calls here on a
    // local copy that is gone by the time the switch is used.
    QorTascorDlg* j = janela;
    const std::string uuid = chave->getUuid();
    idSinalSwitch = CallbackGtk::conecta(switchAtivo, "state-set", [j, uuid](GtkSwitch* s, gboolean pedido) -> gboolean {
        // Lives until the handler returns, so it covers the whole callback. Say the user asks for
        // true and the callback wants false shown: ajustaSwitch defers it, the switch takes true,
        // and the posted call then shows the state for that key. The liveness token covers a
        // window closed in between.
        const PedidoSwitch emCurso(GTK_WIDGET(s), pedido, [vida = j->vida(), uuid] {
            if (QorTascorDlg* janela = *vida)
                janela->mostraEstadoChave(uuid);
        });
        if (const int i = j->indiceDe(uuid); i >= 0)
            j->callback_switch_ativo(i, pedido);
        // FALSE lets GTK's default handler run, which brings the switch to the requested state.
        return FALSE;
    }, FALSE);
}

void ItemCertificado::mostraEstado(bool estado)
{
    // A row without its widgets reads its key's state when they are made.
    if (!materializado())
        return;
    // The switch is left out on purpose: with the rest of the row greyed, it is the way to enable
    // the key again.
    for (GtkWidget* w : {labelSubjectCn, labelIdentificadorCertificado, labelValidade, btRevogaPreAutorizacao, btConfigura})
        gtk_widget_set_sensitive(w, estado);
    ajustaSwitch(estado);
}

// Shows the new state and, when a key is disabled while it is the selected one, closes its side
// panel, so that no options stay open for it.
void ItemCertificado::habilita(bool estado)
{
    mostraEstado(estado);
    if (!estado && janela->indiceSelecionado() == indice)
        janela->callback_bt_certInfo_fechar(indice);
}

// Puts the side panel's action button in its "pre-authorise" form, and does nothing while the item
// has no such button. botaoRevogar is its counterpart.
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
    // The widget name is what the style sheet selects on, so changing it changes the button's
    // colours.
    gtk_widget_set_name(botaoAcaoInfo, "fLaranja_lBranca");
}

void ItemCertificado::botaoRevogar()
{
    if (!botaoAcaoInfo)
        return;
    gtk_button_set_label(GTK_BUTTON(botaoAcaoInfo), "Revogar pré-autorização");
    gtk_widget_set_name(botaoAcaoInfo, "fBranco_lVermelha");
}

// Goes through itemPronto because the options button is marked too and has to exist, so marking a
// row far from the view makes its widgets.
void QorTascorDlg::marcaItem(int indice)
{
    const ItemCertificado& item = itemPronto(indice);
    classe(item.linha, "itemSelecionado");
    classe(item.btConfigura, "itemSelecionado");
}

void QorTascorDlg::desmarcaItem(int indice)
{
    // Unlike marcaItem, accepts an index that names no row, such as -1 for no selection or one
    // left from a longer list.
    if (indice < 0 || indice >= static_cast<int>(itensCertificado_.size()))
        return;
    const ItemCertificado& item = itensCertificado_[indice];
    // A row without widgets cannot carry the mark, since marking makes them.
    if (!item.materializado())
        return;
    gtk_style_context_remove_class(gtk_widget_get_style_context(item.linha), "itemSelecionado");
    gtk_style_context_remove_class(gtk_widget_get_style_context(item.btConfigura), "itemSelecionado");
}

// Reads the token validities once and applies them to the whole list. They are kept in members so
// that a row made later shows its indicator from the same values, without another read.
void QorTascorDlg::atualizaIndicadores()
{
    VudIvaConf::ValidadesTokens tokens = VudIvaConf::getInstance(false).validadesTokens();
    tokensChave_ = std::move(tokens.chaves);
    tokensCompartimento_ = std::move(tokens.compartimentos);
    // Rows still empty are passed over; materializa sets their indicator when it fills them.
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
    // The item's index is also its key's position in chaves_, so the two lists must be rebuilt
    // together. The access is unchecked.
    const auto& chave = chaves_[item.indice];
    if (!chave->getCertificado()) {
        gtk_widget_hide(item.btRevogaPreAutorizacao);
        return;
    }
    const std::int64_t validade = validadePreAutorizacao(*chave, tokensChave, tokensCompartimento);
    // A negative validity means that no pre-authorisation applies to this key, either its own or
    // its compartment's.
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
    // Looks at tokens given for the compartment itself; a pre-authorisation of a single key shows
    // on that key's row and not here.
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

std::string QorTascorDlg::textoTitular(const API::Compartimento& c)
{
    // A holder or document the service did not give is left out rather than read as empty.
    std::ostringstream s;
    if (!c.getTitularNome().empty())
        s << "Titular: " << c.getTitularNome() << "\n";
    // The kind of document is told by length: a punctuated CPF has 14 characters and a punctuated
    // CNPJ has 18, so the limit of 15 relies on the punctuation being there.
    if (!c.getTitularCpfCnpj().empty())
        s << (c.getTitularCpfCnpj().size() < 15 ? "CPF" : "CPNJ") << ": " << c.getTitularCpfCnpj() << "\n";
    if (!c.getVinculoRazaoSocial().empty())
        s << "Vinculo: " << c.getVinculoRazaoSocial() << " - " << "\nCNPJ: " << c.getVinculoCnpj() << "\n";
    // The type is written in every case and ends the text without a line break, so the tooltip has
    // no blank last line.
    s << "Tipo: " << API::Credenciais::Credencial::tipoToString(c.getTipo());
    return s.str();
}

} // namespace Qor::KMS::Plugin
