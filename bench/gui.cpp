// The round trip of a "/gui" dialog (keyhub starts the manager, the window maps, the user
// presses Return, the answer is read) beside zenity's driven the same way on the same display.
// Run on a display with a window manager:  scripts/with-display build/bench/gui [runs]
#include "TestEnvironment.h"
#include "TestStore.h"

#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/Plugin/Gui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

using Qor::KMS::Plugin::Gui;
using Relogio = std::chrono::steady_clock;

namespace {

// The user: waits until the window of that title is on screen, focuses it, types and presses Return.
void usuario(const std::string& titulo, const std::string& teclas)
{
    const std::string achada =
        Qor::Test::capture("xdotool search --sync --onlyvisible --limit 1 --name '^" + titulo + "$'");
    const std::string id = achada.substr(0, achada.find('\n'));
    Qor::Test::run("xdotool windowactivate --sync " + id + " >/dev/null 2>&1");
    Qor::Test::run("xdotool key --delay 0 " + teclas + " Return");
}

double mediana(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Milliseconds of each run of the call while the user answers its window.
std::vector<double> mede(int rodadas, const std::string& titulo, const std::string& teclas,
                         const std::function<void()>& chamada)
{
    std::vector<double> ms;
    for (int i = 0; i < rodadas; ++i) {
        const auto inicio = Relogio::now();
        auto resposta = std::async(std::launch::async, chamada);
        usuario(titulo, teclas);
        resposta.get();
        ms.push_back(std::chrono::duration<double, std::milli>(Relogio::now() - inicio).count());
    }
    return ms;
}

void compara(const char* nome, const std::vector<double>& nosso, const std::vector<double>& zenity)
{
    const double a = mediana(nosso), b = mediana(zenity);
    std::printf("%-28s keydesk %7.1f ms   zenity %7.1f ms   ratio %.2f\n", nome, a, b, a / b);
}

} // namespace

int main(int argc, char** argv)
{
    const int rodadas = argc > 1 ? std::atoi(argv[1]) : 20;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "gui: run on a display (scripts/with-display build/bench/gui)\n");
        return 2;
    }
    Qor::Test::TestEnvironment ambiente;
    Qor::Test::TestStore::install();
    Qor::KMS::Plugin::setGuiAppPath(KEYDESK_BIN);

    const auto alerta = mede(rodadas, "Bench alerta", "", [] { Gui::alertar("Mensagem", "Bench alerta"); });
    const auto zenityInfo = mede(rodadas, "Bench zenity", "", [] {
        Qor::Test::capture("zenity --info --title 'Bench zenity' --text Mensagem 2>/dev/null; true");
    });
    const auto credencial = mede(rodadas, "Bench credencial", "1", [] {
        if (!Gui::solicitaCredencial(Qor::KMS::API::Credenciais::Credencial::PIN, "Bench credencial", "PIN", true))
            throw std::runtime_error("no credential");
    });
    const auto zenitySenha = mede(rodadas, "Bench senha", "1", [] {
        Qor::Test::capture("zenity --password --title 'Bench senha' 2>/dev/null");
    });
    std::printf("%d runs each, medians (spawn -> window mapped -> Return -> answer read)\n", rodadas);
    compara("/gui alert", alerta, zenityInfo);
    compara("/gui solicitaCredencial", credencial, zenitySenha);
    return 0;
}
