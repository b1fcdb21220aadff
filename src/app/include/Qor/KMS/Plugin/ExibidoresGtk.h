#pragma once

#include <Qor/KMS/App/Dialogos.h>

namespace Qor::KMS::Plugin {

// The manager's windows behind the operations' message boxes, credential prompts and progress
// (App::defineExibidores); returns the boxes they replace. GTK must be initialised.
App::Exibidores instalaExibidoresGtk();

// The windows behind the "/gui" words alert, escolha, redireciona, solicitaCredencial, signPIN,
// signOnline and signOTP (the others keep theirs). GTK must be initialised.
void instalaJanelasGui();

// The check behind "vinculoPolitica" alone: it refreshes the account and keeps or gives back the
// day's claim with or without a screen; only its notice needs one. Part of instalaJanelasGui.
void instalaChecagemVinculo();

} // namespace Qor::KMS::Plugin
