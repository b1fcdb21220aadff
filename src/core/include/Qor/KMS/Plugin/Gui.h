#pragma once

#include <Qor/ByteArray.h>
#include <Qor/Export.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Poco {
class Task;
class TaskManager;
}

namespace Qor::KMS::Plugin {

// The button of a choice box.
enum RetornoGui { OPCAO_1 = 1, OPCAO_2 = 2, OPCAO_3 = 3 };

// The kind of signing dialog, sent to the dialog as its number.
enum TipoDlgAssinatura {
    DLG_ASSINATURA = 0,                    // signing, with the pre-authorisation choice offered
    DLG_PRE_AUTORIZACAO = 1,               // pre-authorisation only
    DLG_ASSINATURA_SEM_PRE_AUTORIZACAO = 2 // signing, without the pre-authorisation choice
};

// The bridge to the user: keyhub never opens a window. Each request starts the manager
// program (getGuiAppPath) as "keydesk /gui <request>" and reads its answer; every call blocks
// its own thread until the dialog has ended, and the bridge holds no lock while it waits.
//
// The request: the command word and a blank, then for each parameter its Base64 text and a
// blank; the program receives the Base64 text of that whole line as its second argument.
// Standard Base64 (RFC 4648, "=" padding, no line breaks) throughout.
//
// A request whose Base64 text is longer than MAIOR_PEDIDO_EM_ARGUMENTO goes on standard input
// instead: the second argument is then the single character "-" (which Base64 never yields),
// and the program reads the Base64 text from standard input up to its end (no line end is
// added). Linux refuses a single argument of 128 KiB or more; a "signOTP" request, whose QR
// image is Base64-encoded twice, reaches that with an image of about 72 KiB. The receiving
// side must accept both forms. Any other request uses the argument.
//
// The answer is the program's standard output: lines that end in CR LF, the first holding the
// result code (0 done, 1-3 a button, 4 cancelled, 5 yes, 6 no, 7 invalid parameters,
// RESPOSTA_SEM_JANELA no window could be shown); exit code 8 for a failed request,
// SAIDA_SEM_JANELA for one whose window could not be shown (no screen: an SSH session, a job,
// a screen whose server does not answer). The call takes either as a user who could not be
// asked: ExcecaoSemJanela, a kind of ExcecaoOperacaoCancelada. The answer line is what counts:
// a host that reaps its children itself or ignores SIGCHLD leaves no exit code to read. A
// value line that does not end in CR LF is refused rather than cut short.
//
// A dialog open longer than limiteDialogo() is ended and its call throws
// ExcecaoOperacaoCancelada, as does every open dialog when cancelaDialogos() is called: a
// signature holds the user's signing lock while its dialog is open, so a dialog left alone
// must not hold every other signature of the user for ever.
class KEYHUB_API Gui {
public:
    Gui() = delete;

    // 64 KiB: half of Linux's limit for one argument, which leaves room for the environment
    // under a small stack limit.
    static constexpr std::size_t MAIOR_PEDIDO_EM_ARGUMENTO = 64 * 1024;
    // The program's exit code when the request needs a window and it has no screen to show one
    // on (sysexits' "service unavailable").
    static constexpr int SAIDA_SEM_JANELA = 69;
    // The answer's result code for the same outcome.
    static constexpr int RESPOSTA_SEM_JANELA = 9;

    // Messages, choices and settings.
    static void alertar(const std::string& mensagem, const std::string& titulo);
    // An empty third button or title is sent as "_" (no third button, no title). Throws
    // ExcecaoKmsPluginGui for an answer that is not a button, including a box closed
    // without a choice.
    static RetornoGui escolha(const std::string& mensagem, const std::string& botao1,
                              const std::string& botao2, const std::string& botao3,
                              const std::string& titulo);
    // "Sim" / "Não": true for "Sim".
    static bool perguntaSimOuNao(const std::string& mensagem, const std::string& titulo);
    // Shows the connection settings; when they were confirmed, the store rebuilds its service
    // clients from them.
    static void exibeConfiguracaoWeb(bool flag);
    // The generic error box, then the support report.
    static void exibeErroGenerico();
    // Asks the manager to log the portal user in again; true when it did. False without a
    // dialog after desabilitaLogin.
    static bool exibeRecuperaUsuario(const std::string& usuario);
    static void exibeRedirecionaWeb(const std::string& tituloJanela, const std::string& cabecalho,
                                    const std::string& texto, const std::string& rotuloBotao,
                                    const std::string& url);
    // No login dialog opens from this process any more.
    static void desabilitaLogin();

