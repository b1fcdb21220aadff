#include <Qor/KMS/Plugin/GtkAssinaturaPushOtp.h>

#include <Qor/Excecoes.h>
#include <Qor/Exception.h>
#include <Qor/KMS/AssinadorToken.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/PeriodoPreAutorizacao.h>
#include <Qor/KMS/Plugin/QorMensagens.h>
#include <Qor/KMS/Plugin/RotuloAssinatura.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>
#include <Qor/Platform/Clock.h>

#include <Qor/KMS/API/KMSService.h>

#include <Poco/Logger.h>
#include <Poco/TaskManager.h>

#include <openssl/sha.h>

#include <chrono>
#include <cstdio>

namespace Qor::KMS::Plugin {

namespace {

const char* i18n(const char* texto)
{
    return Internacionalizacao::i18n(texto);
}

Poco::Logger& logDe(const char* funcao)
{
    return Poco::Logger::get(std::string("Qor::KMS::Plugin::") + funcao);
}

// A request that the service holds open answers "nothing yet" after its wait; one that
// answers at once must not make the monitor hammer it.
constexpr std::chrono::milliseconds kIntervaloMinimo{1000};
// The phone's wait the service is asked to hold a poll open, in seconds.
constexpr std::uint32_t kEsperaServico = 3;
// Monitors kept per dialog: a fourth send cancels the oldest.
constexpr std::size_t kMaximoMonitores = 3;
// Uses of a pre-authorisation made on the phone.
constexpr std::uint32_t kUsosPreAutorizacao = 10000000;

// What the log may say of a token: enough to tell two apart, nothing to sign with.
std::string resumo(const std::string& segredo)
{
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(segredo.data()), segredo.size(), hash);
    char texto[9];
    std::snprintf(texto, sizeof texto, "%02x%02x%02x%02x", hash[0], hash[1], hash[2], hash[3]);
    return texto;
}

// Sleeps what is left of the minimum interval since the request began; true when the task was
// cancelled meanwhile.
template <typename Dormir>
bool aguardaIntervalo(std::chrono::steady_clock::time_point inicio, Dormir dormir)
{
    const auto passou = std::chrono::steady_clock::now() - inicio;
    if (passou >= kIntervaloMinimo)
        return false;
    return dormir(std::chrono::duration_cast<std::chrono::milliseconds>(kIntervaloMinimo - passou).count());
}

struct TextoEstado {
    GtkAssinaturaPushOtp::Estado estado;
    const char* adiciona;
    const char* remove[2];
    const char* texto;
    bool ampulheta;
};

// The status frame's states: style classes, text, hourglass.
const TextoEstado kEstados[] = {
    {GtkAssinaturaPushOtp::Estado::Pronto, "frame_info_enviando_pronto", {nullptr, nullptr}, "Aprovar via notificação no celular",
     false},
    {GtkAssinaturaPushOtp::Estado::Enviando, "frame_info_enviando_pronto",
     {"frame_info_solicitacao_enviada", "frame_info_erro"}, "Enviando solicitação.", true},
    {GtkAssinaturaPushOtp::Estado::Enviado, "frame_info_solicitacao_enviada", {"frame_info_enviando_pronto", nullptr},
     "Solicitação enviada para o seu\nsmartphone.", false},
    {GtkAssinaturaPushOtp::Estado::ErroQrCode, "frame_info_erro", {"frame_info_enviando_pronto", nullptr},
     "Erro ao obterQrCode.", false},
    {GtkAssinaturaPushOtp::Estado::ErroEnvio, "frame_info_erro", {"frame_info_enviando_pronto", nullptr},
     "Erro ao enviar solicitação.", false},
};

void inicia(Poco::AutoPtr<Poco::Task> tarefa)
{
    Gui::getTaskManager().start(tarefa.duplicate());
}

} // namespace

std::mutex& GtkAssinaturaPushOtp::trava()
{
    static std::mutex m;
    return m;
}

GtkAssinaturaPushOtp::GtkAssinaturaPushOtp(const API::Compartimento& compartimento,
                                           const API::ContextoDeAssinatura& contexto, API::TermoDeAutorizacao& termo,
                                           int tipo)
    : GtkAssinaturaPushOtp(compartimento, termo,
                           Dados{compartimento, std::make_shared<API::ContextoDeAssinatura>(contexto),
                                 termo.getAplicacao(), contexto.getUuidChave(), contexto.getIdentificadorDaChave(), tipo},
                           0)
{
}

