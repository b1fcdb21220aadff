#include <Qor/Loggers.h>

#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/NoDestructor.h>
#include <Qor/Platform/ProcessTable.h>

#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace Qor {

namespace {

struct Chave {
    const char* prefixo;
    const char* nome;
    bool operator==(const Chave& outra) const
    {
        return prefixo == outra.prefixo && nome == outra.nome;
    }
};

struct HashDaChave {
    std::size_t operator()(const Chave& c) const noexcept
    {
        return std::hash<const void*>()(c.prefixo) * 31 ^ std::hash<const void*>()(c.nome);
    }
};

// Every logger found here holds a reference of ours, so that one stays valid even if the host's
// own use of Poco shuts its registry down, or the process's exit does while a thread still logs.
std::atomic<bool> g_memoriaViva{false};

struct Memoria {
    std::mutex trava;
    std::unordered_map<Chave, Poco::Logger*, HashDaChave> loggers;
    std::unordered_set<Poco::Logger*> seguros;
    // Set at the process's exit (FimDoRegistro): the logger every look-up answers from then on.
    Poco::Logger* silencioso = nullptr;

    Memoria() { g_memoriaViva = true; }
};

void tomaMemoriaNoFork();
void soltaMemoriaNoFork();

// Never destroyed: a thread may log while the process exits. Its guard is held for a look-up or
// an insertion only, which a fork waits for: a child forked while another thread held it would
// block at its first line.
Memoria& memoria()
{
    static Memoria* const m = [] {
        auto* feita = new Memoria;
        Qor::Platform::ForkHandlers::add(&tomaMemoriaNoFork, &soltaMemoriaNoFork, &soltaMemoriaNoFork);
        Qor::Platform::ForkHandlers::addGuard(feita->trava);
        return feita;
    }();
    return *m;
}

void tomaMemoriaNoFork()
{
    memoria().trava.lock();
}

void soltaMemoriaNoFork()
{
    memoria().trava.unlock();
}

} // namespace
} // namespace Qor

// The process's exit and Poco's registry of loggers.
//
// The exit destroys Poco's registry (its map, and every logger only the map holds) with the rest
// of Poco's static objects, after keyhub's: a thread that looks a logger up then (a host's
// signature that failed while the host's own exit-time clean-up runs, say) searches a map being
// freed. So no code of keyhub's, the module's or the web library's looks one up in Poco but
// through here: the linker sends their calls of Poco::Logger::get and Poco::Logger::root to the
// two functions below (--wrap, src/CMakeLists.txt), which reach Poco's own as __real_*. Every
// logger they find holds a reference of ours; from the exit's step here (FimDoRegistro) on, a
// look-up answers a logger of ours that logs nothing and is never destroyed, and Poco's registry
// is not touched again. A reference and a pointer are passed alike, so the C names say pointer.
extern "C" {
Poco::Logger* __real__ZN4Poco6Logger3getERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    const std::string& nome);
Poco::Logger* __real__ZN4Poco6Logger4rootEv();
}

