/*
 * Keeps a period combo and its stored index in step and turns the chosen row into seconds through
 * kSegundos, so the rows must follow the table's order.
 */
#include <Qor/KMS/Plugin/PeriodoPreAutorizacao.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/Conf/VudIvaConf.h>

#include <Poco/Logger.h>

#include <iterator>

namespace Qor::KMS::Plugin {

namespace {

// Entry index to seconds.
constexpr unsigned int kSegundos[] = {0, 60, 3600, 86400, 604800, 0};

int entradas(GtkWidget* combo)
{
    return gtk_tree_model_iter_n_children(gtk_combo_box_get_model(GTK_COMBO_BOX(combo)), nullptr);
}

} // namespace

// Entry 4 of the table is 604800, that is 7 * 86400, so four rows must precede this one.
void PeriodoPreAutorizacao::acrescentaSemana(GtkWidget* combo)
{
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), "Por 1 semana");
}

void PeriodoPreAutorizacao::selecionaGuardado(GtkWidget* combo)
{
    const unsigned int guardado = Conf::VudIvaConf::getInstance(false).indexComboBoxPreAutoriza();
    // A stored index past the last row falls back to row 1: with 5 rows, 5 becomes 1.
    const int indice = guardado < static_cast<unsigned int>(entradas(combo)) ? static_cast<int>(guardado) : 1;
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), indice);
}

void PeriodoPreAutorizacao::guardaSelecionado(GtkWidget* combo)
{
    const int indice = gtk_combo_box_get_active(GTK_COMBO_BOX(combo));
    // -1 means no active row; the stored index then stays.
    if (indice >= 0)
        Conf::VudIvaConf::getInstance(false).indexComboBoxPreAutoriza(static_cast<unsigned int>(indice));
}

// No selection gives 0 and row 2 gives 3600; an index beyond the table is logged and thrown.
unsigned int PeriodoPreAutorizacao::segundos(GtkWidget* combo, const char* logger)
{
    const int indice = gtk_combo_box_get_active(GTK_COMBO_BOX(combo));
    if (indice < 0)
        return 0;
    if (static_cast<std::size_t>(indice) >= std::size(kSegundos)) {
        Poco::Logger::get(logger).error("Throw: ExcecaoSistema() " + std::to_string(indice));
        throw Qor::ExcecaoSistema(std::to_string(indice));
    }
    return kSegundos[indice];
}

} // namespace Qor::KMS::Plugin
