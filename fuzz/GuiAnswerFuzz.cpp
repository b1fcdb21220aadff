// The manager's answers to "/gui" requests: the first byte picks the request, the rest is what
// the dialog process wrote. The process is a stand-in that has already ended with exit code 0.
#include "FuzzInput.h"

#include <Qor/ByteArray.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/Platform/ProcessRunner.h>

#include <list>
#include <stdexcept>

namespace {

using Qor::KMS::Plugin::Gui;

// Set from the input before each request. The process objects hand out a reference to it, not a
// copy, so it has to outlive them and stay unchanged while a request runs.
std::string g_resposta;

// Waiting returns at once whatever the time limit, so a request goes straight on to reading the
// output and no run can block.
class Encerrado : public Qor::Platform::RunningProcess {
public:
    int pid() const override { return 4242; }
    bool wait(std::optional<std::chrono::milliseconds>) override { return true; }
    void terminate() override {}
    bool finished() const override { return true; }
    int exitCode() const override { return 0; }
    const std::string& output() const override { return g_resposta; }
};

// The program name and arguments are ignored and nothing is launched. Each start gives a fresh
// finished process, and all of them answer with the same text.
class Respondedor : public Qor::Platform::ProcessRunner {
public:
    std::unique_ptr<Qor::Platform::RunningProcess> start(const std::string&, const std::vector<std::string>&) override
    {
        return std::make_unique<Encerrado>();
    }
    int startDetached(const std::string&, const std::vector<std::string>&) override { return 4242; }
};

// The low three bits choose the request, so every byte value is valid. Results are dropped: only
// the reading of the answer is under test.
void pede(std::uint8_t qual)
{
    using Qor::KMS::API::Credenciais::Credencial;
    Qor::KMS::API::TermoDeAutorizacao termo("app", "descrição");
    unsigned int tempo = 0;
    switch (qual % 8) {
    case 0:
        Gui::escolha("m", "a", "b", "c", "t");
        break;
    case 1:
        Gui::perguntaSimOuNao("m", "t");
        break;
    case 2:
        Gui::exibeRecuperaUsuario("alice");
        break;
    case 3:
        Gui::solicitaCredencial(Credencial::PIN, "t", "m", false);
        break;
    case 4:
        Gui::solicitaCredencialPinAssinatura("k-1", termo, tempo, Qor::KMS::Plugin::DLG_ASSINATURA);
        break;
    case 5:
        // Bit 3 sets the first flag: byte 5 passes false and byte 13, also request 5 as 13 % 8 is
        // 5, passes true.
        Gui::solicitaCredencialAssinaturaQrCode(Qor::ByteArray(std::string("\x89PNG", 4)), (qual & 8) != 0, false);
        break;
    case 6: {
        Qor::KMS::API::Compartimento compartimento;
        Qor::KMS::API::ContextoDeAssinatura contexto("id", "k-1", false);
        std::list<std::vector<unsigned char>> assinaturas;
        std::shared_ptr<Qor::KMS::API::Credenciais::TokenAssinatura> token;
        std::shared_ptr<Qor::ByteArray> qrCode;
        Gui::solicitaAssinaturaOnline(compartimento, contexto, termo, tempo, assinaturas, token, qrCode,
                                      Qor::KMS::Plugin::DLG_ASSINATURA);
        break;
    }
    default:
        Gui::alertar("m", "t");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Qor::Fuzz::quietLogs();
    // Runs once per process and has to come before the first request, which would otherwise go to
    // the real process runner.
    static const bool preparado = [] {
        Qor::Platform::ProcessRunner::replace(std::make_shared<Respondedor>());
        Qor::KMS::Plugin::setGuiAppPath("/nonexistent/keydesk");
        return true;
    }();
    (void)preparado;
    // Without a request byte, data[0] would be read past the end and size - 1 would wrap round.
    if (size == 0)
        return 0;
    g_resposta = Qor::Fuzz::text(data + 1, size - 1);
    // What a damaged answer may bring besides the system's errors: the result line that is not
    // a number and the value line without CR LF.
    Qor::Fuzz::expectedFailuresOnly([&] {
        // These standard exceptions are not in the list of expectedFailuresOnly, so they are
        // caught here. The first two derive from std::logic_error, which the std::runtime_error
        // handler does not cover.
        try {
            pede(data[0]);
        } catch (const std::invalid_argument&) {
        } catch (const std::out_of_range&) {
        } catch (const std::runtime_error&) {
        }
    });
    return 0;
}
