// Signers of one user taking turns on the user-wide signature lock, as C_Sign does: each signer
// waits for its turn (bounded by 30 s, a signature's deadline), sends one signature request to a
// local kms-sim, and lets go, again and again. Against a service that holds every answer 100 ms
// (a remote service's ordinary latency), one that holds it 20 ms (a near one) and kms-sim's plain
// answers. Three ways, alternating in rounds within the run so that the machine's drift hits all
// alike:
//  - the process's lock (NamedLock::openForProcess): the waiters' queue;
//  - the baseline: the plain blocking wait, the process's mutex and then a blocking flock;
//  - the floor: the least a wait costs that ends at its deadline and is told of a release, a
//    holder's death or its exec by the kernel, with no order at all (below).
// For 2 and 4 processes and 8 threads of one process (and, one step further, 10 processes and
// 16 threads at once) it prints each way's signatures per signer, the worst wait, failed waits,
// total signatures per second, CPU per signature and the signers woken per release, and the ratios
// against the baseline, each marked ok or MISS against its target (the table of cases below).
// The floor's line says what part of the queue's cost any such wait pays here, and what its order
// costs on top.
//
//   vez [seconds per way and round = 5] [rounds = 3] [only the cases whose line holds this text]
#include "AssinaturaDireta.h"
#include "ChildProcess.h"
#include "KmsSim.h"
#include "TestEnvironment.h"

#include <Qor/KMS/API/AutenticacaoQOrCloud.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/ConfiguracaoServicoKmsV1.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/NamedLock.h>

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

namespace API = Qor::KMS::API;
namespace Cred = Qor::KMS::API::Credenciais;
using Clock = std::chrono::steady_clock;
using Qor::Platform::NamedLock;

namespace {


constexpr auto kPrazo = std::chrono::seconds(30);

// The earlier wait: the process's threads take turns on a mutex, then the process blocks in
// flock until the kernel lets it in; whoever is awake when the lock goes free takes it.
class Bloqueio {
public:
    explicit Bloqueio(const std::string& caminho) : caminho_(caminho) {}
    bool trava()
    {
        mutex_.lock();
        if (fd_ < 0 || pid_ != ::getpid()) {
            fd_ = ::open(caminho_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            pid_ = ::getpid();
        }
        while (::flock(fd_, LOCK_EX) != 0) {
        }
        return true;
    }
    void solta()
    {
        ::flock(fd_, LOCK_UN);
        mutex_.unlock();
    }

private:
    std::string caminho_;
    std::mutex mutex_;
    int fd_ = -1;
    int pid_ = 0;
};

// The least a wait with a deadline costs when only the kernel is trusted: the process's threads
// take turns on a timed mutex, then each hold opens the lock file and tries it; while another
// holds it, the signer sleeps in poll on an inotify watch of the file's closes (a release, a
// holder's death or exec) until its deadline, and tries again. The release closes the file.
// Nothing orders the signers: whoever tries first after a close takes the lock.
class Piso {
public:
    explicit Piso(const std::string& caminho) : caminho_(caminho) {}
    bool trava(Clock::time_point prazo)
    {
        if (!mutex_.try_lock_until(prazo))
            return false;
        if (avisos_ < 0 || pid_ != ::getpid()) {
            avisos_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ::inotify_add_watch(avisos_, caminho_.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
            pid_ = ::getpid();
        }
        fd_ = ::open(caminho_.c_str(), O_RDWR | O_CLOEXEC);
        esvazia();
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const auto falta = std::chrono::ceil<std::chrono::milliseconds>(prazo - Clock::now()).count();
            if (falta <= 0) {
                ::close(fd_);
                mutex_.unlock();
                return false;
            }
            pollfd p{avisos_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(falta));
            esvazia();
        }
        return true;
    }
    void solta()
    {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        mutex_.unlock();
    }

private:
    void esvazia()
    {
        alignas(inotify_event) char buffer[4096];
        while (::read(avisos_, buffer, sizeof buffer) > 0) {
        }
    }