GtkAssinaturaPushOtp::GtkAssinaturaPushOtp(const API::Compartimento& compartimento, API::TermoDePreAutorizacao& termo)
    : GtkAssinaturaPushOtp(compartimento, termo,
                           Dados{compartimento, nullptr, termo.getAplicacao(), termo.uuidChave(),
                                 termo.identificadorChave(), DLG_PRE_AUTORIZACAO},
                           termo.getValidadeSegundos())
{
}

GtkAssinaturaPushOtp::GtkAssinaturaPushOtp(const API::Compartimento&, API::TermoDeAutorizacao& termo, Dados dados,
                                           std::uint32_t segundosTermo)
    : QorGtkDlg("autorizarAssinaturaOtpDlg", Internacionalizacao::i18n("Autorização de assinatura")), termo_(&termo),
      dados_(std::move(dados)), segundosTermo_(segundosTermo), estado_(std::make_shared<EstadoDialogoPush>())
{
    estado_->dlg = this;
    montaWidgets();
}

void GtkAssinaturaPushOtp::montaWidgets()
{
    obtemWidgets({{"label_aplicacao", &labelAplicacao_},
                  {"label_nomeCertificado", &labelNomeCertificado_},
                  {"label_informativo", &labelInformativo_},
                  {"entry_descricao", &entryDescricao_},
                  {"label_preAutorizar", &labelPreAutorizar_},
                  {"combo_preautorizacao", &comboPreautorizacao_},
                  {"frame_info", &frameInfo_},
                  {"img_ampulheta", &imgAmpulheta_},
                  {"box_descricao", &boxDescricao_},
                  {"box_PreAutorizar", &boxPreAutorizar_},
                  {"bt_cancelar", &btCancelar_},
                  {"bt_offline", &btOffline_},
                  {"bt_enviarSolicitacao", &btEnviarSolicitacao_},
                  {"label_btEnviarSolicitacao", &labelBtEnviarSolicitacao_},
                  {"info_certificado", &infoCertificado_},
                  {"info_descricao", &infoDescricao_},
                  {"info_preautorizar", &infoPreautorizar_}});
    RotuloAssinatura::dicaCertificado(infoCertificado_, dados_.uuidChave);
    gtk_widget_set_tooltip_text(
        infoDescricao_, i18n("A descrição da assinatura será utilizada no histórico de operações do certificado."));
    gtk_widget_set_tooltip_text(
        infoPreautorizar_,
        i18n("Pré-autorizar a aplicação para realizar assinaturas sem exigir novamente a autenticação."));
    for (GtkWidget* w : {frameInfo_, btCancelar_, btOffline_, btEnviarSolicitacao_})
        gtk_widget_set_name(w, gtk_buildable_get_name(GTK_BUILDABLE(w)));
    gtk_widget_hide(btEnviarSolicitacao_);

    gtk_image_set_from_file(GTK_IMAGE(imgAmpulheta_), (diretorioResources() + "ampulheta16.gif").c_str());
    aplicaEstado(Estado::Pronto);

    PeriodoPreAutorizacao::acrescentaSemana(comboPreautorizacao_);
    gtk_combo_box_set_active(GTK_COMBO_BOX(comboPreautorizacao_), 1);

    std::unique_ptr<API::Certificado> certificado;
    try {
        certificado = std::make_unique<API::Certificado>(
            Conf::VudIvaConf::getInstance(false).getCertificadoChave(dados_.uuidChave));
    } catch (const std::exception&) {
        // Named by its identifier.
    }
    RotuloAssinatura::preenche(labelAplicacao_, termo_->getAplicacao(), 30);
    RotuloAssinatura::preenche(labelNomeCertificado_,
                               RotuloAssinatura::nomeCertificado(dados_.identificadorChave, certificado.get()), 30);
    gtk_entry_set_text(GTK_ENTRY(entryDescricao_), termo_->getDescricao().c_str());
    // The installation may name the offline approval; "0" or nothing keeps the layout's caption.
    const std::string rotuloOffline = Conf::InstallConf::getValue("DLG_AUTENTICACAO_OTP_CELULAR_OFF");
    if (!rotuloOffline.empty() && rotuloOffline != "0")
        gtk_button_set_label(GTK_BUTTON(btOffline_), rotuloOffline.c_str());

    const auto liga = [this](GtkWidget* w, gulong id) { sinais_.emplace_back(w, id); };
    liga(obtemJanela(), CallbackGtk::conecta(obtemJanela(), "destroy", [this](GtkWidget*) { callback_btCancela(); }));
    liga(btCancelar_, CallbackGtk::conecta(btCancelar_, "clicked", [this](GtkButton*) { callback_btCancela(); }));
    liga(btOffline_, CallbackGtk::conecta(btOffline_, "clicked", [this](GtkButton*) { callback_btOffline(); }));
    liga(frameInfo_,
         CallbackGtk::conecta(frameInfo_, "clicked", [this](GtkButton*) { callback_btEnviaSolicitacao(); }));
    liga(btEnviarSolicitacao_, CallbackGtk::conecta(btEnviarSolicitacao_, "clicked",
                                                    [this](GtkButton*) { callback_btEnviaSolicitacao(); }));
    liga(entryDescricao_,
         CallbackGtk::conecta(entryDescricao_, "activate", [this](GtkEntry*) { callback_btEnviaSolicitacao(); }));
    // A changed request may be sent at once, even within the pause after a send.
    liga(entryDescricao_, CallbackGtk::conecta(entryDescricao_, "changed", [this](GtkEditable*) {
             gtk_widget_set_sensitive(btEnviarSolicitacao_, TRUE);
         }));
    liga(comboPreautorizacao_, CallbackGtk::conecta(comboPreautorizacao_, "changed", [this](GtkComboBox*) {
             gtk_widget_set_sensitive(btEnviarSolicitacao_, TRUE);
         }));

    switch (dados_.tipo) {
    case DLG_ASSINATURA:
        PeriodoPreAutorizacao::selecionaGuardado(comboPreautorizacao_);
        break;
    case DLG_PRE_AUTORIZACAO:
        gtk_widget_hide(boxPreAutorizar_);
        break;
    case DLG_ASSINATURA_SEM_PRE_AUTORIZACAO:
        // "Only sign": the greyed row says so, and no period is sent.
        gtk_combo_box_set_active(GTK_COMBO_BOX(comboPreautorizacao_), 0);
        for (GtkWidget* w : {labelPreAutorizar_, comboPreautorizacao_, infoPreautorizar_})
            gtk_widget_set_sensitive(w, FALSE);
        break;
    default:
        break;
    }
    if (dados_.contexto) {
        gtk_widget_grab_focus(entryDescricao_);
    } else {
        gtk_widget_hide(boxDescricao_);
        gtk_widget_hide(boxPreAutorizar_);
        gtk_widget_grab_focus(frameInfo_);
    }
}

