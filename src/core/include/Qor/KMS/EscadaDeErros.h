#pragma once

// The error ladders of the signing operations: an ordered table of exception classes, each
// with its log line, its dialog or clean-up, and whether the operation tries again. The
// desktop manager's service operations climb the same ladder below rungs of their own.

#include <Qor/Exception.h>
#include <Qor/Export.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/Plugin/Gui.h>

#include <Poco/Logger.h>
#include <Poco/Task.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace Qor::KMS::escada {

enum class Desfecho {
    Repetir,  // the operation starts another attempt
    Repassar, // the same exception leaves the operation
    Desistir, // the user gave no credential: the operation ends without an error
};

// What the rungs read and change of the operation that met the error.
struct Situacao {
    Poco::Logger& log;
    API::Compartimento& compartimento;
    // Text of the generic rungs' log line, between " - " marks.
    std::string operacao;

    // The signature's: the key, the attempt's token and the call's dialog kind.
    std::string uuidChave{};
    std::string identificadorChave{};
    std::shared_ptr<API::Credenciais::TokenAssinatura> token{};
    Plugin::TipoDlgAssinatura* tipoDlg = nullptr;

    // Operations that hold a credential the user typed ask for a new one where a rung says so;
    // an empty answer ends the operation (Desistir).
    std::shared_ptr<API::Credenciais::Credencial>* credencial = nullptr;
    std::function<std::shared_ptr<API::Credenciais::Credencial>()> pedeCredencial{};

    // Changes of the credential kind that may still start a new attempt without the user
    // typing anything; negative: no limit.
    int trocasDeTipoRestantes = -1;

    // The revocation of every pre-authorisation the too-many choice runs; false when the user
    // gave no credential. Empty: OperacoesWebService::removeTodosTokensAssinatura, on this
    // thread. A window's operation runs its own, off the window's thread.
    std::function<bool(const API::Compartimento&)> revogaTodos{};

    // A dialog waits for the request and tells its failure in words itself (a phone approval's
    // status frame): the rungs that would only tell it again in a box of their own pass it on.
    bool ditoPorQuemEspera = false;
};

// Someone a request is made for from a task of theirs, who may stop waiting for it (a phone
// approval's dialog). The request to the service runs through `naVez` (under a lock of the
// caller's, say), and the rungs with their prompts run after it, so that no lock of the
// caller's is held while the user is asked; once `aguarda` says no, an error is only logged,
// for nobody is to be asked or told about a request that was given up.
class Pedinte {
public:
    virtual ~Pedinte() = default;
    virtual bool aguarda() const = 0;
    // Runs the request, or throws: what it throws itself (the request cannot go now) leaves
    // the operation past every rung.
    virtual void naVez(const std::function<void()>& pedido) = 0;
    // The task the request runs for: once cancelled, nobody is asked for a new login.
    virtual Poco::Task* tarefa() const = 0;
};

struct Degrau {
    bool (*corresponde)(const std::exception& e);
    Desfecho (*trata)(Situacao& situacao, const std::exception& e);
    // The rung only tells the user of the failure (a box, nothing asked or changed): not run
    // when a waiting dialog tells it (Situacao::ditoPorQuemEspera).
    bool soConta = false;
};

template <typename E>
bool eh(const std::exception& e)
{
    // A rung for std::exception itself (or a base of it) matches every exception: no cast to test.
    if constexpr (std::is_base_of_v<E, std::exception>)
        return true;
    else
        return dynamic_cast<const E*>(&e) != nullptr;
}

// The display text of one of the system's exceptions, what() of any other.
KEYHUB_API std::string textoDe(const std::exception& e);
// The message of one of the system's exceptions, what() of any other.
KEYHUB_API std::string mensagemDe(const std::exception& e);

// The first rung whose class the exception belongs to decides; a rung's own failure leaves at
// once, except a question it could not ask for want of a window: the exception itself is then
// passed on. Exceptions outside std::exception never get here.
KEYHUB_API Desfecho trata(const std::vector<Degrau>& escada, Situacao& situacao, const std::exception& e);

// Refusals of the service that no new attempt can change (a blocked or disabled user, a
// blocked PUK): shown, then passed on. Each new attempt could count against the user.
KEYHUB_API bool ehRecusaDefinitiva(const std::exception& e);
KEYHUB_API Desfecho recusaDefinitiva(Situacao& situacao, const std::exception& e);

// The service holds as many pre-authorisations as it allows: the user chooses, as
// `OperacoesWebService::tratarExcedidoMaxPreAuth` offers for the dialog kind in `tipoDlg` (none:
// a pre-authorisation only), and the operation makes another attempt of the kind the choice left
// there. "Cancelar" throws ExcecaoOperacaoCancelada.
KEYHUB_API bool ehExcedidoMaxPreAuth(const std::exception& e);
KEYHUB_API Desfecho excedidoMaxPreAuth(Situacao& situacao, const std::exception& e);

// The rungs every ladder ends with, from a cancelled dialog down to std::exception.
KEYHUB_API const std::vector<Degrau>& degrausComuns();

// One ladder: its own rungs, then the common ones.
KEYHUB_API std::vector<Degrau> escada(std::vector<Degrau> proprios);

// Runs attempts until one ends without an exception (true) or a rung gives up (false); an
// exception a rung passes on, or one outside std::exception, leaves as it is.
KEYHUB_API bool tenta(const std::vector<Degrau>& escada, Situacao& situacao,
                      const std::function<void()>& tentativa);

// The error a task put into its holder, logged at warning with its full text and thrown again
// as its own class, so that it climbs the ladder of the attempt; nothing when there is none.
KEYHUB_API void repassaErroDaTarefa(Poco::Logger& log, const std::unique_ptr<Qor::Exception>& erro);

} // namespace Qor::KMS::escada