    // Credentials and signing approvals. Each returns the credential the user gave, or an
    // empty pointer when the dialog answered that there is none.
    static std::shared_ptr<API::Credenciais::Credencial>
    solicitaCredencial(API::Credenciais::Credencial::Tipo tipo, const std::string& titulo,
                       const std::string& texto, bool flag);
    // Writes the confirmed description into the term and the chosen pre-authorisation time,
    // in seconds, into tempo.
    static std::shared_ptr<API::Credenciais::Credencial>
    solicitaCredencialPinAssinatura(const std::string& uuidChave, API::TermoDeAutorizacao& termo,
                                    unsigned int& tempo, TipoDlgAssinatura tipo);
    // Shows the QR image and asks for the OTP (and the compartment's PIN for PSC).
    static std::shared_ptr<API::Credenciais::Credencial>
    solicitaCredencialAssinaturaQrCode(const ByteArray& qrCode, bool psc, bool preAutorizacao);
    // The same with the image the service draws for the signature (or, with a time in
    // seconds, for a pre-authorisation of that long); errors of the service pass on.
    static std::shared_ptr<API::Credenciais::Credencial>
    solicitaCredencialAssinaturaQrCode(const API::ContextoDeAssinatura& contexto,
                                       const API::TermoDeAutorizacao& termo, unsigned int tempo,
                                       bool psc, bool preAutorizacao);
    // The phone approval. Appends the signatures the phone made; sets token when a
    // pre-authorisation was granted (else leaves it); sets qrCode to the image when the user
    // chose the code path, else empties it.
    static void solicitaAssinaturaOnline(const API::Compartimento& compartimento,
                                         const API::ContextoDeAssinatura& contexto,
                                         API::TermoDeAutorizacao& termo, unsigned int& tempo,
                                         std::list<std::vector<unsigned char>>& assinaturas,
                                         std::shared_ptr<API::Credenciais::TokenAssinatura>& token,
                                         std::shared_ptr<ByteArray>& qrCode, TipoDlgAssinatura tipo);

    // The process's shared task manager: a pool of 2 to 16 threads whose idle threads end
    // after 60 seconds, created on first use.
    static Poco::TaskManager& getTaskManager();
    // Starts the task on that manager; what runs in a host's process starts its tasks here, so
    // that a thread the start makes takes none of the host's signals.
    static void iniciaTarefa(Poco::Task* tarefa);
    // Cancels every task of the shared manager, waits for them, and ends every thread of its
    // pool, so that a module can be unloaded with none of its threads left. Returns at once
    // when the manager was never used; the manager can be used again afterwards.
    static void encerraTaskManager();

    // The check for a newer manager version: run here, or started in a separate manager
    // process (then only when due, or forced).
    static void verificaNovaVersaoGerenciador(bool forcada, bool nesteProcesso);

    // After a signature with the compartment: when its account's earliest plan validity is
    // within the warning window and no process has claimed today's check yet, starts a
    // separate manager with the "vinculoPolitica" request and does not wait for it. Never
    // throws; failures are logged.
    static void checaVinculoAposAssinatura(const API::Compartimento& compartimento);

    // Ends every dialog this process has open; their calls throw ExcecaoOperacaoCancelada.
    static void cancelaDialogos();
    // The module's end: ends every dialog open, as cancelaDialogos does, and every one asked
    // for from now on, which throws ExcecaoOperacaoCancelada without a window (the manager's
    // separate checks are not started either), until reabreDialogos. A thread on its way to a
    // dialog when the end began cannot slip past it.
    static void encerraDialogos();
    static void reabreDialogos();
    static bool dialogosEncerrados();
    // The longest a dialog may stay open (10 minutes unless changed); zero means no limit.
    static std::chrono::milliseconds limiteDialogo();
    static void defineLimiteDialogo(std::chrono::milliseconds limite);