GtkAssinaturaPushOtp::~GtkAssinaturaPushOtp()
{
    desconectaSinais();
    {
        std::lock_guard<std::mutex> l(trava());
        estado_->aberto = false;
    }
    estado_->vivo = false;
    cancelaTarefas();
    // Only a choice the user could make is remembered.
    if (dados_.tipo == DLG_ASSINATURA) {
        try {
            PeriodoPreAutorizacao::guardaSelecionado(comboPreautorizacao_);
        } catch (const std::exception& e) {
            logDe("GtkAssinaturaPushOtp::~GtkAssinaturaPushOtp").warning(e.what());
        }
    }
}

void GtkAssinaturaPushOtp::desconectaSinais()
{
    for (const auto& [widget, id] : sinais_)
        CallbackGtk::desconecta(widget, id);
    sinais_.clear();
}

void GtkAssinaturaPushOtp::cancelaTarefas()
{
    std::lock_guard<std::mutex> l(travaTarefas_);
    for (auto& tarefa : todasTarefas_)
        tarefa->cancel();
}

void GtkAssinaturaPushOtp::iniciaTarefa(Poco::AutoPtr<Poco::Task> tarefa)
{
    {
        std::lock_guard<std::mutex> l(travaTarefas_);
        // Finished tasks need no cancel.
        todasTarefas_.remove_if([](const Poco::AutoPtr<Poco::Task>& t) { return t->state() == Poco::Task::TASK_FINISHED; });
        todasTarefas_.push_back(tarefa);
    }
    inicia(tarefa);
}

