#pragma once

#include "JanelaX.h"
#include "LogCapture.h"
#include "Poll.h"

#include <Poco/AutoPtr.h>

#include <optional>
#include <string>

namespace Qor::Test {

// The dialog processes keyhub's "/gui" bridge starts for a test that answers them with keys.
// Each is watched from the moment its window shows until the keys that answer it: one killed,
// crashed or stopped meanwhile fails the test at once, named by how it ended (or, once the
// bridge took its status, by the exit the bridge read). After the answer its end is no failure;
// a wait for what the answer brings ends too when the bridge met a dialog process that failed
// (falha).
class DialogosDaPonte {
public:
    DialogosDaPonte();
    ~DialogosDaPonte();
    DialogosDaPonte(const DialogosDaPonte&) = delete;
    DialogosDaPonte& operator=(const DialogosDaPonte&) = delete;

    // esperaJanela's window, its process watched from now on.
    JanelaX espera(const std::string& titulo);
    // Before the keys or the click that end the dialog: whether its process still ran (when
    // not, the test failed already); it is no longer watched.
    bool responde();
    // What the bridge logged of a dialog process that failed; empty while none did.
    std::string falha();

private:
    Poco::AutoPtr<LogCapture> log_;
    std::optional<WatchedProcess> vigia_;
};

} // namespace Qor::Test
