/*
 * Lets the user edit seven privacy settings through check buttons. The constructor loads them from
 * VudIvaConf, and they are written back on the OK button or the confirm key, while the cancel
 * button closes without writing. Loading and saving walk the same static table, which ties each
 * check button to its setting, so the two directions cannot drift apart. One of the checks also
 * governs whether three others can be operated.
 */
#include <Qor/KMS/Plugin/ConfiguracaoPrivacidadeDlg.h>

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>

#include <Poco/Logger.h>

namespace Qor::KMS::Plugin {

namespace {

using Conf::VudIvaConf;

// The seven switches: the check button's place in the dialog, its setting's name for the log
// line, and the setting's getter and setter.
struct Chave {
    // Pointers to members rather than widgets, so one static table serves any dialog instance;
    // this->* picks that instance's widget.
    GtkWidget* ConfiguracaoPrivacidadeDlg::*check;
    const char* nome;
    bool (VudIvaConf::*le)() const;
    void (VudIvaConf::*grava)(bool);
};

} // namespace

// Declared here so that the table can name the private members.
struct TabelaPrivacidade {
    static const Chave* chaves(std::size_t& n);
};

// The order of the steps matters: widgets are fetched first because everything below uses them,
// then texts and stored values are applied, and only then are the signals connected.
ConfiguracaoPrivacidadeDlg::ConfiguracaoPrivacidadeDlg()
    : QorGtkDlg("configuracaoPrivacidade", Internacionalizacao::i18n("Opções de privacidade"))
{
    // Fills each member from the widget id in the layout. It has to precede the text table, which
    // copies the member pointers by value and would otherwise hold what they contained before.
    obtemWidgets({{"check_habilitaPreenchimento", &checkHabilitaPreenchimento_},
                  {"check_nomeArquivo", &checkNomeArquivo_},
                  {"check_email", &checkEmail_},
                  {"check_preAutorizar", &checkPreAutorizar_},
                  {"check_info_so", &checkInfoSo_},
                  {"check_info_logs", &checkInfoLogs_},
                  {"check_info_config", &checkInfoConfig_},
                  {"info_habilitaPreenchimento", &infoHabilitaPreenchimento_},
                  {"info_nomeArquivo", &infoNomeArquivo_},
                  {"info_email", &infoEmail_},
                  {"info_preAutorizar", &infoPreAutorizar_},
                  {"info_so", &infoSo_},
                  {"info_logs", &infoLogs_},
                  {"info_config", &infoConfig_},
                  {"lb_preenchimento", &lbPreenchimento_},
                  {"lb_relatorio", &lbRelatorio_},
                  {"bt_cancelar", &btCancelar_},
                  {"bt_ok", &btOk_}});

    // Tells the loop below which GTK call receives the text: a label's text, a tooltip, or a
    // button's label.
    enum Propriedade { Rotulo, Dica, RotuloCheck };
    // The kind in each row must suit its widget, since the loop casts on it: Rotulo needs a
    // GtkLabel and RotuloCheck a GtkButton, while Dica works on any widget. The !{...} marks are
    // handed to i18n as they stand; nothing in this dialog replaces them.
    const struct {
        GtkWidget* widget;
        Propriedade propriedade;
        const char* texto;
    } textos[] = {
        {lbPreenchimento_, Rotulo,
         "Toda a assinatura realizada no !{SISTEMA_CLOUD_NOME} é associada a uma descrição. O propósito dessa descrição "
         "é conferir uma intenção para a autorização da assinatura, podendo ser utilizada para fins de auditoria. O "
         "!{APP_NAME} preenche a descrição automaticamente com um valor adequado conforme os usos mais comuns de "
         "certificado digital."},
        {lbRelatorio_, Rotulo,
         "Quando ocorre algum problema no !{APP_NAME}, é gerado um relatório de suporte com informações úteis para que "
         "possam ser avaliadas pela equipe de desenvolvimento na correção do problema. Neste relatório são coletadas "
         "algumas informações do computador do usuário, configuração do !{APP_NAME} e logs de execução. É altamente "
         "recomendado que todas as opções estejam habilitadas."},
        {infoHabilitaPreenchimento_, Dica,
         "O !{APP_NAME} detecta alguns dos usos mais comuns de certificado digital e preenche a descrição desta com um "
         "valor adequado. A descrição da assinatura poderá ser alterada no diálogo de autorização de assinatura antes "
         "de a mesma ser realizada."},
        {infoNomeArquivo_, Dica,
         "O !{APP_NAME} detecta o nome do arquivo a ser assinado em algumas aplicações utilizadas para realizar "
         "assinatura digital e preenche a descrição com um valor adequado.\nPor exemplo:\n  Acrobat Reader: Assinar "
         "documento PDF: meuArquivo.pdf\n  Word ou Writer: Assinar documento de texto: meuArquivo.doc\n  Excel ou "
         "Calc: Assinar documento de planilha: meuArquivo.xls\n  PowerPoint: Assinar documento de apresentação: "
         "meuArquivo.pptx\n"},
        {infoEmail_, Dica,
         "O !{APP_NAME} detecta o uso para assinatura de e-mail quando utilizados o Outlook ou Thunderbird informando "
         "na descrição da assinatura o titulo do e-mail. A única informação coletada é o título do e-mail com o "
         "propósito de preencher a descrição da assinatura.\nPor exemplo:\n  Assinar e-mail: <título do e-mail>"},
        {infoPreAutorizar_, Dica,
         "O !{APP_NAME} sugere uma descrição adequada para a pré-autorização de assinatura. Essa descrição sugerida "
         "possui o nome do usuário e do computador no qual foi autorizado a realização de assinatura."},
        {infoSo_, Dica,
         "Informações sobre o sistema operacional que pode ser coletadas do usuário.\n * Versão do sistema "
         "operacional.\n * Provider de smartCards instalados.\n * Certificados instalados."},
        {infoLogs_, Dica,
         "Logs gerados pelo !{APP_NAME}, contem informações do uso do !{APP_NAME} neste computador. É altamente "
         "recomendado que mantenha está configuração ativa."},
        {infoConfig_, Dica,
         "Configurações do !{APP_NAME} neste computador, possui os usuários logados, certificados instalados e outras "
         "informações de uso."},
        {checkInfoLogs_, RotuloCheck, "Enviar logs gerados pelo !{APP_NAME}."},
        {checkInfoConfig_, RotuloCheck, "Enviar informações de configuração do !{APP_NAME}."},
    };
    for (const auto& t : textos) {
        // The three GTK setters copy the string, so the returned pointer only has to last for this
        // pass.
        const char* traduzido = Internacionalizacao::i18n(t.texto);
        if (t.propriedade == Rotulo)
            gtk_label_set_text(GTK_LABEL(t.widget), traduzido);
        else if (t.propriedade == Dica)
            gtk_widget_set_tooltip_text(t.widget, traduzido);
        else
            gtk_button_set_label(GTK_BUTTON(t.widget), traduzido);
    }

    std::size_t n = 0;
    const Chave* chaves = TabelaPrivacidade::chaves(n);
    const VudIvaConf& conf = VudIvaConf::getInstance(false);
    for (std::size_t i = 0; i < n; ++i)
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(this->*chaves[i].check), (conf.*chaves[i].le)());
    // The "toggled" handler is not connected yet while the values are loaded, so the dependent
    // checks are brought into line by hand. Without this call they would stay operable when the
    // dialog opens with the governing check off.
    aplicaDependencia();