void GtkAssinaturaPushOtp::registraMonitor(Poco::AutoPtr<Poco::Task> monitor)
{
    std::lock_guard<std::mutex> l(travaTarefas_);
    todasTarefas_.push_back(monitor);
    monitores_.push_back(monitor);
    if (monitores_.size() > kMaximoMonitores) {
        monitores_.front()->cancel();
        monitores_.pop_front();
    }
}

std::list<Poco::AutoPtr<Poco::Task>> GtkAssinaturaPushOtp::tarefas() const
{
    std::lock_guard<std::mutex> l(travaTarefas_);
    return monitores_;
}

void GtkAssinaturaPushOtp::concluiComAssinaturas(std::list<std::vector<unsigned char>> assinaturas,
                                                 const Pedido& pedido)
{
    assinaturas_ = std::move(assinaturas);
    pedidoConcluido_ = pedido;
}

void GtkAssinaturaPushOtp::concluiComToken(std::shared_ptr<API::Credenciais::TokenAssinatura> token,
                                           const Pedido& pedido)
{
    token_ = std::move(token);
    pedidoConcluido_ = pedido;
}

void GtkAssinaturaPushOtp::concluiComQrCode(ByteArray qrCode, const Pedido& pedido)
{
    qrCode_ = std::make_shared<ByteArray>(std::move(qrCode));
    pedidoConcluido_ = pedido;
}

unsigned int GtkAssinaturaPushOtp::tempoPreAutorizacao() const
{
    if (segundosTermo_ != 0)
        return segundosTermo_;
    if (dados_.tipo != DLG_ASSINATURA)
        return 0;
    return PeriodoPreAutorizacao::segundos(comboPreautorizacao_,
                                           "Qor::KMS::Plugin::GtkAssinaturaPushOtp::tempoPreAutorizacao");
}

bool GtkAssinaturaPushOtp::pedido(Pedido& p)
{
    try {
        p.segundos = tempoPreAutorizacao();
    } catch (const Qor::ExcecaoSistema&) {
        QorMensagens::exibeAlerta(i18n("Período de pré-autorização inválido."), i18n("Atenção!"), obtemJanela());
        return false;
    }
    p.descricao = gtk_entry_get_text(GTK_ENTRY(entryDescricao_));
    return true;
}

void GtkAssinaturaPushOtp::finalizaDlg()
{
    cancelaTarefas();
    {
        std::lock_guard<std::mutex> l(trava());
        // A result that arrived first wins: the close it posted is this one.
        if (estado_->aberto) {
            cancelado_ = true;
            estado_->aberto = false;
        }
    }
    QorGtkDlg::finalizaDlg();
}

void GtkAssinaturaPushOtp::callback_btCancela()
{
    logDe("GtkAssinaturaPushOtp::callback_btCancela").information("[OTP] Usuário cancelou a solicitação OTP.");
    finalizaDlg();
}

void GtkAssinaturaPushOtp::callback_btEnviaSolicitacao()
{
    if (!gtk_widget_get_sensitive(btEnviarSolicitacao_))
        return;
    Pedido p;
    if (!pedido(p))
        return;
    logDe("GtkAssinaturaPushOtp::callback_btEnviaSolicitacao")
        .information("[OTP][SEND] Usuário enviou solicitação OTP. tempoPre=" + std::to_string(p.segundos));
    iniciaTarefa(new EnviadorTermo(estado_, dados_, p));
}

void GtkAssinaturaPushOtp::callback_btOffline()
{
    Pedido p;
    if (!pedido(p))
        return;
    iniciaTarefa(new SolicitadorQrCode(estado_, dados_, p));
}

void GtkAssinaturaPushOtp::aplicaEstado(Estado novo)
{
    for (const TextoEstado& e : kEstados) {
        if (e.estado != novo)
            continue;
        GtkStyleContext* estilo = gtk_widget_get_style_context(frameInfo_);
        for (const char* classe : e.remove)
            if (classe)
                gtk_style_context_remove_class(estilo, classe);
        gtk_style_context_add_class(estilo, e.adiciona);
        gtk_label_set_text(GTK_LABEL(labelInformativo_), novo == Estado::Pronto ? i18n(e.texto) : e.texto);
        gtk_widget_set_visible(imgAmpulheta_, e.ampulheta);
    }
    if (novo == Estado::Enviado) {
        gtk_widget_set_sensitive(btEnviarSolicitacao_, FALSE);
        CallbackGtk::postaApos(2000, [estado = estado_] {
            if (estado->vivo && estado->aberto)
                gtk_widget_set_sensitive(estado->dlg->btEnviarSolicitacao_, TRUE);
        });
    } else if (novo == Estado::ErroEnvio) {
        gtk_widget_set_sensitive(btEnviarSolicitacao_, TRUE);
    }
}

