#pragma once

#include <Qor/KMS/App/Dialogos.h>

namespace Qor::KMS::Plugin {

// The manager's windows behind the operations' message boxes, credential prompts and progress
// (App::defineExibidores); returns the boxes they replace. GTK must be initialised.
App::Exibidores instalaExibidoresGtk();

} // namespace Qor::KMS::Plugin
