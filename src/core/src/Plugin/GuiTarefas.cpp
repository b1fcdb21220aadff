// The shared task manager of Gui and the check for a newer manager version.
#include <Qor/KMS/Plugin/Gui.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/DadosGerenciador.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/ProcessRecord.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/Threads.h>

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/NObserver.h>
#include <Poco/TaskNotification.h>
#include <Poco/TaskManager.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <cstdio>

namespace Qor::KMS::Plugin {

namespace {

// The member order matters: the manager keeps a reference to the pool, so the pool has to be built
// first.
struct Tarefas {
    // Keeps at least 2 threads, grows to 16 and lets extra ones go after 60 idle seconds. With all
    // 16 busy, starting another task throws Poco::NoThreadAvailableException.
    Poco::ThreadPool pool{2, 16, 60};
    Poco::TaskManager manager{pool};
    // Told on each task's own thread once the task ended (see Platform::endOfThreadsWork).
    Poco::NObserver<Tarefas, Poco::TaskFinishedNotification> fimDeTarefa{*this, &Tarefas::terminou};

    Tarefas() { manager.addObserver(fimDeTarefa); }
    void terminou(const Poco::AutoPtr<Poco::TaskFinishedNotification>&) { Platform::endOfThreadsWork(); }
};

// Never destroyed: a task may still run while the process exits. A child forked meanwhile has
// none of the pool's threads (one of them may even have held a mutex of the pool or of the
// manager): it makes its own at its first task, and its end has only those to stop.
Platform::ProcessRecord<Tarefas> g_tarefas;

// Builds the pool and manager at the first call and returns the same object afterwards, except in
// a forked child, which builds its own.
Tarefas& tarefas()
{
    // The pool's first threads are made with it.
    return g_tarefas.get([] {
        // On POSIX a new thread inherits the signal mask of the thread that makes it, so the guard
        // must stand before the pool is constructed.
        Platform::SignalsBlocked semSinais;
        return new Tarefas;
    });
}

// The initialiser exists for its side effect, registering the handler while the program loads; the
// comma operator then yields true. It must stay below g_tarefas, which the handler uses, because
// objects in one source file are initialised in order.
const bool g_tarefasNoFork = (Platform::ForkHandlers::add(nullptr, nullptr, [] { g_tarefas.forgetInChild(); }), true);

// Only the first automatic check of a process runs.
std::atomic<bool> g_primeiraVerificacao{true};

// 24 * 60 * 60 * 1000000, in the microseconds of Poco::Timestamp. It does not fit in 32 bits.
constexpr Poco::Timestamp::TimeDiff kMicrossegundosPorDia = 86400000000LL;

// Takes the time from the platform clock in whole seconds, so the result has no fraction of a
// second.
Poco::Timestamp agora()
{
    return Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(Platform::Clock::now()));
}

// Gives the key under which realizaVerificaoVersao looks up the download link. A 32-bit process on
// 64-bit Windows (WOW64) counts as 64-bit.
std::string nomePlataforma()
{
    switch (Conf::Util::getWindowsArchitecture()) {
    case Conf::Util::ARQUITETURA_X86:
        return "windows_32";
    case Conf::Util::ARQUITETURA_AMD64:
    case Conf::Util::ARQUITETURA_AMD64_WOW64:
        return "windows_64";
    }
    return std::string();
}

struct Versao {
    unsigned int partes[3] = {0, 0, 0};
};

// Needs all three numbers: "4.1" is refused and leaves versao as it was. Text after the third
// number is ignored, so "4.1.7-b" reads as 4, 1, 7.
bool leVersao(const std::string& texto, Versao& versao)
{
    int a = 0, b = 0, c = 0;
    if (std::sscanf(texto.c_str(), "%d.%d.%d", &a, &b, &c) != 3)
        return false;
    versao.partes[0] = static_cast<unsigned int>(a);
    versao.partes[1] = static_cast<unsigned int>(b);
    versao.partes[2] = static_cast<unsigned int>(c);
    return true;
}

// The first differing part decides, compared as a number: 2.9.9 against a published 2.10.0 is
// outdated because 10 > 9, although a text comparison would say otherwise. Equal versions are not
// outdated.
bool desatualizada(const Versao& instalada, const Versao& publicada)
{
    for (int i = 0; i < 3; ++i)
        if (instalada.partes[i] != publicada.partes[i])
            return publicada.partes[i] > instalada.partes[i];
    return false;
}

// Logs the text of the exception being handled at error level; the check never passes one on.
void registraErro(Poco::Logger& log)
{
    // Rethrows the current exception to sort it by type, so this may only be called from inside a
    // catch block; with no exception being handled, the bare throw ends the process.
    try {
        throw;
    } catch (const Qor::Exception& e) {
        log.error(e.fullText());
    } catch (const Poco::Exception& e) {
        // Has to come before std::exception, its base class: what() of a Poco exception gives only
        // the kind of error, displayText() adds the message.
        log.error(e.displayText());
    } catch (const std::exception& e) {
        log.error(e.what());
    } catch (...) {
        log.error("erro desconhecido");
    }
}

// Whether an automatic check is due.
bool verificacaoAutomaticaVencida()
{
    Poco::Logger& log = Poco::Logger::get("verificacaoAutomaticaVencida");
    Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance(false);
    if (!conf.atualizacao_verificar()) {
        log.information("VerificaAtualizacao: desabilitada (atualizacao_verificar = false)");
        return false;
    }
    const Poco::Timestamp ultima = conf.atualizacao_ultima();
    const unsigned int dias = conf.atualizacao_intervalo();
    const Poco::Timestamp::TimeDiff decorrido = agora() - ultima;
    const Poco::Timestamp::TimeDiff limite = static_cast<Poco::Timestamp::TimeDiff>(dias) * kMicrossegundosPorDia;
    // With an interval of 7 days the limit is 604800000000: after 6 days (518400000000) nothing is
    // due, after exactly 7 it is. A last check dated in the future gives a negative difference and
    // counts as inside the interval.
    if (decorrido < limite) {
        log.information("VerificaAtualizacao: dentro do intervalo, sem consulta (ultima: " +
                        Poco::DateTimeFormatter::format(ultima, "%Y-%m-%dT%H:%M:%S%z") +
                        ", intervalo: " + std::to_string(dias) + " dias)");
        return false;
    }
    return true;
}

} // namespace

