// The main window's list: the rows built from the store, filtered by the search text, with the
// rows whose content is unchanged kept across rebuilds.
#include <Qor/KMS/Plugin/QorTascorDlg.h>

#include "QorTascorDlgComum.h"

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/ModeloListaChaves.h>

#include <map>

namespace Qor::KMS::Plugin {

using Conf::VudIvaConf;
using namespace QorTascorDlgComum;
using namespace ModeloListaChaves;

namespace {

// Releases what one discarded key row holds. comLinha is false when the row widget goes down with
// its compartment's row, so that it is not destroyed a second time here.
void descarta(ItemCertificado& item, bool comLinha)
{
    if (comLinha && item.linha)
        gtk_widget_destroy(item.linha);
    if (item.builder)
        g_object_unref(item.builder);
    item.builder = nullptr;
}

} // namespace

void QorTascorDlg::limpaLista()
{
    // GTK returns a list of its own, so rows can be destroyed while it is walked; g_list_free then
    // frees the nodes, not the widgets.
    GList* filhos = gtk_container_get_children(GTK_CONTAINER(listCompartimentos_));
    for (GList* f = filhos; f; f = f->next)
        gtk_widget_destroy(GTK_WIDGET(f->data));
    g_list_free(filhos);
    // Clearing the vectors does not release the builders: each item's reference has to be dropped
    // by hand first.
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

// Rebuilds in a fixed order. The panel closes while indiceSelecionado_ still refers to the old
// rows, the store is read, and then the old items are swapped into locals so that criaItens can
// match them against the new content. chaves_ is derived from the filtered compartimentos_, so it
// comes after it.
void QorTascorDlg::reconstroiLista()
{
    // Rows may change place: no panel stays open over another row.
    fechaPainel(false);
    textoPesquisa = paraMaiusculas(gtk_entry_get_text(GTK_ENTRY(enPesquisa_)));
    auto lidos = VudIvaConf::getInstance(false).getCompartimentos(true, true, false);
    std::vector<ItemCompartimento> compartimentosAntes;
    std::vector<ItemCertificado> certificadosAntes;
    compartimentosAntes.swap(itensCompartimento_);
    certificadosAntes.swap(itensCertificado_);
    compartimentos_ = filtraCompartimentos(std::move(lidos), textoPesquisa);
    chaves_ = chavesEmOrdem(compartimentos_);
    ajustaSwitchTodos(criaItens(compartimentosAntes, certificadosAntes));
    gtk_widget_show(listCompartimentos_);
    atualizaIndicadores();
}

void QorTascorDlg::recarregaLista()
{
    // The rebuild closes an open panel first.
    reconstroiLista();
}

// Gives the key's position in itensCertificado_, or -1 when the current list has no row for it, as
// when the search text filtered it out. The position holds until the next rebuild.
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

// Matches the old items to the new content by uuid and returns the state for the switch that
// covers all keys. The two maps point into the vectors passed in, which must not change size
// meanwhile; what is still in the maps after the loop has no place in the new list.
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
            // Key rows inside this compartment's list box are destroyed with its row, so just
            // their builders are released. Taking them out of the map keeps the steps below from
            // reusing or destroying them again.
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

    // Sized up front, so that the references taken in the loop stay valid.
    itensCompartimento_.resize(compartimentos_.size());
    itensCertificado_.resize(chaves_.size());
    indicePorUuid_.clear();
    const std::size_t iniciais = linhasIniciais();
    // Counts keys across compartments: with 2 and 3 keys, the first takes n = 0 and 1 and the
    // second 2 to 4. chaves_ must therefore follow the order of the compartments and of their
    // getChaves().
    std::size_t n = 0;
    for (std::size_t i = 0; i < compartimentos_.size(); ++i) {
        ItemCompartimento& ic = itensCompartimento_[i];
        const auto livre = compartimentosLivres.find(compartimentos_[i]->getUuid());
        if (livre != compartimentosLivres.end() && mesmoCompartimento(*livre->second->compartimento, *compartimentos_[i])) {
            // The copy takes over the widget pointers and the builder reference without adding
            // one; erasing the old entry then keeps the final cleanup from releasing them.
            ic = *livre->second;
            ic.compartimento = compartimentos_[i];
            ordena(ic.linha, i);
            compartimentosLivres.erase(livre);
        } else {
            // Same uuid but changed content: the old row goes with its key rows, so those keys are
            // built anew too.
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
            // A row lives in one list box, so a key that moved to another compartment is not
            // reused even when its content is equal.
            if (anterior != certificadosLivres.end() && anterior->second->listaPai == ic.listBoxCertificados
                && mesmaChave(*anterior->second->chave, *chave)) {
                item = *anterior->second;
                certificadosLivres.erase(anterior);
                item.indice = static_cast<int>(n);
                item.chave = chave;
                // That button belonged to the information panel, which reconstroiLista has already
                // closed.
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
        }
    }
    // Leftover key rows go before leftover compartments: destroying a compartment's row first
    // would take its key rows with it and leave their pointers dangling.
    for (auto& [uuid, item] : certificadosLivres)
        descarta(*item, true);
    for (auto& [uuid, ic] : compartimentosLivres) {
        gtk_widget_destroy(ic->linha);
        g_object_unref(ic->builder);
    }
    // Kept rows may have a new position, so the lists are sorted again once all positions are set.
    gtk_list_box_invalidate_sort(GTK_LIST_BOX(listCompartimentos_));
    for (ItemCompartimento& ic : itensCompartimento_)
        gtk_list_box_invalidate_sort(GTK_LIST_BOX(ic.listBoxCertificados));
    const EstadoChaves estado = estadoDasChaves(chaves_);
    gtk_widget_set_sensitive(switchAtivoAll_, estado.algumCertificado);
    return estado.todosAtivos && estado.algumCertificado;
}

} // namespace Qor::KMS::Plugin
