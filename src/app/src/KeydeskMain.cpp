#include <Qor/KMS/App/KeydeskMain.h>

#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/InstallConfig.h>
#include <Qor/KMS/MigracaoPreV410.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/Portal/OAuthAutenticacao.h>
#include <Qor/Boundary.h>
#include <Qor/Exception.h>

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace Qor::KMS::App {

namespace {

constexpr int kSaidaEntradaFaltando = 64;
constexpr int kSaidaFalha = 70;
// A portal access token given on the command line is taken as fresh for this long.
constexpr int kValidadeTokenDado = 60;

// "/name" or "/name=value" (a leading "-" or "--" is read the same way).
std::map<std::string, std::string> leOpcoes(int argc, char** argv)
{
    std::map<std::string, std::string> opcoes;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::size_t inicio = a.find_first_not_of("/-");
        if (inicio == std::string::npos || inicio == 0)
            continue;
        a = a.substr(inicio);
        const std::size_t igual = a.find('=');
        opcoes[a.substr(0, igual)] = igual == std::string::npos ? std::string() : a.substr(igual + 1);
    }
    return opcoes;
}

std::string valor(const std::map<std::string, std::string>& opcoes, const std::string& nome,
                  const std::string& variavel)
{
    auto it = opcoes.find(nome);
    if (it != opcoes.end() && !it->second.empty())
        return it->second;
    return Poco::Environment::get(variavel, "");
}

} // namespace

int keydeskMain(int argc, char** argv)
{
    const auto opcoes = leOpcoes(argc, argv);
    const bool silencio = opcoes.count("silence") > 0;
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::App::keydeskMain");
    std::function<void()> modo;
    // A dialog child answers a host application's request: the interactive half of the
    // migration (removals, elevation) waits for the manager's own start.
    if (opcoes.count("gui"))
        MigracaoPreV410::defineProcessoGerenciador(false);

    if (opcoes.count("addUser")) {
        // The password and token come from the environment too, so they need not show in the
        // process list.
        const std::string usuario = valor(opcoes, "user", "KEYDESK_USER");
        const std::string senha = valor(opcoes, "password", "KEYDESK_PASSWORD");
        const std::string token = valor(opcoes, "token", "KEYDESK_TOKEN");
        if (usuario.empty() || (senha.empty() && token.empty())) {
            std::cerr << "addUser: informe /user e /password (ou /token)" << std::endl;
            return kSaidaEntradaFaltando;
        }
        modo = [=] {
            Conf::VudIvaConf::getInstance(false);
            if (!senha.empty())
                OperacoesWebServiceApp::loginKMS(usuario, senha, nullptr);
            else
                OperacoesWebServiceApp::loginKMS(
                    usuario, OperacoesWebService::convertAuthQOrCloud({token, std::string(), kValidadeTokenDado}), nullptr);
        };
    }
    // The first installation mode given, in this order.
    const std::pair<const char*, std::function<void()>> instalacao[] = {
        {"installExtension", [&] { InstallConfig::installExtension(opcoes.count("showConfirmation") > 0); }},
        {"uninstallExtension", [] { InstallConfig::uninstallExtension(); }},
        {"registerKSP", [] { InstallConfig::registerKSP(); }},
        {"unregisterKSP", [] { InstallConfig::unregisterKSP(InstallConfig::NOME_PROVIDER_KSP); }},
        {"registerCSP", [] { InstallConfig::registerCSP(); }},
        {"unregisterCSP", [] { InstallConfig::unregisterCSP(); }},
        {"removeKms", [] { InstallConfig::removeKms(); }},
        {"kspRemoveAllCerts", [] { InstallConfig::kspRemoveAllCerts(); }},
    };
    for (const auto& [nome, acao] : instalacao) {
        if (!modo && opcoes.count(nome))
            modo = acao;
    }
    if (!modo)
        return 0;
    // What leaves a mode is logged and, unless told to keep quiet, shown; the process then
    // ends with the failure code.
    const auto falha = [&](const std::string& prefixo, const std::string& texto) {
        log.error(prefixo + texto);
        if (!silencio)
            exibeAlerta(texto, "Atenção!");
        return kSaidaFalha;
    };
    const Qor::Boundary<int> saidas{
        Qor::Boundary<int>::on<Qor::Exception>([&](const Qor::Exception& e) { return falha("Erro: ", e.fullText()); }),
        Qor::Boundary<int>::on<Poco::Exception>([&](const Poco::Exception& e) { return falha("Erro: ", e.displayText()); }),
        Qor::Boundary<int>::on<std::exception>([&](const std::exception& e) { return falha("Erro inesperado: ", e.what()); }),
    };
    return saidas.call("keydeskMain", [&] {
        modo();
        return 0;
    });
}

} // namespace Qor::KMS::App