namespace Qor {
namespace {

// Poco's registry is guarded by a lock of its own, which a fork leaves as it finds it: each
// look-up is a section a fork waits for, opened before our guard (a fork takes our guard after
// the sections ended).
template <typename Procura>
Poco::Logger& guardado(Procura&& procura)
{
    const Qor::Platform::ForkHandlers::Section secao;
    Memoria& m = memoria();
    std::lock_guard<std::mutex> trava(m.trava);
    if (m.silencioso != nullptr)
        return *m.silencioso;
    Poco::Logger& logger = procura();
    if (m.seguros.insert(&logger).second)
        logger.duplicate();
    return logger;
}

Poco::Logger& loggerPorNome(const std::string& nome)
{
    return guardado(
        [&nome]() -> Poco::Logger& { return *__real__ZN4Poco6Logger3getERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(nome); });
}

QOR_EXIT_TIME_DESTRUCTOR_BEGIN
// Only marks the process's end for the look-ups, with Poco still whole: its static objects are
// made before keyhub's (keyhub needs Poco) and destroyed after them.
struct FimDoRegistro {
    ~FimDoRegistro()
    {
        const Qor::Platform::ForkHandlers::Section secao;
        Memoria& m = memoria();
        std::lock_guard<std::mutex> trava(m.trava);
        Poco::Logger& silencioso =
            *__real__ZN4Poco6Logger3getERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE("Qor.FimDoProcesso");
        silencioso.duplicate();
        silencioso.setLevel(0);
        m.silencioso = &silencioso;
    }
} g_fimDoRegistro;
QOR_EXIT_TIME_DESTRUCTOR_END

bool mesmoNome(const Poco::Logger& logger, const char* prefixo, const char* nome)
{
    const std::string& completo = logger.name();
    const std::size_t n = std::strlen(prefixo);
    return completo.compare(0, n, prefixo) == 0 && completo.compare(n, std::string::npos, nome) == 0;
}

// The calling thread's latest look-ups, one per slot, found without taking the shared lock: the
// code of a signature asks for the same few loggers every time. Plain values, so that a thread
// that logs sets up nothing that must be destroyed when it ends.
struct Lembrado {
    const char* prefixo;
    const char* nome;
    Poco::Logger* logger;
};
constexpr unsigned kBitsLembrados = 8;
thread_local Lembrado t_lembrados[1u << kBitsLembrados];

// The slot of a pair of texts: their addresses mixed, so that neighbouring literals spread.
std::size_t lugarDe(const char* prefixo, const char* nome)
{
    const std::uint64_t p = reinterpret_cast<std::uintptr_t>(prefixo);
    const std::uint64_t n = reinterpret_cast<std::uintptr_t>(nome);
    return static_cast<std::size_t>((p * 0x9E3779B97F4A7C15ull ^ n * 0xC2B2AE3D27D4EB4Full) >> (64 - kBitsLembrados));
}

} // namespace

Poco::Logger& loggerDe(const char* prefixo, const char* nome)
{
    Memoria& m = memoria();
    if (!g_memoriaViva)
        return loggerPorNome(std::string(prefixo) + nome);
    const Chave chave{prefixo, nome};
    Lembrado& lembrado = t_lembrados[lugarDe(prefixo, nome)];
    if (lembrado.prefixo == prefixo && lembrado.nome == nome && lembrado.logger != nullptr &&
        mesmoNome(*lembrado.logger, prefixo, nome))
        return *lembrado.logger;
    {
        std::lock_guard<std::mutex> trava(m.trava);
        const auto it = m.loggers.find(chave);
        if (it != m.loggers.end() && mesmoNome(*it->second, prefixo, nome)) {
            lembrado = Lembrado{prefixo, nome, it->second};
            return *it->second;
        }
    }
    Poco::Logger& logger = loggerPorNome(std::string(prefixo) + nome);
    std::lock_guard<std::mutex> trava(m.trava);
    if (&logger != m.silencioso) {
        m.loggers[chave] = &logger;
        lembrado = Lembrado{prefixo, nome, &logger};
    }
    return logger;
}

} // namespace Qor

extern "C" KEYHUB_API Poco::Logger*
__wrap__ZN4Poco6Logger3getERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(const std::string& nome)
{
    return &Qor::loggerPorNome(nome);
}

extern "C" KEYHUB_API Poco::Logger* __wrap__ZN4Poco6Logger4rootEv()
{
    return &Qor::guardado([]() -> Poco::Logger& { return *__real__ZN4Poco6Logger4rootEv(); });
}