    CallbackGtk::conecta(btCancelar_, "clicked", [this](GtkButton*) { finalizaDlg(); });
    CallbackGtk::conecta(btOk_, "clicked", [this](GtkButton*) {
        // Saving comes first because the values are read from the check buttons, which must still
        // exist at that point.
        salvaConfiguracoes();
        finalizaDlg();
    });
    CallbackGtk::conecta(checkHabilitaPreenchimento_, "toggled", [this](GtkToggleButton*) { aplicaDependencia(); });
    CallbackGtk::conecta(obtemJanela(), "key-press-event", [this](GtkWidget*, GdkEventKey* evento) -> gboolean {
        if (tecla(evento) == Tecla::Confirma) {
            salvaConfiguracoes();
            finalizaDlg();
        }
        // Returned for every key, the confirm key included, so GTK goes on with its normal
        // handling and keys such as Tab keep moving the focus.
        return FALSE;
    });
    // GTK style sheets can select a widget by this name, so changing it can change how the button
    // looks.
    gtk_widget_set_name(btOk_, "fLaranja_lBranca");
    gtk_widget_set_name(btCancelar_, "fBranco_lPreta");
}

// Returns a static array, valid for the life of the program, and sets n to its row count; callers
// loop on n and need no count of their own.
const Chave* TabelaPrivacidade::chaves(std::size_t& n)
{
    using D = ConfiguracaoPrivacidadeDlg;
    // Getter and setter share one overloaded name, so each row writes it twice and the types of
    // the le and grava fields pick the right overload. Row order is also the order of the log line
    // and of the writes.
    static const Chave tabela[] = {
        {&D::checkHabilitaPreenchimento_, "autoPreencherDescricao", &VudIvaConf::autoPreencherDescricao,
         &VudIvaConf::autoPreencherDescricao},
        {&D::checkNomeArquivo_, "autoPreencherDescricaoArquivo", &VudIvaConf::autoPreencherDescricaoArquivo,
         &VudIvaConf::autoPreencherDescricaoArquivo},
        {&D::checkEmail_, "autoPreencherDescricaoEMail", &VudIvaConf::autoPreencherDescricaoEMail,
         &VudIvaConf::autoPreencherDescricaoEMail},
        {&D::checkPreAutorizar_, "autoPreencherPreAutorizacao", &VudIvaConf::autoPreencherPreAutorizacao,
         &VudIvaConf::autoPreencherPreAutorizacao},
        {&D::checkInfoSo_, "relatorioErroSO", &VudIvaConf::relatorioErroSO, &VudIvaConf::relatorioErroSO},
        {&D::checkInfoLogs_, "relatorioErroLogs", &VudIvaConf::relatorioErroLogs, &VudIvaConf::relatorioErroLogs},
        {&D::checkInfoConfig_, "relatorioErroConfig", &VudIvaConf::relatorioErroConfig,
         &VudIvaConf::relatorioErroConfig},
    };
    n = std::size(tabela);
    return tabela;
}

