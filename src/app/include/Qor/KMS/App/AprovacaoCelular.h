#pragma once

#include <Qor/ByteArray.h>
#include <Qor/KMS/API/AutenticacaoQOrCloud.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/PreparoPreAutorizacao.h>
#include <Qor/KMS/EscadaDeErros.h>

#include <Poco/AutoPtr.h>
#include <Poco/Task.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Qor::KMS::App {

// The approval on the phone of a signature, or of a key's pre-authorisation, while someone
// waits for it: a request registered on the service and a monitor polling until the phone
// answers, or the QR image of an offline approval. The work runs as tasks of the shared task
// manager; the approval cancels only its own. It knows no window: what it comes to is reported
// through `Relatos`, from the tasks' threads.
//
// `aberta` is true while someone waits for a result: whoever ends it under the approvals' mutex
// has decided how it ends (a result that arrived, or the waiter's cancel), and nobody writes
// the result afterwards.
class AprovacaoCelular : public std::enable_shared_from_this<AprovacaoCelular> {
public:
    // What a request sends, as the user asked it.
    struct Pedido {
        std::string descricao;
        std::uint32_t segundos = 0;
    };
    // What the requests need, copied when the approval is made.
    struct Dados {
        API::Compartimento compartimento;
        std::shared_ptr<API::ContextoDeAssinatura> contexto; // empty for a pre-authorisation
        std::string aplicacao;
        std::string uuidChave;
        std::string identificadorChave;
        int tipo = 0; // a TipoDlgAssinatura
    };
    // Where the requests stand. A request of its kind was still being made for another
    // approval of the process (one given up while the service is slow): EnvioOcupado,
    // QrCodeOcupado; this one was not made and may be asked again. ErroEnvioDemorado: the send
    // failed as ErroEnvio because the login service took longer to renew the login than the send
    // waits. The QR request has its own: being fetched, failed (a question of its ladder the
    // user declined included), failed on the slow login service.
    enum class Etapa {
        Pronto,
        Enviando,
        Enviado,
        ErroEnvio,
        EnvioOcupado,
        QrCodeOcupado,
        ErroEnvioDemorado,
        ObtendoQrCode,
        ErroQrCode,
        ErroQrCodeDemorado,
        ErroEnvioSemResposta,
        ErroQrCodeSemResposta
    };
    // Told from the tasks' threads.
    struct Relatos {
        // A request reached a stage (only while the approval is open).
        std::function<void(Etapa)> etapa;
        // A result ended the approval; it is readable once this is called.
        std::function<void()> concluida;
        // The user chose to sign without a pre-authorisation: none is offered any more.
        std::function<void()> semPreAutorizacao;
        // The user gave the approval up in a question a request of it raised.
        std::function<void()> desistida;
    };

    AprovacaoCelular(Dados dados, Relatos relatos);
    AprovacaoCelular(const AprovacaoCelular&) = delete;
    AprovacaoCelular& operator=(const AprovacaoCelular&) = delete;

    const Dados& dados() const { return dados_; }
    // The kind now: the user may have chosen to sign without a pre-authorisation meanwhile.
    int tipo() const { return tipo_; }

    // The wait begins.
    void abre() { aberta_ = true; }
    // The wait ends without a result unless one came first: true when this call ended it.
    bool encerra();
    bool aberta() const { return aberta_; }

    // The user's requests, each a task: send the request to the phone (`EnviadorTermo`, which
    // starts the monitor of the answer), or fetch the offline QR image (`SolicitadorQrCode`).
    // While this approval's own request of that kind is being made, another is not started:
    // false then.
    bool envia(const Pedido& pedido);
    bool solicitaQrCode(const Pedido& pedido);
    // Cancels every task this approval started and lets them go: they hold the approval until
    // then, so whoever made it calls this when done with it.
    void cancelaTarefas();
    // The monitors held (at most three), oldest first.
    std::list<Poco::AutoPtr<Poco::Task>> monitores() const;

    // The result, read once the approval is no longer open: the signatures made on the phone,
    // or the pre-authorisation's token, or the QR image (no object unless the offline path
    // ran), with the request that brought it.
    const std::list<std::vector<unsigned char>>& assinaturas() const { return assinaturas_; }
    const std::shared_ptr<API::Credenciais::TokenAssinatura>& token() const { return token_; }
    const std::shared_ptr<ByteArray>& qrCode() const { return qrCode_; }
    const Pedido& pedidoConcluido() const { return pedidoConcluido_; }

private:
    friend class EnviadorTermo;
    friend class MonitorRealizacaoAssinatura;
    friend class MonitorRealizacaoPreAutorizacao;
    friend class SolicitadorQrCode;

    // The steps the tasks run, each on its task's thread.

