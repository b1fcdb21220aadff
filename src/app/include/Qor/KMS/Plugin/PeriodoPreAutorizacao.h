#pragma once

#include <gtk/gtk.h>

namespace Qor::KMS::Plugin {

// The pre-authorisation period combo box of the signing dialogs: its layout gives the entries
// none, one minute, one hour and one day; the week is appended here. On the GTK thread.
class PeriodoPreAutorizacao {
public:
    PeriodoPreAutorizacao() = delete;

    // Appends "Por 1 semana".
    static void acrescentaSemana(GtkWidget* combo);
    // Selects the entry the user chose last time, when the combo has it; entry 1 otherwise.
    static void selecionaGuardado(GtkWidget* combo);
    // Keeps the selected entry as the user's choice for the next dialog (nothing when none).
    static void guardaSelecionado(GtkWidget* combo);
    // The seconds of the selected entry, 0 when none is. An entry beyond the table is logged
    // under the logger's name and throws ExcecaoSistema.
    static unsigned int segundos(GtkWidget* combo, const char* logger);
};

} // namespace Qor::KMS::Plugin
