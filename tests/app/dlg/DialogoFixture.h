#pragma once

#include "GtkTest.h"
#include "TestStore.h"

#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/QorGtkDlg.h>
#include <Qor/Platform/UrlOpener.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Qor::Test {

// A window test: the installation's data in place, GTK on this thread (the process's first,
// so the dialogs' GTK thread), and a watchdog over the whole test.
class DialogoTest : public testing::Test {
protected:
    void SetUp() override
    {
        TestStore::install();
        GtkTest::init();
    }

    // Shows the dialog from this thread and, inside its loop once the window is on screen,
    // runs the script; whatever the script leaves open is closed after it.
    static void comDialogo(KMS::Plugin::QorGtkDlg& dlg, const std::function<void()>& roteiro,
                           GtkWidget* pai = nullptr, bool fechavel = false)
    {
        bool rodou = false;
        KMS::Plugin::CallbackGtk::posta([&] {
            struct Fecha {
                KMS::Plugin::QorGtkDlg& dlg;
                ~Fecha()
                {
                    if (dlg.aberto())
                        dlg.KMS::Plugin::QorGtkDlg::finalizaDlg();
                }
            } fecha{dlg};
            ASSERT_TRUE(GtkTest::waitMapped(dlg.obtemJanela()));
            roteiro();
            rodou = true;
        });
        dlg.exibeDlg(pai, true, fechavel);
        EXPECT_TRUE(rodou);
    }

    Watchdog vigia_;
};

// Records the links the dialogs open instead of starting a browser.
class UrlsAbertas : public Platform::UrlOpener {
public:
    UrlsAbertas() = default;
    bool open(const std::string& url) override
    {
        std::lock_guard<std::mutex> l(mutex_);
        urls_.push_back(url);
        return true;
    }
    std::vector<std::string> urls() const
    {
        std::lock_guard<std::mutex> l(mutex_);
        return urls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
};

// Puts the recorder in place for one scope.
struct ComUrlsAbertas {
    std::shared_ptr<UrlsAbertas> urls = std::make_shared<UrlsAbertas>();
    ComUrlsAbertas() { Platform::UrlOpener::replace(urls); }
    ~ComUrlsAbertas() { Platform::UrlOpener::replace(nullptr); }
};

// The accessible name of a widget, as a screen reader would announce it.
inline std::string nomeAcessivel(GtkWidget* w)
{
    const char* n = atk_object_get_name(gtk_widget_get_accessible(w));
    return n ? n : "";
}

} // namespace Qor::Test
