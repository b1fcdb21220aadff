#pragma once

#include <Qor/KMS/Plugin/QorGtkDlg.h>

namespace Qor::KMS::Plugin {

// "Opções de privacidade": whether signature descriptions are filled in from what the system
// sees of the requesting application, and what the support report may collect. Seven
// switches, read when it opens and written together when the user confirms.
class ConfiguracaoPrivacidadeDlg : public QorGtkDlg {
public:
    ConfiguracaoPrivacidadeDlg();

    void salvaConfiguracoes();

private:
    friend struct TabelaPrivacidade;
    void aplicaDependencia();

    GtkWidget* checkHabilitaPreenchimento_ = nullptr;
    GtkWidget* checkNomeArquivo_ = nullptr;
    GtkWidget* checkEmail_ = nullptr;
    GtkWidget* checkPreAutorizar_ = nullptr;
    GtkWidget* checkInfoSo_ = nullptr;
    GtkWidget* checkInfoLogs_ = nullptr;
    GtkWidget* checkInfoConfig_ = nullptr;
    GtkWidget* infoHabilitaPreenchimento_ = nullptr;
    GtkWidget* infoNomeArquivo_ = nullptr;
    GtkWidget* infoEmail_ = nullptr;
    GtkWidget* infoPreAutorizar_ = nullptr;
    GtkWidget* infoSo_ = nullptr;
    GtkWidget* infoLogs_ = nullptr;
    GtkWidget* infoConfig_ = nullptr;
    GtkWidget* lbPreenchimento_ = nullptr;
    GtkWidget* lbRelatorio_ = nullptr;
    GtkWidget* btCancelar_ = nullptr;
    GtkWidget* btOk_ = nullptr;
};

} // namespace Qor::KMS::Plugin
