#pragma once

#include <Qor/ByteArray.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/App/AprovacaoCelular.h>
#include <Qor/KMS/Plugin/QorGtkDlg.h>

#include <Poco/AutoPtr.h>
#include <Poco/Task.h>

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Qor::KMS::Plugin {

// Authorises a signature, or a pre-authorisation, of a key whose compartment confirms on the
// phone. The user sends a request that the phone application approves after a notification,
// or chooses to approve offline: the dialog then fetches a QR image and closes, so that the
// caller asks for the OTP. The requests and the waiting are the work of an
// App::AprovacaoCelular, whose reports the dialog shows.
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

    // The status frame shows where the requests stand.
    using Estado = App::AprovacaoCelular::Etapa;
    using Pedido = App::AprovacaoCelular::Pedido;
    using Dados = App::AprovacaoCelular::Dados;

    // The monitors held (at most three), oldest first.
    std::list<Poco::AutoPtr<Poco::Task>> tarefas() const;

private:
    // Whether the dialog object still exists, for what is posted to the GTK thread: read and
    // written there only.
    struct Presenca {
        bool vivo = true;
        GtkAssinaturaPushOtp* dlg = nullptr;
    };

    GtkAssinaturaPushOtp(const API::Compartimento& compartimento, API::TermoDeAutorizacao& termo, Dados dados,
                         std::uint32_t segundosTermo);
    void montaWidgets();
    void aplicaEstado(Estado novo);
    // Kind 2's period row: greyed, on the entry without a period.
    void semPreAutorizacao();
    void desconectaSinais();
    bool pedido(Pedido& p);
    void preparaExibicao(GtkWidget* pai);

    const Dados& dados() const { return aprovacao_->dados(); }

    API::TermoDeAutorizacao* termo_;
    std::uint32_t segundosTermo_;
    std::shared_ptr<Presenca> presenca_;
    App::AprovacaoCelularPtr aprovacao_;
    bool cancelado_ = false;
    // Activating keys pressed and not yet released.
    std::set<guint> teclasSeguradas_;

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

} // namespace Qor::KMS::Plugin