namespace Qor {

namespace {

struct CanalQueAssume {
    Poco::Channel* canal = nullptr;
    void (*entrega)(Poco::Channel&, Poco::Message&&) = nullptr;
};
std::mutex g_mutexCanal;
// Never destroyed, like the reference it keeps: a channel registered stays alive, so that no
// other channel takes its address while a logger may still be compared with it.
CanalQueAssume* const g_canalQueAssume = new CanalQueAssume;
Poco::Channel::Ptr* const g_donoDoCanal = new Poco::Channel::Ptr;

} // namespace

void defineCanalQueAssume(Poco::Channel* canal, void (*entrega)(Poco::Channel&, Poco::Message&&))
{
    Poco::Channel::Ptr anterior;
    std::lock_guard<std::mutex> trava(g_mutexCanal);
    anterior = std::move(*g_donoDoCanal);
    *g_donoDoCanal = Poco::Channel::Ptr(canal, true);
    *g_canalQueAssume = CanalQueAssume{canal, canal != nullptr ? entrega : nullptr};
}

namespace {

// How deep the calling thread is in MesmoInstante, and the time its lines carry (0 until the
// first of them); plain values, destroyed with nothing.
thread_local int t_profundidadeInstante = 0;
thread_local Poco::Timestamp::TimeVal t_instante = 0;

Poco::Timestamp instanteDaLinha()
{
    if (t_profundidadeInstante == 0)
        return Poco::Timestamp();
    if (t_instante == 0)
        t_instante = Poco::Timestamp().epochMicroseconds();
    return Poco::Timestamp(t_instante);
}

} // namespace

MesmoInstante::MesmoInstante() noexcept
{
    if (t_profundidadeInstante++ == 0)
        t_instante = 0;
}

MesmoInstante::~MesmoInstante()
{
    --t_profundidadeInstante;
}

namespace {

// The text is moved into the message when the caller gives it up: Poco 1.11's Message takes a
// text only by copy, so it goes in through the message's own string, which the message owns.
template <class Texto>
void registraTexto(Poco::Logger& logger, Poco::Message::Priority prioridade, Texto&& texto,
                   const char* arquivo, int linha)
{
    if (!logger.is(prioridade))
        return;
    // Copied, a message reads nothing from the system; every field a constructor fills is set
    // below. Never destroyed: static objects may log while the process ends.
    static const Poco::Message* const modelo = new Poco::Message;
    Poco::Message mensagem(*modelo);
    mensagem.setSource(logger.name());
    if constexpr (std::is_same_v<Texto, std::string>)
        const_cast<std::string&>(mensagem.getText()).swap(texto);
    else
        mensagem.setText(texto);
    mensagem.setPriority(prioridade);
    mensagem.setTime(instanteDaLinha());
    mensagem.setPid(Platform::ProcessTable::currentPid());
    if (Poco::Thread* thread = Poco::Thread::current()) {
        mensagem.setTid(thread->id());
        mensagem.setThread(thread->name());
    } else {
        mensagem.setTid(0);
        mensagem.setThread(std::string());
    }
    mensagem.setSourceFile(arquivo);
    mensagem.setSourceLine(linha);
    // Held while the line is handed over, the logger's channel cannot go meanwhile.
    Poco::Channel::Ptr canal = logger.getChannel();
    if (!canal)
        return;
    CanalQueAssume assume;
    {
        std::lock_guard<std::mutex> trava(g_mutexCanal);
        assume = *g_canalQueAssume;
    }
    if (assume.canal == canal.get())
        assume.entrega(*canal, std::move(mensagem));
    else
        canal->log(mensagem);
}

} // namespace

void registra(Poco::Logger& logger, Poco::Message::Priority prioridade, const std::string& texto,
              const char* arquivo, int linha)
{
    registraTexto(logger, prioridade, texto, arquivo, linha);
}

void registra(Poco::Logger& logger, Poco::Message::Priority prioridade, std::string&& texto,
              const char* arquivo, int linha)
{
    registraTexto(logger, prioridade, std::move(texto), arquivo, linha);
}

} // namespace Qor
