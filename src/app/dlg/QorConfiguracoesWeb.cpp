/*
 * Edits the connection settings: service addresses, proxy and timeout. The constructor fills the
 * widgets from VudIvaConf, atualizaSensibilidade greys out what the check boxes make irrelevant,
 * and salvaConfiguracoes checks the texts, writes the values in one database transaction and then
 * asks for new service clients. Nothing is stored before OK or the confirm key, and a refused or
 * failed save leaves the dialog open.
 */
#include <Qor/KMS/Plugin/QorConfiguracoesWeb.h>

#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/QorMensagens.h>

#include <Poco/Data/Session.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>

#include <regex>

namespace Qor::KMS::Plugin {

namespace {

// The matcher recurses once per character: a pasted page of text would overflow the stack.
// No address a person types comes near this.
constexpr std::size_t kMaiorUrl = 2048;

std::string texto(GtkWidget* entrada)
{
    return gtk_entry_get_text(GTK_ENTRY(entrada));
}

bool ativo(GtkWidget* check)
{
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check));
}

Poco::Logger& logDe(const char* metodo)
{
    return Poco::Logger::get(std::string("Qor::KMS::Plugin::QorConfiguracoesWeb::") + metodo);
}

} // namespace

QorConfiguracoesWeb::QorConfiguracoesWeb(bool soPrimeiraPagina)
    : QorGtkDlg("configuracoesWeb", Internacionalizacao::i18n("Configurações de conexão"))
{
    Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance(false);
    obtemWidgets({{"notebook", &notebook_},
                  {"box_proxy", &boxProxy_},
                  {"box_nao_so", &boxNaoSo_},
                  {"frame_auth", &frameAuth_},
                  {"check_habilitarProxy", &checkHabilitarProxy_},
                  {"check_proxySO", &checkProxySo_},
                  {"check_exigeAutenticacao", &checkExigeAutenticacao_},
                  {"entry_proxy_endereco", &entryProxyEndereco_},
                  {"entry_proxy_porta", &entryProxyPorta_},
                  {"entry_proxy_usuario", &entryProxyUsuario_},
                  {"entry_proxy_senha", &entryProxySenha_},
                  {"entre_web_kms", &entreWebKms_},
                  {"entre_web_portal", &entreWebPortal_},
                  {"spin_timeout", &spinTimeout_},
                  {"bt_cancelar", &btCancelar_},
                  {"bt_ok", &btOk_}});
    protegeEntrada(entryProxySenha_);

    CallbackGtk::conecta(btCancelar_, "clicked", [this](GtkButton*) { finalizaDlg(); });
    CallbackGtk::conecta(btOk_, "clicked", [this](GtkButton*) { salvaConfiguracoes(); });
    for (GtkWidget* check : {checkHabilitarProxy_, checkProxySo_, checkExigeAutenticacao_})
        CallbackGtk::conecta(check, "toggled", [this](GtkToggleButton*) { atualizaSensibilidade(); });
    CallbackGtk::conecta(obtemJanela(), "key-press-event", [this](GtkWidget*, GdkEventKey* evento) -> gboolean {
        if (tecla(evento) == Tecla::Confirma)
            salvaConfiguracoes();
        return FALSE;
    });

    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(checkProxySo_), conf.getProxyConfiguracaoSO());
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(checkHabilitarProxy_), conf.getProxyUtilizar());
    std::string usuario = conf.getProxyLogin();
    std::string senha = conf.getProxySenha();
    // No setting of its own stands behind this box: a stored login name means authentication is
    // on, and saving with the box off clears login and password.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(checkExigeAutenticacao_), !usuario.empty());
    gtk_entry_set_text(GTK_ENTRY(entryProxyEndereco_), conf.getProxyURL().c_str());
    // Port 0 is treated as not set and leaves the entry alone.
    if (const unsigned short porta = conf.getProxyPorta())
        gtk_entry_set_text(GTK_ENTRY(entryProxyPorta_), std::to_string(porta).c_str());
    // The range 1 to 999 is set before the value, since GTK clamps a value to the adjustment in
    // force.
    gtk_spin_button_set_adjustment(GTK_SPIN_BUTTON(spinTimeout_),
                                   gtk_adjustment_new(conf.getWSTimeout(), 1, 999, 1, 0, 0));
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(spinTimeout_), conf.getWSTimeout());
    gtk_entry_set_text(GTK_ENTRY(entryProxyUsuario_), usuario.c_str());
    gtk_entry_set_text(GTK_ENTRY(entryProxySenha_), senha.c_str());
    API::Credenciais::apagaSegredo(senha);
    gtk_entry_set_text(GTK_ENTRY(entreWebKms_), conf.getUrlWs().c_str());
    gtk_entry_set_text(GTK_ENTRY(entreWebPortal_), conf.getUrlPortal().c_str());

    gtk_widget_set_name(btOk_, "fLaranja_lBranca");
    gtk_widget_set_name(btCancelar_, "fBranco_lPreta");
    // Pages count from 0, so this removes the second one.
    if (soPrimeiraPagina)
        gtk_notebook_remove_page(GTK_NOTEBOOK(notebook_), 1);
    // GTK emits toggled only when a state changes, so the calls made while filling in may not have
    // covered each box; this one sets the final state.
    atualizaSensibilidade();
}

