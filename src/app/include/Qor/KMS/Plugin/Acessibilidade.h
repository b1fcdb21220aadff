#pragma once

#include <gtk/gtk.h>

namespace Qor::KMS::Plugin {

// What a screen reader announces follows what the screen shows: a widget that shows text is
// named by that text, an icon by its tooltip, an entry by the label beside it (and related to
// it), and the children of a grid are read in the order they are seen, row by row. Names
// follow the texts when the windows change them later. The keyboard walks a window's (or
// panel's) controls first and then the texts that can be selected, so a window starts on a
// control and every text a mouse can copy from is reached by Tab too. A combo box's focus, held
// by its inner button, is told of the combo box, which reads focused meanwhile (preparaLeitores).
// When a root goes, its widgets' readers go with it, and a widget's reader still held answers as
// gone, leaving the accessibility bridge nothing to answer for with errors. Applied to every
// widget of a layout as it is loaded.
void acompanhaTextos(GtkBuilder* builder);
void acompanhaTextos(GtkWidget* raiz);

// The toolkit's readers the windows replace by readers of their own (a combo box's, which reads
// focused while its inner button holds the focus), for every widget made from then on. Called
// before a layout is built: the builder makes the readers its layout names as it builds.
void preparaLeitores();

} // namespace Qor::KMS::Plugin
