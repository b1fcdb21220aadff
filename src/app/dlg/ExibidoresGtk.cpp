#include <Qor/KMS/Plugin/ExibidoresGtk.h>

#include <Qor/KMS/Plugin/ChecagemVinculo.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/QorAcessoUsuarioDlg.h>
#include <Qor/KMS/Plugin/QorConfiguracoesWeb.h>
#include <Qor/KMS/Plugin/QorMensagens.h>
#include <Qor/KMS/Plugin/QorRedirecionaWebDlg.h>
#include <Qor/KMS/Plugin/QorSolicitaCredencialDlg.h>
#include <Qor/KMS/Plugin/QorStatusDlg.h>
#include <Qor/KMS/Plugin/QorTascorDlg.h>
#include <Qor/KMS/Plugin/RelatorioSuporteDlg.h>
#include <Qor/KMS/Plugin/SolicitaInformacaoDlg.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>
#include <Qor/KMS/ServidorGui.h>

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
    e.informacao = [](const std::string& titulo, const std::string& mensagem, const std::string& valorInicial,
                      bool oculto) { return SolicitaInformacaoDlg::solicita(titulo, mensagem, valorInicial, oculto); };
    return App::defineExibidores(std::move(e));
}

void instalaJanelasGui()
{
    ServidorGui::Janelas j = ServidorGui::janelas();
    j.alerta = [](const std::string& mensagem, const std::string& titulo) { QorMensagens::exibeAlerta(mensagem, titulo); };
    j.escolha = [](const std::string& mensagem, const std::string& botao1, const std::string& botao2,
                   const std::string& botao3, const std::string& titulo) {
        return QorMensagens::exibeEscolha(mensagem, botao1, botao2, botao3, titulo);
    };
    j.credencial = [](int tipo, const std::string& titulo, const std::string& texto, bool textoCompleto) {
        return QorSolicitaCredencialDlg::obtemCredencial(static_cast<API::Credenciais::Credencial::Tipo>(tipo), titulo,
                                                         texto, nullptr, textoCompleto);
    };
    j.redireciona = [](const std::string& tituloJanela, const std::string& cabecalho, const std::string& texto,
                       const std::string& rotuloBotao, const std::string& url) {
        QorRedirecionaWebDlg::exibeRedireciona(tituloJanela, cabecalho, texto, rotuloBotao, url);
    };
    j.relatorioErro = [](const std::string& origem) { RelatorioSuporteDlg::exibeRelatorioErro(origem, false); };
    j.vinculoPolitica = [](const std::string& conta, const std::string& dia) {
        // A request nobody waits for must not open a login of its own.
        Gui::desabilitaLogin();
        ChecagemVinculo::checaAposAssinatura(conta, dia, [](const std::string& c) {
            const ResultadoAtualizacao r =
                QorTascorDlg::atualizaCacheChaves(nullptr, nullptr, AtualizacaoCertificados::checagem_vinculo, {c});
            return ChecagemVinculo::Atualizacao{r.houveAlteracao, r.decisao.exibir, r.estadoContas};
        });
    };
    j.reautenticacao = [](const std::string& usuario) { return QorAcessoUsuarioDlg::exibeReautenticacao(usuario); };
    j.configuracoesWeb = [](bool soPrimeiraPagina) {
        ThreadGtk::executa([&] {
            QorConfiguracoesWeb dlg(soPrimeiraPagina);
            dlg.exibeDlg(nullptr, true, false);
        });
    };
    ServidorGui::defineJanelas(std::move(j));
}

} // namespace Qor::KMS::Plugin
