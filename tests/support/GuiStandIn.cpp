#include "GuiStandIn.h"

#include "TestEnvironment.h"

#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/Registry.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <thread>

namespace Qor::Test {

namespace {

// Builds the settings that precede an answer's output, one per line and only those that are set,
// closed by a "--" line. Exit code 3 with a delay of 200 ms gives "exit 3", "delay_ms 200", "--";
// a plain answer gives just "--".
std::string header(const GuiStandIn::Answer& a)
{
    std::string h;
    if (a.exitCode != 0)
        h += "exit " + std::to_string(a.exitCode) + "\n";
    if (a.delay.count() > 0)
        h += "delay_ms " + std::to_string(a.delay.count()) + "\n";
    if (!a.waitFor.empty())
        h += "wait_for " + a.waitFor + "\n";
    if (a.hang)
        h += "hang\n";
    if (a.crash)
        h += "crash\n";
    if (a.flood)
        h += "flood\n";
    if (!a.lingerUntil.empty())
        h += "linger " + a.lingerUntil + "\n";
    return h + "--\n";
}

// Keeps empty pieces: "a b " gives "a", "b" and "". Even an empty line gives one piece, which is
// why parse can take the front without a check.
std::vector<std::string> splitAtBlanks(const std::string& line)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = line.find(' ', start);
        pieces.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return pieces;
        start = end + 1;
    }
}

// Reads a record of the form "123 stdin word QQ== ": the process id, how the request came, then
// the request line itself.
GuiStandIn::Request parse(const std::string& record)
{
    GuiStandIn::Request r;
    std::istringstream in(record);
    std::string via;
    in >> r.pid >> via;
    r.viaStdin = via == "stdin";
    // Drops the one blank after the second field, so that the rest is the line exactly as it was
    // recorded.
    in.get();
    std::getline(in, r.line);
    // A line marked with "!" is kept for the test to see but not split, so its word and parameters
    // stay empty.
    if (!r.line.empty() && r.line[0] == '!') {
        r.valid = false;
        return r;
    }
    std::vector<std::string> pieces = splitAtBlanks(r.line);
    r.word = pieces.front();
    // A request line ends with a blank, so its last piece is empty.
    if (pieces.size() > 1 && pieces.back().empty())
        pieces.pop_back();
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        std::string bytes = pieces[i];
        // Parameters are base64 except those of this one word, which are kept as they came. One
        // that does not decode marks the request invalid but still takes its place, so later
        // parameters keep their positions.
        if (r.word != "atualizacao" && !Qor::KMS::Util::base64DecoderChecked(pieces[i], bytes))
            r.valid = false;
        r.parameters.push_back(bytes);
    }
    return r;
}

} // namespace

GuiStandIn::Answer GuiStandIn::Answer::lines(std::initializer_list<std::string> lines)
{
    return Answer::lines(std::vector<std::string>(lines));
}

GuiStandIn::Answer GuiStandIn::Answer::lines(const std::vector<std::string>& lines)
{
    Answer a;
    // Output starts empty here, so that only the given lines are sent, each ended by CR LF.
    a.output.clear();
    for (const std::string& l : lines)
        a.output += l + "\r\n";
    return a;
}

GuiStandIn::Answer GuiStandIn::Answer::code(int code)
{
    return lines({std::to_string(code)});
}

GuiStandIn::Answer GuiStandIn::Answer::raw(std::string bytes)
{
    Answer a;
    a.output = std::move(bytes);
    return a;
}

GuiStandIn::GuiStandIn(const std::string& folder)
{
    if (folder.empty()) {
        // mkdtemp writes the unique name over the X's in this same string, which then holds the
        // real path.
        std::string templ = TestEnvironment::current().tmp() + "/gui-stand-in-XXXXXX";
        if (!mkdtemp(templ.data()))
            throw std::runtime_error("cannot create the stand-in's folder");
        dir_ = templ;
        ownsDir_ = true;
    } else {
        dir_ = folder;
        std::filesystem::create_directories(dir_);
    }
    // A link left in a reused folder has to go first, as create_symlink fails on an existing name.
    std::filesystem::remove(program());
    std::filesystem::create_symlink(binary(), program());
    // A renewal's own process asks nobody: the real program runs it, from beside the manager.
    std::filesystem::remove(renewalProgram());
    std::filesystem::create_symlink(KEYHUB_RENEWAL_PROGRAM, renewalProgram());
    Qor::KMS::Plugin::setGuiAppPath(program());
}

GuiStandIn::~GuiStandIn()
{
    Qor::KMS::Plugin::setGuiAppPath(std::string());
    // Errors are dropped, since a destructor must not throw. In a folder the caller gave, only the
    // two links are removed; answers and recorded requests stay.
    std::error_code ignored;
    if (ownsDir_)
        std::filesystem::remove_all(dir_, ignored);
    else {
        std::filesystem::remove(program(), ignored);
        std::filesystem::remove(renewalProgram(), ignored);
    }
}

void GuiStandIn::answer(const std::string& word, const Answer& a)
{
    writeFile(dir_ + "/answer." + word, header(a) + a.output);
}

// The number becomes part of the file name, as in "answer.word.2", so it sits beside the word's
// general answer without replacing it.
void GuiStandIn::answer(const std::string& word, int nth, const Answer& a)
{
    writeFile(dir_ + "/answer." + word + "." + std::to_string(nth), header(a) + a.output);
}

void GuiStandIn::answerAny(const Answer& a)
{
    writeFile(dir_ + "/answer.any", header(a) + a.output);
}

std::vector<GuiStandIn::Request> GuiStandIn::requests() const
{
    // No file yet means no request yet. Each call reads from the beginning and returns all the
    // records, not just new ones.
    std::vector<Request> result;
    if (!std::filesystem::exists(dir_ + "/requests"))
        return result;
    std::istringstream in(readFile(dir_ + "/requests"));
    std::string record;
    while (std::getline(in, record))
        result.push_back(parse(record));
    return result;
}

std::vector<GuiStandIn::Request> GuiStandIn::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Looks before checking the time, so even a zero limit gets one try. The result may hold more
    // than count requests; too few by the deadline throws, never a short list.
    while (true) {
        std::vector<Request> r = requests();
        if (r.size() >= count)
            return r;
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("the stand-in got " + std::to_string(r.size()) + " requests, not " +
                                     std::to_string(count));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void GuiStandIn::registerAsInstallation() const
{
    Qor::Platform::Registry::system()->setValue(Qor::Platform::RegistryHive::LocalMachine,
                                                "SOFTWARE\\\\Velmora\\\\Velmora PSC", "Home",
                                                Qor::Platform::RegistryValue::string(dir_));
}

std::string GuiStandIn::pinLine(const std::string& pin)
{
    // Encoded so that an "@" in the PIN cannot be taken for a separator: "1234" becomes
    // "PIN@MTIzNA==".
    return "PIN@" + Qor::KMS::Util::base64Encoder(pin);
}

std::string GuiStandIn::otpLine(const std::string& otp)
{
    return "OTP@" + otp;
}

std::string GuiStandIn::tokenLine(const std::string& token, const std::string& uuid)
{
    return "TOKEN@" + token + "@" + uuid;
}

std::string GuiStandIn::pscLine(const std::string& pin, const std::string& otp)
{
    // Only the PIN is encoded; the second value follows as plain text, as in
    // "PSC@MTIzNA==@567890".
    return "PSC@" + Qor::KMS::Util::base64Encoder(pin) + "@" + otp;
}

std::string GuiStandIn::binary()
{
    return KEYHUB_GUI_STAND_IN;
}

} // namespace Qor::Test
