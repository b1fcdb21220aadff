#include "GtkTest.h"

#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace Qor::Test {

namespace {

// The key events sent by the tests (the display marks what a client sends) that the toolkit
// has dispatched, counted once their handling ended.
struct Tratadas {
    unsigned long pressoes = 0;
    unsigned long solturas = 0;
} tratadas;

void trata(GdkEvent* e, gpointer)
{
    gtk_main_do_event(e);
    if (e->any.send_event && e->type == GDK_KEY_PRESS)
        ++tratadas.pressoes;
    else if (e->any.send_event && e->type == GDK_KEY_RELEASE)
        ++tratadas.solturas;
}

} // namespace

void GtkTest::init()
{
    static bool ready = false;
    if (ready)
        return;
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests run under scripts/with-display";
    // The keys the tests send are core X events, which the multi-device (XInput 2) event
    // selection does not receive.
    gdk_disable_multidevice();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    // The toolkit's own handler, then the count of the keys it handled.
    gdk_event_handler_set(trata, nullptr, nullptr);
    ready = true;
}

bool GtkTest::iterateUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // A tick that wakes the blocking iteration, so the condition is checked while nothing
    // happens on the loop (other threads' state, the deadline).
    const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = false;
    while (!(held = condition()) && watchedProcessesRun() && std::chrono::steady_clock::now() < end)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return held;
}

void GtkTest::drain()
{
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
}

GtkWidget* GtkTest::widget(GtkBuilder* builder, const char* id)
{
    GObject* o = gtk_builder_get_object(builder, id);
    EXPECT_NE(o, nullptr) << id;
    return o ? GTK_WIDGET(o) : nullptr;
}

bool GtkTest::waitMapped(GtkWidget* window)
{
    return iterateUntil([window] { return gtk_widget_get_mapped(window); });
}

bool GtkTest::waitDrawn(GtkWidget* window)
{
    if (!waitMapped(window))
        return false;
    bool drawn = false;
    const gulong id = g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return FALSE;
    }), &drawn);
    gtk_widget_queue_draw(window);
    const bool ok = iterateUntil([&] { return drawn; });
    g_signal_handler_disconnect(window, id);
    // The X server has the picture once the toolkit's requests went out.
    gdk_display_sync(gtk_widget_get_display(window));
    return ok;
}

void GtkTest::sendKey(GtkWidget* widget, guint keyval, GdkModifierType modifiers)
{
    // Only when it is not the window's focus already: an entry given the focus selects its
    // text, which the next key would replace.
    GtkWidget* janela = gtk_widget_get_toplevel(widget);
    if (gtk_widget_get_can_focus(widget) && GTK_IS_WINDOW(janela)
        && gtk_window_get_focus(GTK_WINDOW(janela)) != widget)
        gtk_widget_grab_focus(widget);
    const Tratadas antes = tratadas;
    // A press that closes the window (or takes the widget away) leaves its release nowhere to go.
    GWeakRef alvo, topo;
    g_weak_ref_init(&alvo, widget);
    g_weak_ref_init(&topo, janela);
    const auto foi = [](GWeakRef& ref) {
        GtkWidget* w = static_cast<GtkWidget*>(g_weak_ref_get(&ref));
        const bool semJanela = !w || !gtk_widget_get_realized(w);
        if (w)
            g_object_unref(w);
        return semJanela;
    };
    if (GTK_IS_WINDOW(widget)) {
        // A window has no parent window, where the toolkit's helper looks for input windows.
        GdkWindow* w = gtk_widget_get_window(widget);
        EXPECT_TRUE(gdk_test_simulate_key(w, -1, -1, keyval, modifiers, GDK_KEY_PRESS) &&
                    gdk_test_simulate_key(w, -1, -1, keyval, modifiers, GDK_KEY_RELEASE))
            << gdk_keyval_name(keyval);
    } else {
        EXPECT_TRUE(gtk_test_widget_send_key(widget, keyval, modifiers)) << gdk_keyval_name(keyval);
    }
    // The display has both events, but the toolkit may read them only later (what is pending
    // here now need not hold them): waited for until the toolkit has dispatched them.
    EXPECT_TRUE(iterateUntil([&] {
        return tratadas.solturas > antes.solturas
               || (tratadas.pressoes > antes.pressoes && (foi(alvo) || foi(topo)));
    })) << gdk_keyval_name(keyval) << " not handled";
    g_weak_ref_clear(&alvo);
    g_weak_ref_clear(&topo);
}

