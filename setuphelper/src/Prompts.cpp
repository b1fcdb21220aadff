#include <Qor/KMS/Setup/Prompts.h>

#include <Qor/Platform/SystemInfo.h>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>
#include <FL/x.H>

#include <iostream>

namespace Qor::KMS::Setup {

namespace {

const char* const kTitulo = "QOr KMS";

// FLTK ends the process when it cannot open its display; the display is opened here first,
// so that a missing one only means answering on standard error.
bool openDisplay()
{
    const std::optional<std::string> name = Platform::SystemInfo::environment("DISPLAY");
    if (!name || name->empty())
        return false;
    Display* display = XOpenDisplay(name->c_str());
    if (!display)
        return false;
    fl_open_display(display);
    return true;
}

// The box comes to the top of the window order once it is shown, above the installer's window.
void raise(void*)
{
    if (Fl_Window* box = Fl::first_window())
        box->show();
}

void showOnTop()
{
    fl_message_title(kTitulo);
    Fl::add_timeout(0.0, raise);
}

// The closed box leaves the screen now, not when the program next waits for events: the work
// that follows may take a while.
void takeDown()
{
    Fl::check();
}

} // namespace

bool Prompts::available()
{
    static const bool open = openDisplay();
    return open;
}

Prompts::HolderChoice Prompts::askAboutHolders(const std::string& text)
{
    if (!available()) {
        std::cerr << text << "\nSem tela para perguntar: nenhum aplicativo foi finalizado." << std::endl;
        return HolderChoice::Skip;
    }
    showOnTop();
    // Laid out right to left: Escape and closing the box leave the file, Enter tries again.
    const int choice = fl_choice("%s", "&Ignorar", "&Tentar novamente", "&Finalizar aplicações", text.c_str());
    takeDown();
    switch (choice) {
    case 1:
        return HolderChoice::Retry;
    case 2:
        return HolderChoice::End;
    default:
        return HolderChoice::Skip;
    }
}

void Prompts::alert(const std::string& text)
{
    if (!available()) {
        std::cerr << text << std::endl;
        return;
    }
    showOnTop();
    fl_alert("%s", text.c_str());
    takeDown();
}

} // namespace Qor::KMS::Setup
