#pragma once

#include <Qor/ByteArray.h>
#include <Qor/KMS/API/AutenticacaoQOrCloud.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/PreparoPreAutorizacao.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/Plugin/QorGtkDlg.h>

#include <Poco/AutoPtr.h>
#include <Poco/Task.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Qor::KMS::Plugin {

class GtkAssinaturaPushOtp;

// What a task shares with the dialog it works for. `aberto` is true while the dialog waits for
// a result: whoever sets it to false under the dialog mutex has decided how the dialog ends (a
// result that arrived, or the user's cancel), and nobody else touches the dialog's outputs
// afterwards. `vivo` is read and written on the GTK thread only: a posted update or close does
// nothing once the dialog object is gone.
struct EstadoDialogoPush {
    std::atomic<bool> aberto{false};
    bool vivo = true;
    GtkAssinaturaPushOtp* dlg = nullptr;
};
using EstadoDialogoPushPtr = std::shared_ptr<EstadoDialogoPush>;

// Authorises a signature, or a pre-authorisation, of a key whose compartment confirms on the
// phone. The user sends a request that the phone application approves after a notification,
// or chooses to approve offline: the dialog then fetches a QR image and closes, so that the
// caller asks for the OTP. Requests and the waiting for the approval run as tasks of the shared
// task manager; the dialog cancels only its own tasks.
class GtkAssinaturaPushOtp : public QorGtkDlg {
public:
    // A signature (kind 0: a period may be chosen; 2: sign only).
    GtkAssinaturaPushOtp(const API::Compartimento& compartimento, const API::ContextoDeAssinatura& contexto,
                         API::TermoDeAutorizacao& termo, int tipo);
    // A pre-authorisation of the term's key for the term's period.
    GtkAssinaturaPushOtp(const API::Compartimento& compartimento, API::TermoDePreAutorizacao& termo);
    ~GtkAssinaturaPushOtp() override;

    // The "signOnline" dialog: fills in the signatures made on the phone, or the token of the
    // pre-authorisation approved, or the QR image of an offline approval (no object when not
    // chosen), with the description and the period of the request that succeeded. Closing
    // without a result throws ExcecaoOperacaoCancelada. From any thread.
    static void exibeAssinatura(const API::Compartimento& compartimento, const API::ContextoDeAssinatura& contexto,
                                API::TermoDeAutorizacao& termo, unsigned int& tempo,
                                std::list<std::vector<unsigned char>>& assinaturas,
                                std::shared_ptr<API::Credenciais::TokenAssinatura>& token,
                                std::shared_ptr<ByteArray>& qrCode, int tipo);
    // The manager's pre-authorisation of a key: the token (stored for every application), or
    // none after an offline approval, whose QR image is then set. Closing without a result
    // throws ExcecaoOperacaoCancelada.
    static std::shared_ptr<API::Credenciais::TokenAssinatura>
    exibePreAutorizacao(const API::Compartimento& compartimento, API::TermoDePreAutorizacao& termo,
                        std::shared_ptr<ByteArray>& qrCode, GtkWidget* janelaPrincipal);

    // The period to ask for: the pre-authorisation term's, else the combo's (0 for kind 2).
    // On the GTK thread. An entry beyond the table throws ExcecaoSistema.
    unsigned int tempoPreAutorizacao() const;

    // A close that is not a result: cancels this dialog's tasks and marks it cancelled.
    void finalizaDlg() override;

    void callback_btCancela();
    void callback_btEnviaSolicitacao();
    void callback_btOffline();

    // The status frame.
    enum class Estado { Pronto, Enviando, Enviado, ErroQrCode, ErroEnvio };

    // What a request sends, read from the widgets on the GTK thread when the user asked.
    struct Pedido {
        std::string descricao;
        std::uint32_t segundos = 0;
    };
    // Copies of what the tasks need of the dialog, taken at construction.
    struct Dados {
        API::Compartimento compartimento;
        std::shared_ptr<API::ContextoDeAssinatura> contexto; // empty for a pre-authorisation
        std::string aplicacao;
        std::string uuidChave;
        std::string identificadorChave;
        int tipo = 0;
    };

    // The monitors held (at most three), oldest first.
    std::list<Poco::AutoPtr<Poco::Task>> tarefas() const;

private:
    friend class EnviadorTermo;
    friend class MonitorRealizacaoAssinatura;
    friend class MonitorRealizacaoPreAutorizacao;
    friend class SolicitadorQrCode;

    // From any thread: applied on the GTK thread while the dialog is open.
    static void postaEstado(const EstadoDialogoPushPtr& estado, Estado novo);
    // From any thread, after the caller decided the dialog's end under the dialog mutex.
    static void postaFechamento(const EstadoDialogoPushPtr& estado);
    // The dialog mutex: guards the outputs and the decision how the dialog ends. Never held
    // while waiting for the GTK thread or the network.
    static std::mutex& trava();

