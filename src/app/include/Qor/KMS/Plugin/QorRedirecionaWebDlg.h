#pragma once

#include <Qor/KMS/Plugin/QorGtkDlg.h>

#include <string>

namespace Qor::KMS::Plugin {

// Tells the user something and offers one button that opens a web page in the browser.
class QorRedirecionaWebDlg : public QorGtkDlg {
public:
    QorRedirecionaWebDlg(const std::string& tituloJanela, const std::string& cabecalho, const std::string& texto,
                         const std::string& rotuloBotao, const std::string& url);

    // Shows the dialog and returns once it was closed, from any thread; never throws (a failure
    // is logged).
    static void exibeRedireciona(const std::string& tituloJanela, const std::string& cabecalho,
                                 const std::string& texto, const std::string& rotuloBotao, const std::string& url,
                                 GtkWidget* pai = nullptr);

private:
    std::string url_;
    GtkWidget* labelTitulo_ = nullptr;
    GtkWidget* labelDescritivo_ = nullptr;
    GtkWidget* labelBtIr_ = nullptr;
    GtkWidget* btFechar_ = nullptr;
    GtkWidget* btIr_ = nullptr;
};

} // namespace Qor::KMS::Plugin
