// A host that links nothing of keyhub nor of its network libraries and loads keyhub at run time,
// as a PKCS#11 host loads the module: its own exit-time clean-up, registered before the load,
// runs after the libraries keyhub brought have destroyed their static objects.
//
//   web-exit-host LIBKEYHUB SMALL_CA LARGE_CA OUT_FILE
//
// Readies the web transport once with SMALL_CA (the web library is loaded then), then starts a
// thread that readies it again with LARGE_CA, whose decoding takes a while, and calls exit(0)
// once that thread has spent a tenth of a second of processor time: inside the decoding. The clean-up waits for the thread and writes to OUT_FILE the
// thread's outcome: "ok", or the name of the exception it got ("what=<name>").

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using Prepara = void (*)(const std::string&);

std::mutex g_mutex;
std::condition_variable g_mudou;
long g_thread = 0; // the kernel's id of the thread, once it began
bool g_acabou = false;
std::string g_resultado;
std::string g_saida;

// The processor time a thread of this process spent so far, in clock ticks.
long tempoDeProcessador(long thread)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string texto;
    std::getline(stat, texto);
    const std::size_t fim = texto.rfind(')');
    if (fim == std::string::npos)
        return 0;
    std::istringstream campos(texto.substr(fim + 2));
    std::string campo;
    long usuario = 0, sistema = 0;
    for (int i = 3; i <= 15 && campos >> campo; ++i) {
        if (i == 14)
            usuario = std::stol(campo);
        if (i == 15)
            sistema = std::stol(campo);
    }
    return usuario + sistema;
}

void limpeza()
{
    std::unique_lock<std::mutex> trava(g_mutex);
    const bool acabou = g_mudou.wait_for(trava, std::chrono::seconds(60), [] { return g_acabou; });
    std::ofstream(g_saida) << (acabou ? g_resultado : std::string("still inside")) << "\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: web-exit-host LIBKEYHUB SMALL_CA LARGE_CA OUT_FILE\n");
        return 2;
    }
    g_saida = argv[4];
    std::atexit(&limpeza);
    void* keyhub = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (keyhub == nullptr) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 3;
    }
    // Qor::KMS::Web::TransporteHttps::preparaProcesso(const std::string&)
    const auto prepara = reinterpret_cast<Prepara>(::dlsym(
        keyhub, "_ZN3Qor3KMS3Web15TransporteHttps15preparaProcessoERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"));
    if (prepara == nullptr) {
        std::fprintf(stderr, "no preparaProcesso\n");
        return 3;
    }
    prepara(argv[2]);
    const std::string grande = argv[3];
    std::thread([prepara, grande] {
        {
            std::lock_guard<std::mutex> trava(g_mutex);
            g_thread = static_cast<long>(::syscall(SYS_gettid));
        }
        g_mudou.notify_all();
        std::string resultado;
        try {
            prepara(grande);
            resultado = "ok";
        } catch (const std::exception& e) {
            resultado = std::string("what=") + e.what();
        } catch (...) {
            resultado = "what=?";
        }
        std::lock_guard<std::mutex> trava(g_mutex);
        g_resultado = resultado;
        g_acabou = true;
        g_mudou.notify_all();
    }).detach();
    long thread = 0;
    {
        std::unique_lock<std::mutex> trava(g_mutex);
        g_mudou.wait(trava, [] { return g_thread != 0; });
        thread = g_thread;
    }
    while (tempoDeProcessador(thread) < ::sysconf(_SC_CLK_TCK) / 10) {
        std::lock_guard<std::mutex> trava(g_mutex);
        if (g_acabou)
            break;
    }
    std::exit(0);
}