    // Under the dialog mutex, while `aberto`: the results, and the tasks that wait for them.
    void registraMonitor(Poco::AutoPtr<Poco::Task> monitor);
    void concluiComAssinaturas(std::list<std::vector<unsigned char>> assinaturas, const Pedido& pedido);
    void concluiComToken(std::shared_ptr<API::Credenciais::TokenAssinatura> token, const Pedido& pedido);
    void concluiComQrCode(ByteArray qrCode, const Pedido& pedido);

    GtkAssinaturaPushOtp(const API::Compartimento& compartimento, API::TermoDeAutorizacao& termo, Dados dados,
                         std::uint32_t segundosTermo);
    void montaWidgets();
    void aplicaEstado(Estado novo);
    void iniciaTarefa(Poco::AutoPtr<Poco::Task> tarefa);
    void cancelaTarefas();
    void desconectaSinais();
    bool pedido(Pedido& p);
    void preparaExibicao(GtkWidget* pai);

    API::TermoDeAutorizacao* termo_;
    Dados dados_;
    std::uint32_t segundosTermo_;
    EstadoDialogoPushPtr estado_;
    bool cancelado_ = false;

    // Outputs, written under the dialog mutex by whoever decided the end.
    std::list<std::vector<unsigned char>> assinaturas_;
    std::shared_ptr<API::Credenciais::TokenAssinatura> token_;
    std::shared_ptr<ByteArray> qrCode_;
    Pedido pedidoConcluido_;

    // Monitors (at most three) and every task this dialog started, for cancelling them.
    std::list<Poco::AutoPtr<Poco::Task>> monitores_;
    std::list<Poco::AutoPtr<Poco::Task>> todasTarefas_;
    mutable std::mutex travaTarefas_;

    std::vector<std::pair<GtkWidget*, gulong>> sinais_;
    GtkWidget* labelAplicacao_ = nullptr;
    GtkWidget* labelNomeCertificado_ = nullptr;
    GtkWidget* labelInformativo_ = nullptr;
    GtkWidget* entryDescricao_ = nullptr;
    GtkWidget* labelPreAutorizar_ = nullptr;
    GtkWidget* comboPreautorizacao_ = nullptr;
    GtkWidget* frameInfo_ = nullptr;
    GtkWidget* imgAmpulheta_ = nullptr;
    GtkWidget* boxDescricao_ = nullptr;
    GtkWidget* boxPreAutorizar_ = nullptr;
    GtkWidget* btCancelar_ = nullptr;
    GtkWidget* btOffline_ = nullptr;
    GtkWidget* btEnviarSolicitacao_ = nullptr;
    GtkWidget* labelBtEnviarSolicitacao_ = nullptr;
    GtkWidget* infoCertificado_ = nullptr;
    GtkWidget* infoDescricao_ = nullptr;
    GtkWidget* infoPreautorizar_ = nullptr;
};

// Registers the request on the service and starts the monitor that waits for the phone.
class EnviadorTermo : public Poco::Task {
public:
    EnviadorTermo(EstadoDialogoPushPtr estado, GtkAssinaturaPushOtp::Dados dados, GtkAssinaturaPushOtp::Pedido pedido);
    void runTask() override;
    void realizaSolicitacao();

private:
    EstadoDialogoPushPtr estado_;
    GtkAssinaturaPushOtp::Dados dados_;
    GtkAssinaturaPushOtp::Pedido pedido_;
};

// Waits for the phone's approval of a prepared signature.
class MonitorRealizacaoAssinatura : public Poco::Task {
public:
    MonitorRealizacaoAssinatura(std::string uuid, API::AutenticacaoQOrCloud autenticacao, EstadoDialogoPushPtr estado,
                                GtkAssinaturaPushOtp::Pedido pedido);
    void runTask() override;

private:
    std::string uuid_;
    API::AutenticacaoQOrCloud autenticacao_;
    EstadoDialogoPushPtr estado_;
    GtkAssinaturaPushOtp::Pedido pedido_;
};

// Waits for the phone's approval of a pre-authorisation.
class MonitorRealizacaoPreAutorizacao : public Poco::Task {
public:
    MonitorRealizacaoPreAutorizacao(API::PreparoPreAutorizacao preparo, API::AutenticacaoQOrCloud autenticacao,
                                    EstadoDialogoPushPtr estado, GtkAssinaturaPushOtp::Pedido pedido, int tipo);
    void runTask() override;

private:
    API::PreparoPreAutorizacao preparo_;
    API::AutenticacaoQOrCloud autenticacao_;
    EstadoDialogoPushPtr estado_;
    GtkAssinaturaPushOtp::Pedido pedido_;
    int tipo_;
};

// Fetches the QR image of an offline approval.
class SolicitadorQrCode : public Poco::Task {
public:
    SolicitadorQrCode(EstadoDialogoPushPtr estado, GtkAssinaturaPushOtp::Dados dados,
                      GtkAssinaturaPushOtp::Pedido pedido);
    void runTask() override;
    void solicitaQrCode();

private:
    EstadoDialogoPushPtr estado_;
    GtkAssinaturaPushOtp::Dados dados_;
    GtkAssinaturaPushOtp::Pedido pedido_;
};

} // namespace Qor::KMS::Plugin
