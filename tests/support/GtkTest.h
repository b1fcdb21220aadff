#pragma once

#include "Poll.h"

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>

namespace Qor::Test {

// In-process window tests on the display scripts/with-display provides (no test skips for want
// of one): GTK initialised once, the loop dispatched under a deadline, real key events.
class GtkTest {
public:
    // Initialises GTK on the calling thread (the process's first); fails the test without a
    // display.
    static void init();

    // Dispatches the default main context until the condition holds or the limit passes (the
    // run's own, see Poll.h); answers whether it held. It ends, false, as soon as a watched
    // process is gone or stopped, as pollUntil does.
    static bool iterateUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = timeLeft());
    // Dispatches what is pending now.
    static void drain();

    // The builder's widget of that id; fails the test when there is none.
    static GtkWidget* widget(GtkBuilder* builder, const char* id);
    // Waits until the window is mapped on the screen.
    static bool waitMapped(GtkWidget* window);
    // Waits until the window has painted what it holds now (for a screenshot of a window that
    // just appeared or changed).
    static bool waitDrawn(GtkWidget* window);

    // A press and a release of the key (keyval, such as GDK_KEY_Escape) in the widget's
    // window, with the hardware code of the keyboard map, after giving it the focus; returns
    // once the toolkit has dispatched both (or dropped them with a window the press closed).
    static void sendKey(GtkWidget* widget, guint keyval, GdkModifierType modifiers = GdkModifierType(0));
    // Each character of the text, typed as a key.
    static void type(GtkWidget* widget, const std::string& text);

    // The primary text of a message box ("?" when the window is not one).
    static std::string messageText(GtkWidget* box);

    // The visible top-level window with that title; nullptr when none.
    static GtkWidget* findWindow(const std::string& title);
    // The first widget under the root (the root included, depth first) that matches; nullptr
    // when none does.
    static GtkWidget* findChild(GtkWidget* root, const std::function<bool(GtkWidget*)>& matches);
    // By widget name, by the layout's id, and the first label whose text begins so.
    static GtkWidget* findByName(GtkWidget* root, const std::string& name);
    static GtkWidget* findById(GtkWidget* root, const std::string& id);
    static GtkWidget* findLabel(GtkWidget* root, const std::string& prefix);

    // A picture of the whole screen in the test's output folder (outputFolder()/name.png), for
    // a person to look at.
    static void screenshot(const std::string& name);
    // build/tests/gui-output/<suite>.<test>/, made on first use.
    static std::string outputFolder();
};

// A step run every few milliseconds by whatever loop runs on this thread, the nested loop of a
// dialog that a task shows included (test code waiting below that loop does not run until it
// ends). The step must not block; it is removed with the object.
class Ticker {
public:
    explicit Ticker(std::function<void()> step);
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

private:
    std::function<void()> step_;
    guint source_;
};

// Ends a test process that hangs: after the limit (by default, shortly before the run's own),
// saves every thread's backtraces (gdb) and a screenshot into the test's output folder, then
// aborts.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit = timeLeft(std::chrono::seconds(30)));
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    struct State;
    State* state_;
};

} // namespace Qor::Test