// Changes only whether the three checks can be operated, not whether they are ticked. If the
// e-mail check is ticked and the governing check is switched off, the former is greyed out but
// still saved as true, and it comes back ticked when the latter is switched on again.
void ConfiguracaoPrivacidadeDlg::aplicaDependencia()
{
    const bool preenche = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(checkHabilitaPreenchimento_));
    for (GtkWidget* w : {checkNomeArquivo_, checkEmail_, checkPreAutorizar_})
        gtk_widget_set_sensitive(w, preenche);
}

// Works in two passes: the first reads all checks and builds a single log line, the second writes
// the settings. The log therefore shows the full set the user chose before the first setting is
// touched, even if a setter fails midway.
void ConfiguracaoPrivacidadeDlg::salvaConfiguracoes()
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::Plugin::ConfiguracaoPrivacidadeDlg::salvaConfiguracoes");
    log.information("Salvando configurações de privacidade.");
    std::size_t n = 0;
    const Chave* chaves = TabelaPrivacidade::chaves(n);
    std::string linha;
    // Sized to the table's row count. Adding a row to the table means enlarging this array as
    // well, since the loops run to n and not to its length.
    bool valores[7] = {};
    for (std::size_t i = 0; i < n; ++i) {
        valores[i] = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(this->*chaves[i].check));
        // The separator is left out for the first row only, giving "autoPreencherDescricao: true,
        // autoPreencherDescricaoArquivo: false" and so on.
        linha += std::string(i ? ", " : "") + chaves[i].nome + ": " + (valores[i] ? "true" : "false");
    }
    log.information(linha);
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    for (std::size_t i = 0; i < n; ++i)
        (conf.*chaves[i].grava)(valores[i]);
}

} // namespace Qor::KMS::Plugin