    std::string caminho_;
    std::timed_mutex mutex_;
    int avisos_ = -1;
    int pid_ = 0;
    int fd_ = -1;
};

// What one signer did. `despertares`: the times the signer's thread went to sleep inside a wait
// for its turn, each ended by a wake-up.
struct Resultado {
    long assinaturas = 0;
    long falhas = 0;
    double piorEspera = 0;
    double cpu = 0;
    long despertares = 0;
};

// The calling thread's voluntary context switches so far: each is a sleep that a wake-up ended.
long trocasVoluntarias()
{
    rusage uso{};
    ::getrusage(RUSAGE_THREAD, &uso);
    return uso.ru_nvcsw;
}

struct Contexto {
    std::string url, ca, token, corpo;
};

// One signer's loop until the end: its turn, one request, let go.
template <typename Vez>
Resultado assina(const Contexto& c, Vez&& vez, Clock::time_point fim)
{
    Qor::Bench::Bare bare(c.url, c.ca, "tok-bench", "k-bench", c.token, c.corpo);
    Resultado r;
    const double cpu = Qor::Bench::cpuSeconds();
    while (Clock::now() < fim) {
        const auto inicio = Clock::now();
        const long trocas = trocasVoluntarias();
        const bool vezDada = vez.toma(inicio + kPrazo);
        r.despertares += trocasVoluntarias() - trocas;
        r.piorEspera = std::max(r.piorEspera, std::chrono::duration<double>(Clock::now() - inicio).count());
        if (!vezDada) {
            ++r.falhas;
            continue;
        }
        bare.sign();
        vez.solta();
        ++r.assinaturas;
    }
    r.cpu = Qor::Bench::cpuSeconds() - cpu;
    return r;
}

struct VezDaFila {
    NamedLock& trava;
    bool toma(Clock::time_point prazo) { return trava.try_lock_until(prazo); }
    void solta() { trava.unlock(); }
};

struct VezDoPiso {
    Piso& trava;
    bool toma(Clock::time_point prazo) { return trava.trava(prazo); }
    void solta() { trava.solta(); }
};

struct VezDoBloqueio {
    Bloqueio& trava;
    bool toma(Clock::time_point) { return trava.trava(); }
    void solta() { trava.solta(); }
};

std::string arquivoDoFilho(int i)
{
    return Qor::Platform::Locations::join(Qor::Platform::Locations::runtimeDir(), "vez-" + std::to_string(i) + ".txt");
}

// One process for each count of signers (1: the signers are threads of this process), all for
// `duracao`. Adds to `segundos` the time until the last signer has let go: those that waited at the
// end still take their turn and sign, and a slow service's line of them takes a while.
enum Modo { ModoBloqueio, ModoFila, ModoPiso };

std::vector<Resultado> rodada(const Contexto& c, Modo modo, const std::vector<int>& processos,
                              std::chrono::seconds duracao, double& segundos)
{
    const char* const nomes[] = {"bench_vez_bloqueio", "bench_vez_fila", "bench_vez_piso"};
    const std::string nome = nomes[modo];
    auto travaDaFila = NamedLock::openForProcess(nome);
    const std::string arquivo = Qor::Platform::Locations::join(Qor::Platform::Locations::runtimeDir(), nome + ".lock");
    ::close(::open(arquivo.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    Bloqueio bloqueio(arquivo);
    Piso piso(arquivo);
    const auto emThreads = [&](int threads, Clock::time_point fim) {
        std::vector<Resultado> rs(static_cast<std::size_t>(threads));
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&, t] {
                auto& r = rs[static_cast<std::size_t>(t)];
                if (modo == ModoFila)
                    r = assina(c, VezDaFila{*travaDaFila}, fim);
                else if (modo == ModoPiso)
                    r = assina(c, VezDoPiso{piso}, fim);
                else
                    r = assina(c, VezDoBloqueio{bloqueio}, fim);
            });
        for (auto& t : ts)
            t.join();
        return rs;
    };
    const auto inicio = Clock::now();
    const auto fim = inicio + duracao;
    const auto mede = [&] { segundos += std::chrono::duration<double>(Clock::now() - inicio).count(); };
    if (processos.size() == 1) {
        auto rs = emThreads(processos.front(), fim);
        mede();
        return rs;
    }
    std::vector<int> filhos;
    for (std::size_t p = 0; p < processos.size(); ++p)
        filhos.push_back(Qor::Test::startChildProcess([&, p] {
            std::ofstream out(arquivoDoFilho(static_cast<int>(p)));
            for (const Resultado& r : emThreads(processos[p], fim))
                out << r.assinaturas << ' ' << r.falhas << ' ' << r.piorEspera << ' ' << r.cpu << ' '
                    << r.despertares << '\n';
            return 0;
        }));
    for (const int filho : filhos)
        if (Qor::Test::waitForChildProcess(filho) != 0)
            throw std::runtime_error("a signer process failed");
    mede();
    std::vector<Resultado> rs;
    for (std::size_t p = 0; p < processos.size(); ++p) {
        std::ifstream in(arquivoDoFilho(static_cast<int>(p)));
        Resultado r;
        while (in >> r.assinaturas >> r.falhas >> r.piorEspera >> r.cpu >> r.despertares)
            rs.push_back(r);
    }
    return rs;
}

struct Soma {
    long total = 0, menor = 0, maior = 0, falhas = 0;
    double porSegundo = 0, pior = 0, cpuPorAssinatura = 0, despertadosPorSoltura = 0;
};

Soma soma(const std::vector<Resultado>& rs, double segundos)
{
    Soma s;
    double cpu = 0;
    long despertares = 0;
    s.menor = rs.empty() ? 0 : rs.front().assinaturas;
    for (const Resultado& r : rs) {
        s.total += r.assinaturas;
        s.menor = std::min(s.menor, r.assinaturas);
        s.maior = std::max(s.maior, r.assinaturas);
        s.falhas += r.falhas;
        s.pior = std::max(s.pior, r.piorEspera);
        cpu += r.cpu;
        despertares += r.despertares;
    }
    s.porSegundo = segundos > 0 ? static_cast<double>(s.total) / segundos : 0;
    s.cpuPorAssinatura = s.total > 0 ? cpu / static_cast<double>(s.total) : 0;
    // Every signature is one release: the wake-ups of all waits over the releases they waited on.
    s.despertadosPorSoltura = s.total > 0 ? static_cast<double>(despertares) / static_cast<double>(s.total) : 0;
    return s;
}

void imprime(const char* modo, const Soma& s)
{
    std::printf("  %-9s %6.1f signatures/s, per signer %ld..%ld, worst wait %.2f s, failed %ld, CPU %.0f us each, "
                "woken %.2f per release\n",
                modo, s.porSegundo, s.menor, s.maior, s.pior, s.falhas, 1e6 * s.cpuPorAssinatura,
                s.despertadosPorSoltura);
}

// a over b, where b may be nothing: a figure above nothing is infinitely above it.
double razao(double a, double b)
{
    if (b > 0)
        return a / b;
    return a > 0 ? INFINITY : 1;
}

// The most signatures of one signer over the least.
double espalhamento(const Soma& s)
{
    return razao(static_cast<double>(s.maior), static_cast<double>(s.menor));
}

// The least throughput and the most CPU per signature a way may reach, as ratios to the
// baseline's, for one case and service.
struct Limites {
    double vazao, cpu;
};

// Targets every case and service shares, beside the table of cases: no failed wait, the worst wait
// at most twice the baseline's, the signers within twice each other's signatures, and one signer
// woken per release (a wake aimed at the next waiter; more than 1.5 on average misses it).
constexpr double kPiorEspera = 2.0;
constexpr double kEspalhamento = 2.0;
constexpr double kDespertados = 1.5;

std::string numero(double valor)
{
    char texto[32];
    std::snprintf(texto, sizeof texto, "%.2f", valor);
    return texto;
}

// One figure and its target, "1.45 MISS (<= 1.30)".
std::string julga(double valor, bool minimo, double limite)
{
    const bool ok = minimo ? valor >= limite : valor <= limite;
    return numero(valor) + (ok ? " ok (" : " MISS (") + (minimo ? ">= " : "<= ") + numero(limite) + ")";
}

// A way's ratios against the baseline's, each beside its target.
void imprimeRazoes(const char* modo, const Soma& q, const Soma& b, const Limites& limites)
{
    const std::string linha =
        std::string("  ") + modo + "/baseline: throughput "
        + julga(razao(q.porSegundo, b.porSegundo), true, limites.vazao)
        + ", worst wait " + julga(razao(q.pior, b.pior), false, kPiorEspera) + ", CPU per signature "
        + julga(razao(q.cpuPorAssinatura, b.cpuPorAssinatura), false, limites.cpu) + ", signers' spread "
        + julga(espalhamento(q), false, kEspalhamento) + " [baseline " + numero(espalhamento(b))
        + "], woken per release "
        + julga(q.despertadosPorSoltura, false, kDespertados) + ", failed " + std::to_string(q.falhas)
        + (q.falhas == 0 ? " ok" : " MISS");
    std::printf("%s\n", linha.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::chrono::seconds duracao(argc > 1 ? std::atoi(argv[1]) : 5);
        const int rodadas = argc > 2 ? std::atoi(argv[2]) : 3;
        const std::string so = argc > 3 ? argv[3] : "";
        if (duracao.count() < 1 || duracao.count() > 3600 || rodadas < 1 || rodadas > 100) {
            std::cerr << "usage: vez [seconds 1..3600] [rounds 1..100] [text of the cases to run]\n";
            return 64;
        }
        Qor::Test::TestEnvironment ambiente;
        Qor::Test::KmsSim sim(Qor::Bench::semente);
        const API::ConfiguracaoServicoKmsV1 configuracao(
            sim.url(), API::ConfiguracaoServico::ParametrosSSL("", "", "", sim.caFile()),
            API::ConfiguracaoServico::ConfiguracaoProxy(false), 30);
        API::KMSService servico(configuracao, "Certificados_AppDesktop_bench", "1.0");
        const API::AutenticacaoQOrCloud autenticacao("tok-bench", "", 3600);
        const API::Compartimento compartimento("c-bench", "bench", "", "", "", "", "", Cred::Credencial::PIN, {});
        std::vector<unsigned char> hash(SHA256_DIGEST_LENGTH);
        const std::string documento = "documento de referência";
        SHA256(reinterpret_cast<const unsigned char*>(documento.data()), documento.size(), hash.data());
        API::ContextoDeAssinatura contexto("bench", "k-bench", true);
        contexto.getHashes().emplace_back(hash, API::ContextoDeAssinatura::Hash::SHA256);
        const auto token = servico.preAutorizarAssinatura(
            compartimento, Cred::PIN("1234"),
            API::TermoDePreAutorizacao("bench", "referência", 10000000, 36000, contexto), autenticacao);
        const Contexto c{sim.url(), sim.caFile(), token->getValor(),
                         Qor::Bench::corpoAssinatura("bench", "assinatura de referência", hash)};

        // The cases and their targets (those all share are beside Limites).
        struct Caso {
            const char* nome;
            // Signers of each process; one process: threads of this one.
            std::vector<int> processos;
            Limites comAtraso; // the 100 ms and the 20 ms service
            Limites semAtraso; // the plain answers
        };
        const Caso casos[] = {
            {"2 processes", {1, 1}, {0.95, 1.3}, {0.85, 1.5}},
            {"4 processes", {1, 1, 1, 1}, {0.95, 1.3}, {0.75, 2.0}},
            {"8 threads of one process", {8}, {0.95, 1.3}, {0.85, 1.5}},
            {"10 processes and 16 threads of another", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 16}, {0.95, 1.5}, {0.6, 2.5}}};
        for (const int atraso : {100, 20, 0}) {
            const std::string servico = atraso > 0 ? std::to_string(atraso) + " ms" : "plain";
            sim.clearFaults();
            if (atraso > 0)
                sim.injectFault(R"({"path": "/kms/rest/v1/chaves/k-bench/assinaturas", "method": "POST",
                                    "action": "delay", "delayMs": )"
                                + std::to_string(atraso) + R"(, "count": 100000000})");
            for (const Caso& caso : casos) {
                const std::string linha = std::string(caso.nome) + ", " + servico;
                if (linha.find(so) == std::string::npos)
                    continue;
                std::printf("%s, %d rounds of %lld s a way, %s:\n", caso.nome, rodadas,
                            static_cast<long long>(duracao.count()),
                            atraso > 0 ? ("every answer held " + servico).c_str() : "plain answers");
                // Each way's signers over every round, the ways' order turning from round to round;
                // each way on a lock of its own.
                std::vector<Resultado> todos[3];
                double segundos[3] = {0, 0, 0};
                for (int r = 0; r < rodadas; ++r)
                    for (int k = 0; k < 3; ++k) {
                        const Modo modo = static_cast<Modo>((r + k) % 3);
                        const std::vector<Resultado> rs = rodada(c, modo, caso.processos, duracao, segundos[modo]);
                        auto& acumulado = todos[modo];
                        if (acumulado.empty()) {
                            acumulado = rs;
                            continue;
                        }
                        for (std::size_t i = 0; i < rs.size() && i < acumulado.size(); ++i) {
                            acumulado[i].assinaturas += rs[i].assinaturas;
                            acumulado[i].falhas += rs[i].falhas;
                            acumulado[i].piorEspera = std::max(acumulado[i].piorEspera, rs[i].piorEspera);
                            acumulado[i].cpu += rs[i].cpu;
                            acumulado[i].despertares += rs[i].despertares;
                        }
                    }
                const Soma b = soma(todos[ModoBloqueio], segundos[ModoBloqueio]);
                imprime("baseline", b);
                imprime("queue", soma(todos[ModoFila], segundos[ModoFila]));
                imprime("floor", soma(todos[ModoPiso], segundos[ModoPiso]));
                for (const Modo modo : {ModoFila, ModoPiso})
                    imprimeRazoes(modo == ModoFila ? "queue" : "floor", soma(todos[modo], segundos[modo]), b,
                                  atraso > 0 ? caso.comAtraso : caso.semAtraso);
                std::fflush(stdout);
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "vez: " << e.what() << "\n";
        return 1;
    }
}
