// The round trip of a "/gui" dialog (keyhub starts the manager, the window maps, the user
// types and presses Return, the answer is read) beside zenity's dialog of the same kind driven
// the same way on the same display. One row per word; runs alternate between the two programs so
// that a change of the machine's load falls on both.
// Run on a display with a window manager:  scripts/with-display build/bench/gui [runs]
#include "KmsSim.h"
#include "KmsSimStore.h"
#include "TestEnvironment.h"
#include "TestStore.h"

#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>
#include <Qor/KMS/Plugin/Gui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

using Qor::KMS::Plugin::Gui;
using Relogio = std::chrono::steady_clock;

namespace {

// One dialog: the keys the user types before Return, the call through keyhub's bridge and
// zenity's counterpart, each given the window title to use and checking the answer it reads.
struct Caso {
    const char* nome;
    const char* teclas;
    // The title of the manager's window when the manager chooses it (else the one given).
    const char* janela;
    std::function<void(const std::string& titulo)> keydesk;
    std::function<void(const std::string& titulo)> zenity;
};

void exige(bool condicao, const char* oque)
{
    if (!condicao)
        throw std::runtime_error(std::string("wrong answer: ") + oque);
}

const Caso kCasos[] = {
    {"/gui alert", "", nullptr, [](const std::string& t) { Gui::alertar("Mensagem", t); },
     [](const std::string& t) {
         exige(Qor::Test::run("zenity --info --title '" + t + "' --text Mensagem 2>/dev/null") == 0, "zenity --info");
     }},
    {"/gui solicitaCredencial", "1 2 3 4", nullptr,
     [](const std::string& t) {
         const auto c = Gui::solicitaCredencial(Qor::KMS::API::Credenciais::Credencial::PIN, t, "PIN", true);
         exige(c && c->getValor() == "1234", "solicitaCredencial");
     },
     [](const std::string& t) {
         exige(Qor::Test::capture("zenity --password --title '" + t + "' 2>/dev/null") == "1234\n", "zenity --password");
     }},
    // The PIN of a signature: the dialog shows the key's certificate, the application and the
    // period; the user types the PIN and confirms.
    {"/gui signPIN", "1 2 3 4", "Autorização de assinatura",
     [](const std::string&) {
         Qor::KMS::API::TermoDeAutorizacao termo("bench", "Contrato");
         unsigned int tempo = 0;
         const auto c = Gui::solicitaCredencialPinAssinatura("k-pin", termo, tempo,
                                                             Qor::KMS::Plugin::DLG_ASSINATURA_SEM_PRE_AUTORIZACAO);
         exige(c && c->getValor() == "1234", "signPIN");
     },
     [](const std::string& t) {
         exige(Qor::Test::capture("zenity --password --title '" + t + "' 2>/dev/null") == "1234\n", "zenity --password");
     }},
};

// The user: waits until the window of that title is on screen, focuses it, types and presses
// Return. The window is looked for every 10 ms ("search --sync" looks every half second, which
// would hide any difference below that).
void usuario(const std::string& titulo, const std::string& teclas)
{
    const std::string achada = Qor::Test::capture("until xdotool search --onlyvisible --limit 1 --name '^" + titulo
                                                  + "$' 2>/dev/null; do sleep 0.01; done");
    const std::string id = achada.substr(0, achada.find('\n'));
    Qor::Test::run("xdotool windowactivate --sync " + id + " >/dev/null 2>&1");
    Qor::Test::run("xdotool key --delay 0 " + teclas + " Return");
}

// Milliseconds of one call while the user answers its window.
double mede(const std::string& titulo, const std::string& teclas, const std::function<void(const std::string&)>& f)
{
    const auto inicio = Relogio::now();
    auto resposta = std::async(std::launch::async, [&] { f(titulo); });
    usuario(titulo, teclas);
    resposta.get();
    return std::chrono::duration<double, std::milli>(Relogio::now() - inicio).count();
}

double mediana(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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
    // One PIN key in the store, for the signing dialog.
    Qor::Test::KmsSim sim(R"({"accounts": [{"username": "bia", "accessToken": "tok-bia", "refreshToken": "refresh-bia",
        "compartments": [{"uuid": "c-pin", "identificador": "bia", "tipo": "PIN", "pin": "1234",
          "keys": [{"uuid": "k-pin", "identificador": "id-k-pin", "subject": {"CN": "Bia"}}]}]}]})");
    Qor::Test::KmsSimStore store(sim, "bia", "refresh-bia", {{"c-pin", Qor::KMS::API::Compartimento::Tipo::PIN, {"k-pin"}}});

    std::printf("%d runs each after one unmeasured run, medians (spawn -> window mapped -> keys, Return -> answer read)\n",
                rodadas);
    for (const Caso& c : kCasos) {
        std::vector<double> nosso, deles;
        for (int i = 0; i <= rodadas; ++i) {
            const std::string n = std::to_string(i);
            const double a = mede(c.janela ? c.janela : "Bench keydesk " + n, c.teclas, c.keydesk);
            const double b = mede("Bench zenity " + n, c.teclas, c.zenity);
            if (i > 0) {
                nosso.push_back(a);
                deles.push_back(b);
            }
        }
        const double a = mediana(nosso), b = mediana(deles);
        std::printf("%-28s keydesk %7.1f ms   zenity %7.1f ms   ratio %.2f\n", c.nome, a, b, a / b);
        std::fflush(stdout);
    }
    return 0;
}