void GtkAssinaturaPushOtp::postaEstado(const EstadoDialogoPushPtr& estado, Estado novo)
{
    CallbackGtk::posta([estado, novo] {
        if (estado->vivo && estado->aberto)
            estado->dlg->aplicaEstado(novo);
    });
}

void GtkAssinaturaPushOtp::postaFechamento(const EstadoDialogoPushPtr& estado)
{
    CallbackGtk::posta([estado] {
        if (estado->vivo)
            estado->dlg->QorGtkDlg::finalizaDlg();
    });
}

void GtkAssinaturaPushOtp::preparaExibicao(GtkWidget* pai)
{
    estado_->aberto = true;
    exibeDlg(pai, true, false);
    std::lock_guard<std::mutex> l(trava());
    estado_->aberto = false;
}

void GtkAssinaturaPushOtp::exibeAssinatura(const API::Compartimento& compartimento,
                                           const API::ContextoDeAssinatura& contexto, API::TermoDeAutorizacao& termo,
                                           unsigned int& tempo, std::list<std::vector<unsigned char>>& assinaturas,
                                           std::shared_ptr<API::Credenciais::TokenAssinatura>& token,
                                           std::shared_ptr<ByteArray>& qrCode, int tipo)
{
    ThreadGtk::executa([&] {
        GtkAssinaturaPushOtp dlg(compartimento, contexto, termo, tipo);
        dlg.preparaExibicao(nullptr);
        if (dlg.cancelado_ || (dlg.assinaturas_.empty() && !dlg.token_ && !dlg.qrCode_))
            throw ExcecaoOperacaoCancelada();
        assinaturas = dlg.assinaturas_;
        token = dlg.token_;
        qrCode = dlg.qrCode_;
        termo.setDescricao(dlg.pedidoConcluido_.descricao);
        tempo = dlg.pedidoConcluido_.segundos;
    });
}

std::shared_ptr<API::Credenciais::TokenAssinatura>
GtkAssinaturaPushOtp::exibePreAutorizacao(const API::Compartimento& compartimento, API::TermoDePreAutorizacao& termo,
                                          std::shared_ptr<ByteArray>& qrCode, GtkWidget* janelaPrincipal)
{
    std::shared_ptr<API::Credenciais::TokenAssinatura> token;
    ThreadGtk::executa([&] {
        GtkAssinaturaPushOtp dlg(compartimento, termo);
        dlg.preparaExibicao(janelaPrincipal ? gtk_widget_get_toplevel(janelaPrincipal) : nullptr);
        if (dlg.cancelado_ || (!dlg.token_ && !dlg.qrCode_))
            throw ExcecaoOperacaoCancelada();
        token = dlg.token_;
        qrCode = dlg.qrCode_;
    });
    return token;
}

// --- tasks ---

EnviadorTermo::EnviadorTermo(EstadoDialogoPushPtr estado, GtkAssinaturaPushOtp::Dados dados,
                             GtkAssinaturaPushOtp::Pedido pedido)
    : Poco::Task("SolicitaTermo"), estado_(std::move(estado)), dados_(std::move(dados)), pedido_(std::move(pedido))
{
}

void EnviadorTermo::runTask()
{
    static std::mutex envio;
    std::unique_lock<std::mutex> l(envio, std::try_to_lock);
    if (!l.owns_lock())
        return;
    try {
        realizaSolicitacao();
    } catch (const std::exception& e) {
        logDe("EnviadorTermo::runTask").error(e.what());
    } catch (...) {
    }
}

