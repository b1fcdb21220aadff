#pragma once

#include "AtspiReader.h"
#include "JanelaX.h"
#include "LogCapture.h"
#include "Poll.h"

#include <Qor/Platform/ProcessRunner.h>

#include <Poco/AutoPtr.h>

#include <memory>
#include <string>
#include <vector>

namespace Qor::Test {

// The dialog processes keyhub's "/gui" bridge starts for a test that answers them with keys.
// Each is watched from its start (the process-wide runner is this one's meanwhile) until the
// test is about to answer it: one that ends or stops by itself before that, wherever the test
// stands (waiting for its window, for the focus, for the next dialog), fails the test at once,
// named by how it ended (or, once the bridge took its status, by the exit the bridge read). A
// dialog the bridge ends itself (given up, cancelled) is no failure, nor is any end after the
// answer; a wait for what the answer brings ends too when the bridge met a dialog process that
// failed (falha).
class DialogosDaPonte {
public:
    DialogosDaPonte();
    ~DialogosDaPonte();
    DialogosDaPonte(const DialogosDaPonte&) = delete;
    DialogosDaPonte& operator=(const DialogosDaPonte&) = delete;

    // esperaJanela's window (watched from now on if its process is not one the bridge started
    // meanwhile).
    JanelaX espera(const std::string& titulo);
    // espera's window when it is a choice that offers every one of these buttons, its nodes in
    // nos. A box of another kind under the same title (the generic error box is "Atenção!" as
    // well) fails the test, naming what it shows, and answers an empty window.
    JanelaX esperaEscolha(const std::string& titulo, const std::vector<std::string>& botoes,
                          std::vector<AtspiNode>& nos);
    // Before the keys or the click that end the dialog espera found last: whether its process
    // still ran (when not, the test failed already); it is no longer watched.
    bool responde();
    // What the bridge logged of a dialog process that failed; empty while none did.
    std::string falha();

    struct Vigias;

private:
    Poco::AutoPtr<LogCapture> log_;
    std::shared_ptr<Vigias> vigias_;
    std::shared_ptr<Platform::ProcessRunner> anterior_;
    int respondida_ = 0;
};

} // namespace Qor::Test
