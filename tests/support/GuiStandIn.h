#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "Poll.h"

namespace Qor::Test {

// A scriptable stand-in for the manager's "/gui" side, for tests of everything that asks the
// user through Qor::KMS::Plugin::Gui. Each instance is a folder holding "keydesk" (a link to
// the stand-in program) and, beside it, "portalrenew" (a link to the real renewal program),
// with the answers the test writes and the requests that arrived; the
// constructor points Gui at it (setGuiAppPath) and the destructor points Gui back at the
// installation. A process that finds the manager itself (a PKCS#11 host in a child process)
// is pointed at it with registerAsInstallation, or by giving the installation folder to the
// constructor.
//
//   GuiStandIn gui;
//   gui.answer("signPIN", GuiStandIn::Answer::lines({"0", GuiStandIn::pinLine("1234"), "desc", "0"}));
//   auto credencial = Gui::solicitaCredencialPinAssinatura(uuid, termo, tempo, DLG_ASSINATURA);
//   EXPECT_EQ("signPIN", gui.requests().at(0).word);
//
// The stand-in answers a request it has no answer for with "0" and exit code 0, and one that
// is not valid Base64 with "8" and exit code 8 (as the manager does).
class GuiStandIn {
public:
    // What the stand-in does for one request: waits, writes `output` exactly as given, then
    // crashes, hangs or exits with `exitCode`.
    struct Answer {
        std::string output = "0\r\n";
        int exitCode = 0;
        std::chrono::milliseconds delay{0};
        std::string waitFor{}; // answers only once this file exists
        bool hang = false;   // stays until killed, after writing
        bool crash = false;  // aborts (SIGABRT) after writing
        bool flood = false;  // writes `output` again and again until killed
        // After writing, a child of the dialog keeps its standard output open until this file
        // exists (a minute at most), as a browser the dialog opened would; the child's pid is
        // written to this path + ".pid" before the dialog goes on.
        std::string lingerUntil{};

        // Each line followed by CR LF.
        static Answer lines(std::initializer_list<std::string> lines);
        static Answer lines(const std::vector<std::string>& lines);
        // The result code alone ("<code>\r\n").
        static Answer code(int code);
        // Bytes written as they are (bare LF, garbage, nothing).
        static Answer raw(std::string bytes);
    };

    // One request as it arrived. `parameters` are decoded, except those of "atualizacao",
    // whose flag travels raw.
    struct Request {
        int pid = 0;
        bool viaStdin = false;
        bool valid = true; // false: the argument was not Base64, or the argument list was wrong
        std::string line;  // the decoded request line
        std::string word;
        std::vector<std::string> parameters;
    };

    // A fresh folder under the test's TMPDIR, or the given folder (for example a test
    // installation, so that the real lookup finds the stand-in).
    explicit GuiStandIn(const std::string& folder = std::string());
    ~GuiStandIn();
    GuiStandIn(const GuiStandIn&) = delete;
    GuiStandIn& operator=(const GuiStandIn&) = delete;

    const std::string& dir() const { return dir_; }
    // The path the manager is started by: dir() + "/keydesk".
    std::string program() const { return dir_ + "/keydesk"; }
    // The renewal's own program beside it: dir() + "/portalrenew".
    std::string renewalProgram() const { return dir_ + "/portalrenew"; }

    // Every request of that word; the n-th (1-based) request of that word; any request without
    // an answer of its own.
    void answer(const std::string& word, const Answer& answer);
    void answer(const std::string& word, int nth, const Answer& answer);
    void answerAny(const Answer& answer);

    // The requests that arrived, in order.
    std::vector<Request> requests() const;
    // Waits until at least `count` requests have arrived (for detached starts and dialogs that
    // are still open); throws std::runtime_error after the limit, by default the run's own.
    std::vector<Request> waitForRequests(std::size_t count, std::chrono::milliseconds limit = timeLeft()) const;

    // Makes the installation key's "Home" name this folder.
    void registerAsInstallation() const;

    // Credential lines as the manager writes them.
    static std::string pinLine(const std::string& pin);
    static std::string otpLine(const std::string& otp);
    static std::string tokenLine(const std::string& token, const std::string& uuid);
    static std::string pscLine(const std::string& pin, const std::string& otp);

    // The stand-in program.
    static std::string binary();

private:
    std::string dir_;
    bool ownsDir_ = false;
};

} // namespace Qor::Test