void EnviadorTermo::realizaSolicitacao()
{
    if (!estado_->aberto)
        return;
    GtkAssinaturaPushOtp::postaEstado(estado_, GtkAssinaturaPushOtp::Estado::Enviando);
    try {
        // The network work runs without the dialog mutex: a cancel never waits for it.
        const API::AutenticacaoQOrCloud autenticacao = OperacoesWebService::tokenUsuario(dados_.compartimento, nullptr);
        Conf::VudIvaConf::getInstance(false).getKmsService(true);
        Poco::AutoPtr<Poco::Task> monitor;
        if (pedido_.segundos != 0 || !dados_.contexto) {
            const API::ContextoDeAssinatura chave(dados_.identificadorChave, dados_.uuidChave, true);
            const API::TermoDePreAutorizacao termo(dados_.aplicacao, pedido_.descricao, kUsosPreAutorizacao,
                                                   pedido_.segundos, chave);
            API::PreparoPreAutorizacao preparo = OperacoesWebService::prepararPreAutorizacao(dados_.compartimento, termo);
            logDe("EnviadorTermo::realizaSolicitacao").information("[OTP][SEND] WS lote retornou.");
            monitor = new MonitorRealizacaoPreAutorizacao(std::move(preparo), autenticacao, estado_, pedido_,
                                                          dados_.tipo);
        } else {
            API::ContextoDeAssinatura contexto(*dados_.contexto);
            std::string uuid = OperacoesWebService::prepararAssinaturaOtp(
                dados_.compartimento, contexto, API::TermoDeAutorizacao(dados_.aplicacao, pedido_.descricao));
            logDe("EnviadorTermo::realizaSolicitacao").information("[OTP][SEND] WS individual retornou.");
            monitor = new MonitorRealizacaoAssinatura(std::move(uuid), autenticacao, estado_, pedido_);
        }
        {
            std::lock_guard<std::mutex> l(GtkAssinaturaPushOtp::trava());
            if (!estado_->aberto)
                return;
            estado_->dlg->registraMonitor(monitor);
        }
        inicia(monitor);
        GtkAssinaturaPushOtp::postaEstado(estado_, GtkAssinaturaPushOtp::Estado::Enviado);
    } catch (const Qor::Exception& e) {
        logDe("EnviadorTermo::realizaSolicitacao")
            .error("[OTP][SEND] Qor::Exception: " + e.message() + " this=" +
                   std::to_string(reinterpret_cast<std::uintptr_t>(this)) + " dlg=" +
                   std::to_string(reinterpret_cast<std::uintptr_t>(estado_->dlg)) + " ativo=" +
                   (estado_->aberto ? "1" : "0"));
        GtkAssinaturaPushOtp::postaEstado(estado_, GtkAssinaturaPushOtp::Estado::ErroEnvio);
    } catch (const std::exception& e) {
        // Whatever failed, the user sees the send failed and may send again.
        logDe("EnviadorTermo::realizaSolicitacao").error(std::string("[OTP][SEND] ") + e.what());
        GtkAssinaturaPushOtp::postaEstado(estado_, GtkAssinaturaPushOtp::Estado::ErroEnvio);
    }
}

MonitorRealizacaoAssinatura::MonitorRealizacaoAssinatura(std::string uuid, API::AutenticacaoQOrCloud autenticacao,
                                                         EstadoDialogoPushPtr estado,
                                                         GtkAssinaturaPushOtp::Pedido pedido)
    : Poco::Task("monitorAssinatura"), uuid_(std::move(uuid)), autenticacao_(std::move(autenticacao)),
      estado_(std::move(estado)), pedido_(std::move(pedido))
{
}

void MonitorRealizacaoAssinatura::runTask()
{
    try {
        const auto servico = Conf::VudIvaConf::getInstance(false).getKmsService(true);
        std::list<std::vector<unsigned char>> assinaturas;
        while (assinaturas.empty() && !isCancelled() && estado_->aberto) {
            const auto inicio = std::chrono::steady_clock::now();
            assinaturas = servico->obterAssinatura(uuid_, kEsperaServico, autenticacao_);
            if (assinaturas.empty() && aguardaIntervalo(inicio, [this](long ms) { return sleep(ms); }))
                return;
        }
        if (assinaturas.empty())
            return;
        {
            std::lock_guard<std::mutex> l(GtkAssinaturaPushOtp::trava());
            if (!estado_->aberto)
                return;
            estado_->dlg->concluiComAssinaturas(std::move(assinaturas), pedido_);
            estado_->aberto = false;
        }
        GtkAssinaturaPushOtp::postaFechamento(estado_);
    } catch (const std::exception& e) {
        logDe("MonitorRealizacaoAssinatura::runTask").error(std::string("[OTP] ") + e.what());
        GtkAssinaturaPushOtp::postaEstado(estado_, GtkAssinaturaPushOtp::Estado::ErroEnvio);
    }
}

