// portalrenew <account>: a renewal's own process (OperacoesWebService::renovaNoProcessoProprio),
// started detached by the process whose call needs the account's portal token renewed, and
// answering that process alone, on the channel it made. It draws nothing and links keyhub alone,
// so that a host's first signature does not pay for starting the manager's window toolkit.
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/MigracaoPreV410.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/Platform/AnswerPipe.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/SystemInfo.h>

#include <exception>
#include <iostream>
#include <memory>
#include <thread>

namespace {

// What the manager's command line answers for a start that failed before any work.
constexpr int kSaidaUso = 64;
constexpr int kSaidaConfiguracao = 78;
// Started other than by its starter: not allowed to answer there.
constexpr int kSaidaSemCanal = 77;

} // namespace

int main(int argc, char** argv)
{
    using namespace Qor;
    if (argc != 2) {
        std::cerr << "uso: portalrenew <conta>" << std::endl;
        return kSaidaUso;
    }
    // Its word carries the account's tokens: it goes only to the process that started this one,
    // on the channel that process made. Run any other way (from a shell, into a file) it sends
    // nothing to the portal and writes nothing.
    std::unique_ptr<Platform::AnswerPipe> resposta;
    try {
        resposta = Platform::AnswerPipe::takeStartersChannel();
    } catch (const Platform::PlatformError& e) {
        std::cerr << "portalrenew: só responde ao processo que o inicia (" << e.what() << ")" << std::endl;
        return kSaidaSemCanal;
    }
    // The account's tokens pass through this process.
    if (const int erro = Platform::SystemInfo::keepMemoryPrivate())
        std::cerr << "portalrenew: memória do processo não protegida: " << Platform::SystemInfo::errorText(erro)
                  << std::endl;
    // Never the manager: the old installation's removal waits for the manager's own start.
    KMS::MigracaoPreV410::defineProcessoGerenciador(false);
    // The grant's connection needs the web library and the CA bundle: they are made ready
    // beside the store's start and the account's turn.
    std::thread transporte(KMS::Conf::VudIvaConf::preparaTransporte);
    int saida = kSaidaConfiguracao;
    try {
        KMS::Conf::VudIvaConf::getInstance(false);
        saida = KMS::OperacoesWebService::renovaNoProcessoProprio(argv[1], *resposta);
    } catch (const std::exception& e) {
        std::cerr << "portalrenew: " << e.what() << std::endl;
    }
    transporte.join();
    try {
        KMS::Conf::VudIvaConf::getInstance(false).resetSessionPool();
    } catch (const std::exception&) {
    }
    return saida;
}