    // While one lives, a dialog that its thread asks for is about a request someone may give
    // up (a task of a window that the user closed): once `desistiu` answers true, the dialog
    // is ended, or never shown, and its call throws ExcecaoOperacaoCancelada. A prompt must not
    // outlive the request it asks about, nor sit over the next request's window as if it were
    // about that one.
    class KEYHUB_API Desistencia {
    public:
        explicit Desistencia(std::function<bool()> desistiu);
        ~Desistencia();
        Desistencia(const Desistencia&) = delete;
        Desistencia& operator=(const Desistencia&) = delete;
        // Whether a request of this thread, under any Desistencia it lives in, was given up.
        static bool houve();

    private:
        std::function<bool()> desistiu_;
        const Desistencia* anterior_;
    };

    // A process that answers requests itself (the manager): given a request (the Base64 of
    // its line), answers true after filling in the answer text and exit code as the dialog
    // program would, or false to leave it to the dialog program.
    using Atendente = std::function<bool(const std::string& pedido, std::string& resposta, int& codigoSaida)>;
    // Installs it for the whole process (empty: none); returns the previous one.
    static Atendente defineAtendente(Atendente atendente);

private:
    static std::string obterValorGuiViaProcesso(const std::string& comando,
                                                const std::vector<std::string>& parametros);
    static std::string obterValorGuiViaProcesso(const std::vector<std::string>& argumentos);

    static void adicionaParametros(std::vector<std::string>& parametros, unsigned int valor);
    static void adicionaParametros(std::vector<std::string>& parametros, const std::string& valor);
    static void adicionaParametros(std::vector<std::string>& parametros, const ByteArray& valor);
    static void adicionaParametros(std::vector<std::string>& parametros, const API::Compartimento& valor);
    static void adicionaParametros(std::vector<std::string>& parametros,
                                   const API::ContextoDeAssinatura& valor);
    static void adicionaParametros(std::vector<std::string>& parametros,
                                   const API::TermoDeAutorizacao& valor);
    static void adicionaParametros(std::vector<std::string>& parametros, bool valor);
    // A literal would otherwise turn into a bool.
    static void adicionaParametros(std::vector<std::string>& parametros, const char* valor) = delete;

    static std::shared_ptr<API::Credenciais::Credencial> extraiCredencial(std::string& linha);
    // The credential of line 1 ("solicitaCredencial", "signOTP").
    static std::shared_ptr<API::Credenciais::Credencial> extraiRetornoCredencial(const std::string& resposta);
    static std::shared_ptr<API::Credenciais::Credencial>
    extraiRetornoAssinatura(const std::string& resposta, API::TermoDeAutorizacao& termo, unsigned int& tempo);
    static void extraiRetornoAssinaturaOTPOnline(const std::string& resposta, unsigned int& tempo,
                                                 API::TermoDeAutorizacao& termo,
                                                 std::shared_ptr<API::Credenciais::TokenAssinatura>& token,
                                                 std::list<std::vector<unsigned char>>& assinaturas,
                                                 std::shared_ptr<ByteArray>& qrCode);
};

// The full path of the manager program: "keydesk" in the installation folder that the
// registry names, looked up once and kept for the life of the process. Throws
// ExcecaoKmsPluginGui when the installation folder is not set.
KEYHUB_API const std::string& getGuiAppPath();
// Replaces the kept path (a test's stand-in, a manager placed elsewhere); an empty path makes
// the next getGuiAppPath look it up again. References handed out before stay valid.
KEYHUB_API void setGuiAppPath(const std::string& caminho);
// The full path of the program that renews an account's portal token in a process of its own
// ("portalrenew"): beside the manager, in the folder of getGuiAppPath. Throws as it does.
KEYHUB_API std::string getRenewalAppPath();

// The version check itself, in the calling process; never throws.
KEYHUB_API void realizaVerificaoVersao(bool forcada);

} // namespace Qor::KMS::Plugin