    // Registers the request on the service, through `vez`: the monitor that waits for its
    // answer. `envio` numbers the sends of this approval, the newest highest.
    // A request the service refuses because it holds as many pre-authorisations as it allows
    // brings the user the choice a signature offers (escada::excedidoMaxPreAuth), and is made
    // again as the choice left it (`pedido` may lose its period); giving up throws.
    Poco::AutoPtr<Poco::Task> registraPedido(Pedido& pedido, std::uint64_t envio, escada::Pedinte& vez);
    // Holds and starts the monitor while the approval is open (a fourth gives up the oldest);
    // false when it closed meanwhile.
    bool acompanha(Poco::AutoPtr<Poco::Task> monitor);
    // The offline QR image, through `vez`: empty when the installation shows none. The
    // too-many answer as for `registraPedido`.
    ByteArray obtemQrCode(Pedido& pedido, escada::Pedinte& vez);
    // Takes a result while the approval is open, ending it; false when it was closed already.
    bool toma(const Pedido& pedido, const std::function<void()>& guarda);
    bool tomaAssinaturas(std::list<std::vector<unsigned char>> assinaturas, const Pedido& pedido);
    bool tomaToken(std::shared_ptr<API::Credenciais::TokenAssinatura> token, const Pedido& pedido);
    bool tomaQrCode(ByteArray qrCode, const Pedido& pedido);
    void relata(Etapa etapa) const;
    void relataConclusao() const;
    // A monitor's request ended without a result (refused on the phone, gone from the service):
    // told as the send error only when it is the newest send's and was not given up.
    void relataFimDoPedido(std::uint64_t envio, const Poco::Task& monitor) const;
    // Whether the task's requests are given up: the approval closed or the task cancelled.
    std::function<bool()> desistencia(const Poco::Task& tarefa) const;

    // Starts the task unless the flag says one of its kind runs for this approval already;
    // the task lowers the flag when done.
    bool inicia(std::atomic<bool>& emCurso, Poco::AutoPtr<Poco::Task> tarefa);

    // The too-many answer met by a request of `pedido`, while someone waits: the user's choice.
    void escolheNoMaximo(Pedido& pedido, escada::Pedinte& vez, const std::exception& e);

    const Dados dados_;
    const Relatos relatos_;
    std::atomic<int> tipo_;
    std::atomic<bool> aberta_{false};
    std::atomic<bool> enviando_{false};
    std::atomic<bool> solicitandoQrCode_{false};
    std::atomic<std::uint64_t> envios_{0};

    // Written under the approvals' mutex by whoever ended the approval with a result.
    std::list<std::vector<unsigned char>> assinaturas_;
    std::shared_ptr<API::Credenciais::TokenAssinatura> token_;
    std::shared_ptr<ByteArray> qrCode_;
    Pedido pedidoConcluido_;

    // Monitors (at most three) and every task started, for cancelling them.
    std::list<Poco::AutoPtr<Poco::Task>> monitores_;
    std::list<Poco::AutoPtr<Poco::Task>> todasTarefas_;
    mutable std::mutex travaTarefas_;
};

using AprovacaoCelularPtr = std::shared_ptr<AprovacaoCelular>;

// Registers the request on the service and starts the monitor that waits for the phone. One
// request at a time in the process: another while one is being made is not sent, and reports
// so (the user may send again). The lock is held by the request to the service only, never
// while the user is asked about its failure.
class EnviadorTermo : public Poco::Task {
public:
    EnviadorTermo(AprovacaoCelularPtr aprovacao, AprovacaoCelular::Pedido pedido, std::uint64_t envio);
    void runTask() override;
    // The stage the send ended in, told once the approval may send again; none when the
    // approval closed.
    std::optional<AprovacaoCelular::Etapa> realizaSolicitacao();

private:
    AprovacaoCelularPtr aprovacao_;
    AprovacaoCelular::Pedido pedido_;
    std::uint64_t envio_;
};

// Waits for the phone's approval of a prepared signature, for as long as the service holds
// the request: each poll carries the account's current portal token.
class MonitorRealizacaoAssinatura : public Poco::Task {
public:
    MonitorRealizacaoAssinatura(std::string uuid, AprovacaoCelularPtr aprovacao, AprovacaoCelular::Pedido pedido,
                                std::uint64_t envio);
    void runTask() override;

private:
    std::string uuid_;
    AprovacaoCelularPtr aprovacao_;
    AprovacaoCelular::Pedido pedido_;
    std::uint64_t envio_;
};

// Waits for the phone's approval of a pre-authorisation, as the signature's monitor does.
class MonitorRealizacaoPreAutorizacao : public Poco::Task {
public:
    MonitorRealizacaoPreAutorizacao(API::PreparoPreAutorizacao preparo, AprovacaoCelularPtr aprovacao,
                                    AprovacaoCelular::Pedido pedido, std::uint64_t envio);
    void runTask() override;

private:
    API::PreparoPreAutorizacao preparo_;
    AprovacaoCelularPtr aprovacao_;
    AprovacaoCelular::Pedido pedido_;
    std::uint64_t envio_;
};

// Fetches the QR image of an offline approval. One at a time in the process, as the send.
class SolicitadorQrCode : public Poco::Task {
public:
    SolicitadorQrCode(AprovacaoCelularPtr aprovacao, AprovacaoCelular::Pedido pedido);
    void runTask() override;
    // The stage to tell once the request ended: none when the image ended the approval or it
    // closed; else why no image came. The progress never outlives the request.
    std::optional<AprovacaoCelular::Etapa> solicitaQrCode();

private:
    AprovacaoCelularPtr aprovacao_;
    AprovacaoCelular::Pedido pedido_;
};

} // namespace Qor::KMS::App
