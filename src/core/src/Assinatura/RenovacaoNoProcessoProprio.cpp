// The renewal's own process (portalrenew): the grant and the storing of its answer outlive the
// host that asked; the host reads its word on a socket only the two hold.

#include "Renovacoes.h"

#include <Qor/KMS/OperacoesWebService.h>

#include "OperacoesWebServiceInterno.h"

#include <Qor/KMS/Conf/SessaoDaThread.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/Portal/Excecoes.h>
#include <Qor/Platform/AnswerPipe.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/StandardStreams.h>
#include <Qor/Platform/Threads.h>

#include <Poco/Exception.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace Qor::KMS::interno {

using Conf::VudIvaConf;

namespace {

// A word of the renewal's own process is one line: "inicio" once it runs, then "renovado" once
// the portal answered, before the answer is stored, with the seconds the access token lives,
// the access token, the refresh token and the refresh token the store holds until the answer
// is stored; or "falha", the class of the exception that ended it, a tab and its message. The
// tokens go only through the socket between the two processes.
std::string palavraDeFalha(const std::string& classe, std::string mensagem)
{
    for (char& c : mensagem)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return "falha " + classe + "\t" + mensagem;
}

// The exception a renewal's own process ended with, thrown here as that process threw it: a
// portal's refusal is still a refusal (the user is asked to log in), a time-out a time-out.
[[noreturn]] void lancaFalha(const std::string& classe, const std::string& mensagem)
{
#define QOR_LANCA_PORTAL(CLS, BASE, NAME)                                                        \
    if (classe == "Qor::Portal::" #CLS)                                                          \
        throw Portal::CLS(mensagem);
    QOR_PORTAL_EXCEPTIONS(QOR_LANCA_PORTAL)
    QOR_PORTAL_SLOW_EXCEPTIONS(QOR_LANCA_PORTAL)
#undef QOR_LANCA_PORTAL
#define QOR_LANCA_WEB(CLS, BASE, NAME)                                                           \
    if (classe == "Qor::KMS::Web::" #CLS)                                                        \
        throw Web::CLS(mensagem, std::string());
    QOR_KMS_WEB_EXCEPTIONS(QOR_LANCA_WEB)
#undef QOR_LANCA_WEB
    if (classe == "Qor::KMS::Plugin::ExcecaoOperacaoCancelada")
        throw Plugin::ExcecaoOperacaoCancelada();
    if (classe == "Qor::KMS::Plugin::ExcecaoSemJanela")
        throw Plugin::ExcecaoSemJanela();
    throw ExcecaoSistema(mensagem.empty() ? classe : mensagem);
}

std::string palavraRenovado(std::int64_t validade, const AutenticacaoQOrCloud& token, const std::string& noBanco)
{
    return "renovado " + std::to_string(std::max<std::int64_t>(0, validade)) + " " + token.getAccessToken() + " "
           + token.getRefreshToken() + " " + noBanco;
}

// The token of a "renovado" word (whole line) and the refresh token it replaces; throws
// ExcecaoSistema for any other line.
Renovacoes::NaoGravado leRenovado(const std::string& linha)
{
    const std::size_t espaco = linha.find(' ');
    const std::string palavra = linha.substr(0, espaco);
    std::string resto = espaco == std::string::npos ? std::string() : linha.substr(espaco + 1);
    // Fields apart by blanks, each wiped with the line.
    std::string campos[4];
    struct Apagados {
        std::string (&textos)[4];
        ~Apagados()
        {
            for (std::string& t : textos)
                API::Credenciais::apagaSegredo(t);
        }
    } apagados{campos};
    std::size_t inicio = 0;
    for (std::string& campo : campos) {
        if (inicio >= resto.size())
            break;
        const std::size_t fim = std::min(resto.find(' ', inicio), resto.size());
        campo.assign(resto, inicio, fim - inicio);
        inicio = fim + 1;
    }
    API::Credenciais::apagaSegredo(resto);
    const std::string& acesso = campos[1];
    const std::string& refresh = campos[2];
    const std::string& noBanco = campos[3];
    std::int64_t validade = 0;
    try {
        validade = std::stoll(campos[0]);
    } catch (const std::exception&) {
        validade = -1;
    }
    if (palavra != "renovado" || validade < 0 || acesso.empty() || refresh.empty() || noBanco.empty())
        throw ExcecaoSistema("Resposta inválida do processo da renovação do token do portal.");
    return Renovacoes::NaoGravado{AutenticacaoQOrCloud(acesso, refresh, validade), noBanco};
}

// The bound a renewal's own process ends itself at, as its starter tells it on its input:
// "prazo" and the moment on the system's monotonic clock, which every process reads alike, in
// nanoseconds.
std::string palavraDoPrazo(std::chrono::steady_clock::time_point ate)
{
    return "prazo " + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(ate.time_since_epoch()).count())
           + "\n";
}

// The bound a "prazo" line tells; nullopt for any other line (a token handed on) or a bound
// that cannot be.
std::optional<std::chrono::steady_clock::time_point> lePrazo(const std::string& linha)
{
    const std::string palavra = "prazo ";
    if (linha.compare(0, palavra.size(), palavra) != 0)
        return std::nullopt;
    try {
        std::size_t lidos = 0;
        const long long ns = std::stoll(linha.substr(palavra.size()), &lidos);
        if (ns <= 0 || lidos != linha.size() - palavra.size())
            return std::nullopt;
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The end of a grant sent by a renewal's own process: its answer, or the exception that ended it.
AutenticacaoQOrCloud desfechoDaCorretora(const std::string& usuario, std::string& linha)
{
    struct Apagada {
        std::string& texto;
        ~Apagada() { API::Credenciais::apagaSegredo(texto); }
    } apagada{linha};
    const std::size_t espaco = linha.find(' ');
    if (linha.substr(0, espaco) == "falha") {
        const std::string resto = espaco == std::string::npos ? std::string() : linha.substr(espaco + 1);
        const std::size_t tab = resto.find('\t');
        lancaFalha(resto.substr(0, tab), tab == std::string::npos ? std::string() : resto.substr(tab + 1));
    }
    Renovacoes::NaoGravado renovado = leRenovado(linha);
    OperacoesWebService::atualizarTokenCache(usuario, renovado.token);
    // Until the store shows it (that process stores it with the account's turn held), this
    // process keeps it too: written in its place should that process end before it could.
    guardaNoProcesso(usuario, renovado);
    return renovado.token;
}

// The work of a renewal's own process handed a token (entregaAoProcessoProprio): with the
// account's turn, the token is written for as long as the store holds the refresh token it
// replaces. Its exit code.
int gravaOEntregue(const std::string& usuario, std::string& linha)
{
    Poco::Logger& log = logger("tokenUsuario");
    std::optional<Renovacoes::NaoGravado> entregue;
    try {
        entregue = leRenovado(linha);
    } catch (const std::exception& e) {
        poco_error(log, std::string("Token entregue ilegível: ") + e.what() + " user=" + contaNoLog(usuario));
    }
    API::Credenciais::apagaSegredo(linha);
    if (!entregue)
        return 1;
    for (;;) {
        if (outroLoginGravado(usuario, entregue->substituido)) {
            poco_information(log, "Token entregue já substituído no banco. user=" + contaNoLog(usuario));
            return 0;
        }
        try {
            const std::unique_lock<Platform::NamedLock> vez = vezDeRenovar(usuario);
            if (outroLoginGravado(usuario, entregue->substituido))
                return 0;
            return gravaNaVez(usuario, entregue->token, entregue->substituido, std::nullopt, true, [] {}) ? 0 : 2;
        } catch (const Portal::ExcecaoPortalDemorado&) {
            // Another renewal holds the turn past the limit: it is awaited again.
        }
    }
}

// Starts the account's renewal in its own process, on a channel only this process holds and with
// only the environment that process reads; `entrada` goes to its standard input.
std::unique_ptr<Platform::DetachedOutput> iniciaProcessoProprio(const std::string& usuario,
                                                                const std::string& entrada = std::string())
{
    return Platform::ProcessRunner::system()->startDetachedAnswering(
        Plugin::getRenewalAppPath(), {usuario}, OperacoesWebService::ambienteDaRenovacao(), entrada);
}

} // namespace

// The grant sent by a process of its own (portalrenew, renovaNoProcessoProprio), started
// detached: its answer is stored whatever becomes of this process, which only waits for the word
// and stops waiting when it ends. nullopt when that process cannot be started here (a sandbox,
// no such program installed) or does not speak for a renewal: the grant is then this thread's.
std::optional<AutenticacaoQOrCloud> pelaCorretora(const std::string& usuario, std::chrono::milliseconds limiteDaPalavra)
{
    Poco::Logger& log = logger("tokenUsuario");
    // One clock for both: the bound that process ends itself at is this one, told on its input,
    // so that its start and turn, however slow, never put its grant past the moment it is ended
    // here (the portal would have spent the refresh token for nobody).
    const auto ateAPalavra = std::chrono::steady_clock::now() + limiteDaPalavra;
    std::unique_ptr<Platform::DetachedOutput> saida;
    try {
        saida = iniciaProcessoProprio(usuario, palavraDoPrazo(ateAPalavra));
    } catch (const std::exception& e) {
        poco_warning(log, std::string("Processo da renovação não iniciado; renovando neste processo: ") + e.what());
        return std::nullopt;
    }
    poco_information(log, "Renovação do token do portal no processo " + std::to_string(saida->pid()) + ". user="
                              + contaNoLog(usuario));
    // The request this process makes with the renewed token is readied while that process starts.
    VudIvaConf::preparaTransporte();
    Renovacoes& r = renovacoes();
    // Its word comes once it had its turn and the portal's answer, even while the store still
    // refuses it; a process silent past that ends itself, or is ended here a moment later, so
    // that it holds the account's turn no longer.
    const auto limite = ateAPalavra + std::chrono::seconds(5);
    bool iniciada = false;
    std::string linha;
    for (;;) {
        {
            std::lock_guard<std::mutex> l(r.m);
            if (r.interrompidas)
                throw Plugin::ExcecaoOperacaoCancelada();
        }
        if (std::chrono::steady_clock::now() >= limite) {
            poco_error(log, "Processo da renovação sem resposta no prazo; encerrado. user=" + contaNoLog(usuario));
            saida->terminate();
            throw Portal::ExcecaoPortalDemorado();
        }
        switch (saida->readLine(linha, kFatiaDeEspera)) {
        case Platform::DetachedOutput::Read::Pending:
            continue;
        case Platform::DetachedOutput::Read::Closed:
            if (!iniciada) {
                poco_warning(log, "Processo da renovação terminou sem resposta; renovando neste processo. user="
                                      + contaNoLog(usuario));
                return std::nullopt;
            }
            // It ended before its word, maybe after the portal spent the stored token: the next
            // renewal reads the store anew, and asks the user if that token was spent.
            poco_error(log, "Processo da renovação terminou sem o desfecho. user=" + contaNoLog(usuario));
            throw Portal::ExcecaoPortalDemorado();
        case Platform::DetachedOutput::Read::Line:
            if (linha == "inicio") {
                iniciada = true;
                continue;
            }
            return desfechoDaCorretora(usuario, linha);
        }
    }
}

// Hands the token this process kept, which the store still refuses, to a renewal's own process
// before this one ends: it writes it with the account's turn as its own answer, for as long as
// the store holds the refresh token it replaces. The token goes only through that process's
// standard input. False where that process cannot be started.
bool entregaAoProcessoProprio(const std::string& usuario, const Renovacoes::NaoGravado& guardado)
{
    std::string entrada = palavraRenovado(0, guardado.token, guardado.substituido) + "\n";
    struct Apagada {
        std::string& texto;
        ~Apagada() { API::Credenciais::apagaSegredo(texto); }
    } apagada{entrada};
    try {
        const std::unique_ptr<Platform::DetachedOutput> saida = iniciaProcessoProprio(usuario, entrada);
        poco_information(logger("tokenUsuario"), "Token do portal não gravado entregue ao processo "
                                                     + std::to_string(saida->pid()) + ". user=" + contaNoLog(usuario));
        return true;
    } catch (const std::exception& e) {
        poco_error(logger("tokenUsuario"),
                   std::string("Token do portal não gravado e não entregue: ") + e.what() + " user="
                   + contaNoLog(usuario));
        return false;
    }
}

} // namespace Qor::KMS::interno

namespace Qor::KMS {

using namespace interno;

int OperacoesWebService::renovaNoProcessoProprio(const std::string& usuario, Platform::AnswerPipe& resposta)
{
    // Its starter may end at any moment: the grant and the storing of its answer go on.
    Platform::StandardStreams::ignoreBrokenPipe();
    const auto diz = [&resposta](std::string linha) {
        try {
            resposta.write(linha + "\n");
        } catch (const Platform::PlatformError&) {
            // Nobody waits any more; the store has the answer.
        }
        API::Credenciais::apagaSegredo(linha);
    };
    // A token handed by a process that ended before the store took it comes on standard input,
    // after the starter's own line.
    std::string entregue;
    std::getline(std::cin, entregue);
    Platform::StandardStreams::closeInput();
    // Or the bound its starter waits for its word until, on the starter's clock.
    std::optional<std::chrono::steady_clock::time_point> prazoDoPedinte = lePrazo(entregue);
    if (prazoDoPedinte)
        entregue.clear();
    if (!entregue.empty()) {
        const int saida = gravaOEntregue(usuario, entregue);
        try {
            resposta.close();
            Conf::liberaSessaoDaThread();
        } catch (...) {
        }
        return saida;
    }
    diz("inicio");
    Poco::Logger& log = logger("tokenUsuario");
    // Until it has the portal's answer, the process ends itself at the bound its starter waits
    // for its word (a store or a peer that hangs it): the account's turn is free again. With the
    // answer it lives until the answer is stored.
    struct Vigia {
        std::mutex m;
        std::condition_variable cv;
        bool respondida = false;
        std::thread thread;
        void responde()
        {
            {
                std::lock_guard<std::mutex> l(m);
                respondida = true;
            }
            cv.notify_all();
        }
        ~Vigia()
        {
            responde();
            if (thread.joinable())
                thread.join();
        }
    } vigia;
    // The starter's bound, never later than one of its own.
    const auto ateAPalavra = std::min(prazoDoPedinte.value_or(std::chrono::steady_clock::time_point::max()),
                                      std::chrono::steady_clock::now() + limiteDaPalavra());
    vigia.thread = Platform::startThread([&vigia, &log, ateAPalavra, usuario] {
        std::unique_lock<std::mutex> l(vigia.m);
        if (vigia.cv.wait_until(l, ateAPalavra, [&vigia] { return vigia.respondida; }))
            return;
        poco_error(log, "Renovação do token do portal sem resposta no prazo; o processo encerra. user="
                        + contaNoLog(usuario));
        std::_Exit(3);
    });
    poco_information(log, "[Cloud] op=request_start endpoint=PortalWS::renovaAccessToken processo_proprio=1 user="
                              + contaNoLog(usuario));
    std::string linha;
    int saida = 0;
    try {
        bool dito = false;
        const auto dizRenovado = [&](const Concessao& c) {
            diz(palavraRenovado(c.validade, c.token, c.noBanco));
            dito = true;
        };
        // A grant is sent only while its whole limit fits before that bound (a late turn, a slow
        // store read): cut off at the portal, it would spend the refresh token for nobody.
        const auto cabeNoPrazo = [ateAPalavra](const std::string&) {
            if (std::chrono::steady_clock::now() + limiteDaRenovacao() > ateAPalavra)
                throw Portal::ExcecaoPortalDemorado();
        };
        const Concessao c = concedeNaVez(usuario, true, cabeNoPrazo, dizRenovado, [&vigia] { vigia.responde(); });
        if (!dito)
            dizRenovado(c);
        if (!c.gravado) {
            poco_error(log, "Token do portal renovado e não gravado; mantido por quem o pediu. user="
                            + contaNoLog(usuario));
            saida = 2;
        }
    } catch (const Qor::Exception& e) {
        poco_error(log, "Renovação do token do portal: " + e.fullText() + " user=" + contaNoLog(usuario));
        linha = palavraDeFalha(e.className(), e.message());
        saida = 1;
    } catch (const Poco::Exception& e) {
        poco_error(log, "Renovação do token do portal: " + e.displayText() + " user=" + contaNoLog(usuario));
        linha = palavraDeFalha(std::string(), e.displayText());
        saida = 1;
    } catch (const std::exception& e) {
        poco_error(log, std::string("Renovação do token do portal: ") + e.what() + " user=" + contaNoLog(usuario));
        linha = palavraDeFalha(std::string(), e.what());
        saida = 1;
    }
    if (!linha.empty())
        diz(std::move(linha));
    try {
        resposta.close();
    } catch (const Platform::PlatformError&) {
    }
    try {
        Conf::liberaSessaoDaThread();
    } catch (...) {
    }
    return saida;
}

} // namespace Qor::KMS