// Goes from the outer choice to the inner one and stops where a choice makes the rest irrelevant;
// widgets past that point keep their last sensitivity until the outer choice changes back.
void QorConfiguracoesWeb::atualizaSensibilidade()
{
    const bool proxy = ativo(checkHabilitarProxy_);
    gtk_widget_set_sensitive(boxProxy_, proxy);
    if (!proxy)
        return;
    const bool so = ativo(checkProxySo_);
    gtk_widget_set_sensitive(boxNaoSo_, !so);
    if (so)
        return;
    gtk_widget_set_sensitive(frameAuth_, ativo(checkExigeAutenticacao_));
}

// The whole text must match: at least two allowed characters, a dot, two to six lower-case letters
// up to a word boundary, then optional further characters. "servidor.abc/x" splits into
// "servidor", ".abc" and "/x"; "localhost" has no dot and fails. The length is tested first, so
// the matcher never sees an oversized text.
bool QorConfiguracoesWeb::urlValida(const std::string& url)
{
    static const std::regex padrao(
        "[a-zA-Z0-9@:%._\\-\\+~#?&//=]{2,256}\\.[a-z]{2,6}\\b([-a-zA-Z0-9@:%._\\+~#?&//=]*)",
        std::regex::ECMAScript);
    return url.size() <= kMaiorUrl && std::regex_match(url, padrao);
}

// The range check makes the cast lossless: "65535" is accepted, while "0", "65536" and "abc" give
// nullopt.
std::optional<unsigned short> QorConfiguracoesWeb::portaValida(const std::string& texto)
{
    int porta = 0;
    if (!Poco::NumberParser::tryParse(texto, porta, ',') || porta < 1 || porta > 65535)
        return std::nullopt;
    return static_cast<unsigned short>(porta);
}

// An empty entry fails the pattern, so both addresses are mandatory.
bool QorConfiguracoesWeb::validaUrls()
{
    return urlValida(texto(entreWebKms_)) && urlValida(texto(entreWebPortal_));
}

void QorConfiguracoesWeb::salvaConfiguracoes()
{
    if (!validaUrls()) {
        QorMensagens::exibeAlerta("URL mal formada!", "Atenção!");
        return;
    }
    const std::string textoPorta = texto(entryProxyPorta_);
    // Stays unset when the entry is empty, and the stored port is then left as it was. A text that
    // is not a port stops the save before anything is written.
    std::optional<unsigned short> porta;
    if (!textoPorta.empty()) {
        porta = portaValida(textoPorta);
        if (!porta) {
            QorMensagens::exibeAlerta("Porta do proxy inválida! Informe um número de 1 a 65535.", "Atenção!");
            return;
        }
    }
    Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance(false);
    // Read before the setters run, since the log at the end shows the old and new addresses side
    // by side.
    const std::string kmsAntes = conf.getUrlWs();
    const std::string portalAntes = conf.getUrlPortal();
    const std::string kms = texto(entreWebKms_);
    const std::string portal = texto(entreWebPortal_);
    const bool proxy = ativo(checkHabilitarProxy_);
    const std::string endereco = texto(entryProxyEndereco_);
    const bool autenticacao = ativo(checkExigeAutenticacao_);
    std::string senha = autenticacao ? texto(entryProxySenha_) : std::string();
    const Conf::VudIvaConf::SessaoPtr sessao = conf.getDbSession();
    try {
        // All of them or none: a half-saved proxy would leave the services unreachable. The
        // setters write through this thread's session.
        sessao->begin();
        conf.setUrlWs(kms);
        conf.setUrlPortal(portal);
        conf.setProxyUtilizar(proxy);
        conf.setProxyConfiguracaoSO(ativo(checkProxySo_));
        conf.setProxyURL(endereco);
        if (porta)
            conf.setProxyPorta(*porta);
        conf.setWSTimeout(static_cast<unsigned int>(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(spinTimeout_))));
        conf.setProxyLogin(autenticacao ? texto(entryProxyUsuario_) : std::string());
        conf.setProxySenha(senha);
        API::Credenciais::apagaSegredo(senha);
        sessao->commit();
    } catch (const std::exception& e) {
        // The failure may have come before the wipe above, so the password is cleared on this path
        // as well.
        API::Credenciais::apagaSegredo(senha);
        try {
            // begin itself may have failed, in which case there is no transaction to undo. A
            // failing rollback is only logged, so the user still gets the message below.
            if (sessao->isTransaction())
                sessao->rollback();
        } catch (const std::exception& r) {
            logDe("salvaConfiguracoes").error(std::string("Rollback: ") + r.what());
        }
        logDe("salvaConfiguracoes").error(std::string("Configurações não salvas: ") + e.what());
        QorMensagens::exibeAlerta("Não foi possível salvar as configurações de conexão.", "Atenção!");
        return;
    }
    // Comes after the commit: the settings are already stored, so a failure here is only logged
    // and the dialog still closes.
    try {
        conf.getKmsService(true);
        conf.getPortalWs(true);
    } catch (const std::exception& e) {
        logDe("salvaConfiguracoes").error(std::string("Clientes dos serviços não recriados: ") + e.what());
    }
    Poco::Logger& log = logDe("salvaConfiguracoes");
    // The level is tested first so that the texts are not built when they would be dropped.
    if (log.information()) {
        log.information("Configuração alterada - URL KMS: '" + kmsAntes + "' -> '" + kms + "'");
        log.information("Configuração alterada - URL Portal: '" + portalAntes + "' -> '" + portal + "'");
        log.information(std::string("Configuração de proxy salva. Utilizar proxy: ") + (proxy ? "Sim" : "Não"));
        if (proxy)
            log.information("Configuração de proxy salva - Endereço: '" + endereco + ":" + textoPorta + "'");
    }
    finalizaDlg();
}

} // namespace Qor::KMS::Plugin