void GtkTest::type(GtkWidget* widget, const std::string& text)
{
    for (unsigned char c : text)
        sendKey(widget, gdk_unicode_to_keyval(c));
}

GtkWidget* GtkTest::findWindow(const std::string& title)
{
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* w = all; w && !found; w = w->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
        if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found = GTK_WIDGET(w->data);
    }
    g_list_free(all);
    return found;
}

std::string GtkTest::messageText(GtkWidget* box)
{
    if (!GTK_IS_MESSAGE_DIALOG(box))
        return "?";
    gchar* text = nullptr;
    g_object_get(box, "text", &text, nullptr);
    const std::string result = text ? text : "?";
    g_free(text);
    return result;
}

GtkWidget* GtkTest::findChild(GtkWidget* root, const std::function<bool(GtkWidget*)>& matches)
{
    if (matches(root))
        return root;
    if (!GTK_IS_CONTAINER(root))
        return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* c = children; c && !found; c = c->next)
        found = findChild(GTK_WIDGET(c->data), matches);
    g_list_free(children);
    return found;
}

GtkWidget* GtkTest::findByName(GtkWidget* root, const std::string& name)
{
    return findChild(root, [&](GtkWidget* w) { return gtk_widget_get_name(w) == name; });
}

GtkWidget* GtkTest::findById(GtkWidget* root, const std::string& id)
{
    return findChild(root, [&](GtkWidget* w) {
        const char* nome = GTK_IS_BUILDABLE(w) ? gtk_buildable_get_name(GTK_BUILDABLE(w)) : nullptr;
        return nome != nullptr && id == nome;
    });
}

GtkWidget* GtkTest::findLabel(GtkWidget* root, const std::string& prefix)
{
    return findChild(root, [&](GtkWidget* w) {
        return GTK_IS_LABEL(w) && std::string(gtk_label_get_text(GTK_LABEL(w))).rfind(prefix, 0) == 0;
    });
}

std::string GtkTest::outputFolder()
{
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "fora-de-teste";
    for (char& c : name) {
        if (c == '/' || c == ' ')
            c = '_';
    }
    const std::string folder = std::string(KEYHUB_TEST_OUTPUT_DIR) + "/" + name;
    std::filesystem::create_directories(folder);
    return folder;
}

void GtkTest::screenshot(const std::string& name)
{
    drain();
    const std::string file = outputFolder() + "/" + name + ".png";
    run("import -window root '" + file + "' >/dev/null 2>&1");
}

Ticker::Ticker(std::function<void()> step) : step_(std::move(step))
{
    source_ = g_timeout_add(5, [](gpointer self) -> gboolean {
        static_cast<Ticker*>(self)->step_();
        return G_SOURCE_CONTINUE;
    }, this);
}

Ticker::~Ticker()
{
    g_source_remove(source_);
}

struct Watchdog::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::thread thread;
};

Watchdog::Watchdog(std::chrono::milliseconds limit) : state_(new State)
{
    const std::string folder = GtkTest::outputFolder();
    const int pid = ::getpid();
    state_->thread = std::thread([s = state_, limit, folder, pid] {
        std::unique_lock<std::mutex> l(s->mutex);
        if (s->cv.wait_for(l, limit, [s] { return s->done; }))
            return;
        run("gdb -p " + std::to_string(pid) + " -batch -ex 'thread apply all bt' > '" + folder
            + "/backtraces.txt' 2>&1");
        run("import -window root '" + folder + "/pendurado.png' >/dev/null 2>&1");
        std::fprintf(stderr, "Watchdog: test hung; backtraces in %s/backtraces.txt\n", folder.c_str());
        std::abort();
    });
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> l(state_->mutex);
        state_->done = true;
    }
    state_->cv.notify_all();
    state_->thread.join();
    delete state_;
}

} // namespace Qor::Test
