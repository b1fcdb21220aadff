#include "JanelaX.h"

#include "Poll.h"
#include "TestEnvironment.h"

#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/Platform/ProcessRunner.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace Qor::Test {

namespace {

// Keys go to the window with the display's focus. Its process answers a ping (_NET_WM_PING,
// which the toolkit answers from its event loop, as it reads the display's events in order) only
// after it has handled what the display sent it before: the keys.
class Tratamento {
public:
    // Taken before the keys go: the window they go to.
    Tratamento() : x_(XOpenDisplay(nullptr))
    {
        if (!x_)
            throw std::runtime_error("no display for the keys");
        acompanha(focada());
    }
    ~Tratamento() { XCloseDisplay(x_); }
    Tratamento(const Tratamento&) = delete;
    Tratamento& operator=(const Tratamento&) = delete;

    // Waits until every process the keys went to has handled them (a window that went meanwhile
    // has nothing left to handle); the focus may have moved to another process's window midway.
    bool espera()
    {
        acompanha(focada());
        XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
        const Atom protocolos = XInternAtom(x_, "WM_PROTOCOLS", False);
        const Atom ping = XInternAtom(x_, "_NET_WM_PING", False);
        static std::atomic<long> carimbos{1};
        std::vector<std::pair<Window, long>> pendentes;
        for (Window w : janelas_) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = w;
            e.xclient.message_type = protocolos;
            e.xclient.format = 32;
            e.xclient.data.l[0] = static_cast<long>(ping);
            e.xclient.data.l[1] = carimbos++;
            e.xclient.data.l[2] = static_cast<long>(w);
            // With no event mask the event goes to the window's own process.
            if (semErro([&] { XSendEvent(x_, w, False, NoEventMask, &e); }))
                pendentes.emplace_back(w, e.xclient.data.l[1]);
        }
        const auto respondida = [&](Window w, long carimbo) {
            const auto p = std::find(pendentes.begin(), pendentes.end(), std::make_pair(w, carimbo));
            if (p != pendentes.end())
                pendentes.erase(p);
        };
        return pollUntil([&] {
            while (XPending(x_)) {
                XEvent e;
                XNextEvent(x_, &e);
                if (e.type == ClientMessage && e.xclient.message_type == protocolos
                    && static_cast<Atom>(e.xclient.data.l[0]) == ping)
                    respondida(static_cast<Window>(e.xclient.data.l[2]), e.xclient.data.l[1]);
                else if (e.type == DestroyNotify)
                    pendentes.erase(std::remove_if(pendentes.begin(), pendentes.end(),
                                                   [&](const auto& p) { return p.first == e.xdestroywindow.window; }),
                                    pendentes.end());
            }
            return pendentes.empty();
        });
    }

private:
    Window focada()
    {
        Window w = None;
        int volta = 0;
        XGetInputFocus(x_, &w, &volta);
        return w;
    }

    // Its end is reported, so that a wait for a window the keys closed ends. A window that takes
    // no part in the ping is left out: the window manager's own, which holds the focus once the
    // last client window has gone, never answers one.
    void acompanha(Window w)
    {
        if (w == None || w == PointerRoot || w == DefaultRootWindow(x_)
            || std::find(janelas_.begin(), janelas_.end(), w) != janelas_.end() || !respondePing(w))
            return;
        if (semErro([&] { XSelectInput(x_, w, StructureNotifyMask); }))
            janelas_.push_back(w);
    }

    // Whether the window, or the client window it lies in (the toolkit's focus window is a
    // child of its top-level), lists the ping among its protocols.
    bool respondePing(Window w)
    {
        const Atom ping = XInternAtom(x_, "_NET_WM_PING", False);
        bool responde = false;
        semErro([&] {
            for (Window atual = w; atual != None && atual != DefaultRootWindow(x_) && !responde;) {
                Atom* protocolos = nullptr;
                int n = 0;
                if (XGetWMProtocols(x_, atual, &protocolos, &n)) {
                    responde = std::find(protocolos, protocolos + n, ping) != protocolos + n;
                    XFree(protocolos);
                }
                Window raiz = None, pai = None;
                Window* filhos = nullptr;
                unsigned int quantos = 0;
                if (!XQueryTree(x_, atual, &raiz, &pai, &filhos, &quantos))
                    break;
                if (filhos)
                    XFree(filhos);
                atual = pai;
            }
        });
        return responde;
    }

    // Whether the request succeeded: a window of another process may be gone at any moment.
    template <typename Pedido>
    bool semErro(Pedido pedido)
    {
        static bool erro;
        erro = false;
        XSync(x_, False);
        const auto anterior = XSetErrorHandler([](Display*, XErrorEvent*) {
            erro = true;
            return 0;
        });
        pedido();
        XSync(x_, False);
        XSetErrorHandler(anterior);
        return !erro;
    }

