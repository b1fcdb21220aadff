#pragma once

#include "Poll.h"

#include <chrono>
#include <string>

namespace Qor::Test {

// A top-level window of another process, found on the test display as a user finds it.
struct JanelaX {
    std::string id;
    int pid = 0;
};

// Waits for a visible window whose title is exactly the one given (of that process, when a pid
// is given), then activates and focuses it so that keys go to it. The wait is bounded by the
// run's limit: an empty id when no such window appeared.
JanelaX esperaJanela(const std::string& titulo, int pid = 0, std::chrono::milliseconds limite = timeLeft());

// Waits for a visible top-level window of the process, whatever its title (a browser names its
// window after the page it loads); an empty id after the limit. Nothing is activated or focused.
std::string esperaJanelaDoProcesso(int pid, std::chrono::milliseconds limite = timeLeft());

// Asks the window's process to close it, as the close button of its title bar does: the window
// manager's WM_DELETE_WINDOW goes to the window itself, whatever has the display's focus, so a
// test may do it beside others. False when the display refused it (the window was gone).
bool fechaJanela(const std::string& id);

// Keys (xdotool key names) and text typed into the focused window, as a user types; each returns
// once the process of that window has handled them (or the window is gone). These and the click
// below go through the display every window test shares: only a test that runs alone sends them
// (a test CTest may run beside others fails at the first).
void teclas(const std::string& nomes, int atrasoMs = 30);
void digita(const std::string& texto, int atrasoMs = 30);
// A click of the pointer's first button at that point of the screen, as a user clicks; more
// than one are as quick as a double click.
void clica(int x, int y, int vezes = 1);
// The check the keys and the click above make first: a test that may run beside other window
// tests fails here at once (and this throws). Any other helper that acts through the shared
// display's focus or pointer calls it first too.
void soNaTela();

// Ends the dialog processes keyhub's bridge started, when it goes: declared after the future of
// a bridge call, it keeps a failed test from waiting for good on a window nobody answers.
struct EncerraDialogos {
    EncerraDialogos() = default;
    EncerraDialogos(const EncerraDialogos&) = delete;
    EncerraDialogos& operator=(const EncerraDialogos&) = delete;
    ~EncerraDialogos();
};

} // namespace Qor::Test