Poco::TaskManager& Gui::getTaskManager()
{
    return tarefas().manager;
}

void Gui::iniciaTarefa(Poco::Task* tarefa)
{
    // A start may make a thread of the pool.
    Platform::SignalsBlocked semSinais;
    // The manager takes ownership of the task, so the caller must not delete it.
    tarefas().manager.start(tarefa);
}

void Gui::encerraTaskManager()
{
    // Asks for the object without making one, so that shutting down a process that never ran a
    // task does not start a pool.
    Tarefas* t = g_tarefas.made();
    if (t == nullptr)
        return;
    // Cancelling only sets a flag that each task has to look at; joinAll then waits for the tasks
    // to end, however long they take. The threads are stopped last, when no task needs them.
    t->manager.cancelAll();
    t->manager.joinAll();
    t->pool.stopAll();
}

// Either runs the check here, on the calling thread, or starts the manager application to do it.
// In the second case the caller learns nothing of the outcome, and failures to start are only
// logged.
void Gui::verificaNovaVersaoGerenciador(bool forcada, bool nesteProcesso)
{
    if (nesteProcesso) {
        realizaVerificaoVersao(forcada);
        return;
    }
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::Plugin::Gui::verificaNovaVersaoGerenciador");
    if (Conf::Util::isVirtualizationEnabled()) {
        log.warning("Virtualizado, não deve chamar outro processo.");
        return;
    }
    try {
        // A forced check skips the interval but not dialogosEncerrados(). Testing the interval
        // here avoids starting a process that has nothing to do.
        if (dialogosEncerrados() || (!forcada && !verificacaoAutomaticaVencida()))
            return;
        // The flag travels as it is, not Base64-encoded inside the line.
        const std::string pedido = Util::base64Encoder(std::string("atualizacao ") + (forcada ? "T" : "F"));
        // The whole request, such as "atualizacao T", is encoded as one piece, so its space cannot
        // split the argument.
        Platform::ProcessRunner::system()->startDetached(getGuiAppPath(), {"/gui", pedido});
        log.information(std::string("VerificaAtualizacao: disparada em processo separado (forcada: ") +
                        (forcada ? "sim" : "nao") + ")");
    } catch (...) {
        registraErro(log);
    }
}

