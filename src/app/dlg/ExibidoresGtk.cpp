#include <Qor/KMS/Plugin/ExibidoresGtk.h>

#include <Qor/KMS/Plugin/QorMensagens.h>
#include <Qor/KMS/Plugin/QorSolicitaCredencialDlg.h>
#include <Qor/KMS/Plugin/QorStatusDlg.h>

namespace Qor::KMS::Plugin {

App::Exibidores instalaExibidoresGtk()
{
    App::Exibidores e;
    e.alerta = [](const std::string& mensagem, const std::string& titulo, void* janelaPai) {
        QorMensagens::exibeAlerta(mensagem, titulo, static_cast<GtkWidget*>(janelaPai));
    };
    e.informativo = &QorMensagens::exibeInformativo;
    e.credencial = [](API::Credenciais::Credencial::Tipo tipo, const std::string& titulo, const std::string& texto,
                      void* janelaPai, bool textoCompleto) {
        return QorSolicitaCredencialDlg::obtemCredencial(tipo, titulo, texto, static_cast<GtkWidget*>(janelaPai),
                                                         textoCompleto);
    };
    e.status = [](const std::string& titulo) -> App::StatusDlgPtr { return QorStatusDlg::cria(titulo, true); };
    return App::defineExibidores(std::move(e));
}

} // namespace Qor::KMS::Plugin
