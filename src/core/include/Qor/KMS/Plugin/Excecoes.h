/*
 * Declares the exceptions of the dialog calls from one table of rows whose bases form a tree, so a
 * handler for ExcecaoOperacaoCancelada also catches ExcecaoSemJanela.
 */
#pragma once

#include <Qor/Exception.h>

namespace Qor::KMS::Plugin {

// Errors of the GUI bridge and the dialogs. X(class, base, display name).
#define QOR_KMS_PLUGIN_EXCEPTIONS(X)                                                             \
    X(ExcecaoKmsPluginGui, ::Qor::Exception, "Erro de GUI")                                      \
    X(ExcecaoErroQrCode, ExcecaoKmsPluginGui, "Erro QrCode")                                     \
    X(ExcecaoOperacaoCancelada, ExcecaoKmsPluginGui, "Operação cancelada")                       \
    X(ExcecaoSemJanela, ExcecaoOperacaoCancelada, "Nenhuma janela pôde ser mostrada")            \
    X(ExcecaoParametrosInvalido, ExcecaoKmsPluginGui, "Parâmetros inválidos")

// The rows expand from top to bottom, so a base must stand above the classes derived from it, as
// ExcecaoOperacaoCancelada does above ExcecaoSemJanela.
QOR_KMS_PLUGIN_EXCEPTIONS(QOR_EXCEPTION_DECLARE_ROW)

} // namespace Qor::KMS::Plugin