// Compares the installed version with the published one and offers the download. Exceptions end in
// the log, so callers need no handler.
void realizaVerificaoVersao(bool forcada)
{
    Poco::Logger& log = Poco::Logger::get("realizaVerificaoVersao");
    // exchange() lets exactly one of several simultaneous automatic checks pass. A forced check
    // does not use up that turn, while an automatic one does even when it then turns out not to be
    // due.
    if (!forcada && !g_primeiraVerificacao.exchange(false))
        return;
    try {
        const std::string plataforma = nomePlataforma();
        const std::string instalada = Conf::InstallConf::getValue("QOR_GERENCIADOR_KMS_VERSAO");
        // Taken before the service is asked, so the next interval counts from the start of this
        // check and not from the moment the user answers.
        const Poco::Timestamp instante = agora();
        if (!forcada && !verificacaoAutomaticaVencida())
            return;

        Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance(false);
        std::string publicada;
        std::string link;
        // Every early exit of this block leaves the time of the last check alone, so a failed
        // query or a missing link does not postpone the next automatic check.
        try {
            const API::DadosGerenciador dados =
                conf.getKmsService(false)->obterLinksGerenciador(Conf::InstallConf::getValue("CUSTOMIZACAO_ID"));
            publicada = dados.getVersao();
            const auto it = dados.getLinks().find(plataforma);
            if (it == dados.getLinks().end()) {
                const std::string texto = "Atualização não disponível para o seu sistema operacional.";
                log.error(texto);
                if (forcada)
                    Gui::alertar(texto, "Atenção!");
                return;
            }
            // Copied because dados ends with this block while the link is needed after the
            // question.
            link = it->second;
        } catch (...) {
            registraErro(log);
            return;
        }

        log.information("VerificaAtualizacao: versao atual " + instalada + ", mais nova publicada " + publicada);
        Versao atual, nova;
        if (!leVersao(instalada, atual) || !leVersao(publicada, nova)) {
            log.error(std::string("Formato de versão esperado: ") + "%d.%d.%d" + " - Atual: " + instalada +
                      " Mais nova: " + publicada);
            // Caught by the handler at the end of this function, so it only ends the check; the
            // time of the last check stays as it was.
            throw ::Qor::ExcecaoSistema(0);
        }

        if (!desatualizada(atual, nova)) {
            log.information("VerificaAtualizacao: versao atualizada");
            conf.atualizacao_ultima(instante);
            if (forcada)
                Gui::alertar(Internacionalizacao::i18n("O seu !{SISTEMA_KMS_NOME} já está atualizado."), "Atenção!");
            return;
        }
        // Stored before the question opens, so refusing the download, or leaving the question
        // open, still counts as a check done.
        conf.atualizacao_ultima(instante);
        log.information("VerificaAtualizacao: versao desatualizada, exibindo aviso");
        const bool baixar = Gui::perguntaSimOuNao(
            Internacionalizacao::i18n_args(
                "O seu !{SISTEMA_KMS_NOME} está desatualizado:\nVersão atual: %s\nVersão mais recente: %s\n"
                "Recomendamos que você baixe e instale a nova versão do !{SISTEMA_KMS_NOME}.\n\n"
                "Você deseja baixar a nova versão do !{SISTEMA_KMS_NOME}?",
                instalada, publicada),
            "?");
        log.information(std::string("VerificaAtualizacao: usuario ") + (baixar ? "escolheu" : "recusou") +
                        " baixar a nova versao");
        if (baixar)
            Conf::Util::executaBrowserUrl(link);
    } catch (...) {
        registraErro(log);
    }
}

} // namespace Qor::KMS::Plugin