MonitorRealizacaoPreAutorizacao::MonitorRealizacaoPreAutorizacao(API::PreparoPreAutorizacao preparo,
                                                                 API::AutenticacaoQOrCloud autenticacao,
                                                                 EstadoDialogoPushPtr estado,
                                                                 GtkAssinaturaPushOtp::Pedido pedido, int tipo)
    : Poco::Task("monitorPreAutorizacao"), preparo_(std::move(preparo)), autenticacao_(std::move(autenticacao)),
      estado_(std::move(estado)), pedido_(std::move(pedido)), tipo_(tipo)
{
}

void MonitorRealizacaoPreAutorizacao::runTask()
{
    try {
        const auto servico = Conf::VudIvaConf::getInstance(false).getKmsService(true);
        std::shared_ptr<API::Credenciais::TokenAssinatura> token;
        while (!token && !isCancelled() && estado_->aberto) {
            const auto inicio = std::chrono::steady_clock::now();
            token = servico->obterPreAutorizacao(preparo_, kEsperaServico, autenticacao_);
            if (!token && aguardaIntervalo(inicio, [this](long ms) { return sleep(ms); }))
                return;
        }
        if (!token)
            return;
        const API::TermoDePreAutorizacao& termo = preparo_.getTermo();
        {
            std::lock_guard<std::mutex> l(GtkAssinaturaPushOtp::trava());
            if (!estado_->aberto)
                return;
            estado_->dlg->concluiComToken(token, pedido_);
            estado_->aberto = false;
        }
        logDe("MonitorRealizacaoPreAutorizacao::runTask")
            .information("[KMS][TOKEN] Pre-autorizacao recebida via smartphone. chave=" + termo.uuidChave() +
                         " token=" + resumo(token->getValor()));
        // The manager's pre-authorisation of a key is for every application. A signature's
        // grant is for the application that asked: its own process keeps it, under its name.
        if (tipo_ == DLG_PRE_AUTORIZACAO) {
            const std::int64_t validade = Platform::Clock::now() + termo.getValidadeSegundos();
            AssinadorToken::getInstance().adicionaToken(termo.uuidChave(), token, validade, true);
        }
        GtkAssinaturaPushOtp::postaFechamento(estado_);
    } catch (const std::exception& e) {
        logDe("MonitorRealizacaoPreAutorizacao::runTask").error(std::string("[OTP] ") + e.what());
        GtkAssinaturaPushOtp::postaEstado(estado_, GtkAssinaturaPushOtp::Estado::ErroEnvio);
    }
}

SolicitadorQrCode::SolicitadorQrCode(EstadoDialogoPushPtr estado, GtkAssinaturaPushOtp::Dados dados,
                                     GtkAssinaturaPushOtp::Pedido pedido)
    : Poco::Task("SolicitadorQrCode"), estado_(std::move(estado)), dados_(std::move(dados)), pedido_(std::move(pedido))
{
}

void SolicitadorQrCode::runTask()
{
    static std::mutex qr;
    std::unique_lock<std::mutex> l(qr, std::try_to_lock);
    if (!l.owns_lock())
        return;
    solicitaQrCode();
}

void SolicitadorQrCode::solicitaQrCode()
{
    try {
        ByteArray imagem;
        if (Conf::InstallConf::getValue("AUTENTICACAO_OTP_OFFLINE_EXIBE_QRCODE") == "1") {
            const API::ContextoDeAssinatura contexto =
                dados_.contexto ? *dados_.contexto
                                : API::ContextoDeAssinatura(dados_.identificadorChave, dados_.uuidChave, true);
            if (Conf::InstallConf::getValue("CUSTOMIZACAO_ID") != "velmora")
                imagem = OperacoesWebService::obtemQrCode(
                    contexto, API::TermoDeAutorizacao(dados_.aplicacao, pedido_.descricao), pedido_.segundos);
        }
        {
            std::lock_guard<std::mutex> l(GtkAssinaturaPushOtp::trava());
            if (!estado_->aberto)
                return;
            estado_->dlg->concluiComQrCode(std::move(imagem), pedido_);
            estado_->aberto = false;
        }
        GtkAssinaturaPushOtp::postaFechamento(estado_);
    } catch (const std::exception& e) {
        logDe("SolicitadorQrCode::solicitaQrCode").error(e.what());
        GtkAssinaturaPushOtp::postaEstado(estado_, GtkAssinaturaPushOtp::Estado::ErroQrCode);
    }
}

} // namespace Qor::KMS::Plugin