    Display* x_;
    std::vector<Window> janelas_;
};

// Runs the keys and waits until they were handled. Keys that found the window of a watched
// process gone were handled by nobody: its end is the failure, told by the watch.
void trataTeclas(const std::function<void()>& envia)
{
    soNaTela();
    Tratamento tratamento;
    envia();
    const bool tratadas = tratamento.espera();
    if (watchedProcessesRun()) {
        EXPECT_TRUE(tratadas) << "the keys were not handled";
    }
    momentoDoFilho("tecla");
}

} // namespace

// Keys and clicks go wherever the shared display's focus and pointer are: from a test CTest may
// run beside other window tests they now and then land in those tests' windows, and each side
// waits for good (never seen while the test runs alone). Such a test fails at once instead.
void soNaTela()
{
    if (!std::getenv("KEYHUB_TEST_BESIDE_OTHERS"))
        return;
    const std::string motivo = "keys or clicks on the shared display from a test that may run beside other "
                               "window tests: list it among the tests that run alone (tests/CMakeLists.txt)";
    ADD_FAILURE() << motivo;
    throw std::logic_error(motivo);
}

JanelaX esperaJanela(const std::string& titulo, int pid, std::chrono::milliseconds limite)
{
    JanelaX j;
    // xdotool takes a window that meets any one of the conditions unless told all.
    const std::string filtroPid = pid ? " --all --pid " + std::to_string(pid) : std::string();
    // Searched again until found: a search fails outright when a window goes while it looks
    // (a box closing as the next window opens).
    pollUntil(
        [&] {
            try {
                const std::string achada = capture("xdotool search --onlyvisible --limit 1" + filtroPid + " --name '^"
                                                   + titulo + "$' 2>/dev/null");
                j.id = achada.substr(0, achada.find('\n'));
            } catch (const std::runtime_error&) {
                j.id.clear();
            }
            return !j.id.empty();
        },
        limite);
    if (j.id.empty())
        return j;
    // The window's process id is a property its toolkit sets around the mapping; asked for
    // again until set, unless the window's process went meanwhile (the watch tells how).
    const bool comPid = pollUntil([&] {
        std::string texto;
        try {
            texto = capture("xdotool getwindowpid " + j.id + " 2>/dev/null");
        } catch (const std::runtime_error&) {
            return false;
        }
        if (texto.empty() || !std::isdigit(static_cast<unsigned char>(texto[0])))
            return false;
        j.pid = std::stoi(texto);
        return true;
    });
    if (!comPid)
        return {};
    run("xdotool windowactivate --sync " + j.id + " >/dev/null 2>&1");
    // Keys go where the X focus is, which follows the activation a moment later.
    run("xdotool windowfocus --sync " + j.id + " >/dev/null 2>&1");
    return j;
}

std::string esperaJanelaDoProcesso(int pid, std::chrono::milliseconds limite)
{
    std::string id;
    pollUntil(
        [&] {
            try {
                const std::string achada =
                    capture("xdotool search --onlyvisible --limit 1 --pid " + std::to_string(pid) + " 2>/dev/null");
                id = achada.substr(0, achada.find('\n'));
            } catch (const std::runtime_error&) {
                id.clear();
            }
            return !id.empty();
        },
        limite);
    return id;
}

bool fechaJanela(const std::string& id)
{
    Display* x = XOpenDisplay(nullptr);
    if (!x)
        return false;
    static bool erro;
    erro = false;
    const auto anterior = XSetErrorHandler([](Display*, XErrorEvent*) {
        erro = true;
        return 0;
    });
    const Window w = static_cast<Window>(std::stoul(id, nullptr, 0));
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With no event mask the event goes to the window's own process.
    XSendEvent(x, w, False, NoEventMask, &e);
    XSync(x, False);
    XSetErrorHandler(anterior);
    XCloseDisplay(x);
    return !erro;
}

void teclas(const std::string& nomes, int atrasoMs)
{
    trataTeclas([&] { run("xdotool key --delay " + std::to_string(atrasoMs) + " " + nomes); });
}

void digita(const std::string& texto, int atrasoMs)
{
    trataTeclas([&] {
        // The text goes in on standard input: what the tests type is often a secret whose
        // absence from every command line of the machine they check.
        auto xdotool = Platform::ProcessRunner::system()->startWithInput(
            "xdotool", {"type", "--delay", std::to_string(atrasoMs), "--file", "-"}, texto);
        if (!xdotool->wait(timeLeft())) {
            xdotool->terminate();
            throw std::runtime_error("xdotool type did not end");
        }
    });
}

void clica(int x, int y, int vezes)
{
    soNaTela();
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
    run("xdotool click --repeat " + std::to_string(vezes) + " --delay 60 1");
}

EncerraDialogos::~EncerraDialogos()
{
    KMS::Plugin::Gui::cancelaDialogos();
}

} // namespace Qor::Test
