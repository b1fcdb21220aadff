#pragma once

#include <Poco/Util/Application.h>

#include <chrono>
#include <string>
#include <vector>

namespace Qor::KMS {

// The desktop manager's process: the windowed manager (no mode option), the dialog process
// behind "/gui", or one command-line mode for installers and provisioning scripts. Options
// follow the Windows convention: "/" and a full name or a leading part of one that fits a
// single option, in any letter case; an argument after ":" or "=", or as the next word. Any
// other word is an option error.
class KeydeskApp : public Poco::Util::Application {
public:
    // Exit codes, decided in main() and iniciaAplicacao() only.
    enum Saida {
        SAIDA_OK = 0,
        SAIDA_FALHA_GUI = 8,      // a "/gui" request failed
        SAIDA_ENTRADA_FALTANDO = 64,
        SAIDA_FALHA = 70,         // a mode failed or refused
        SAIDA_CONFIGURACAO = 78,  // start-up or the options failed before any mode
    };

    // The option values: ten texts and fifteen flags, plus the compartment pre-authorisation
    // flag that no option sets.
    struct Opcoes {
        std::string gui, userLogin, password, token, uuidCertificate, uuidCompartimento, aplication,
            signAuthToken, signAuthTokenUuid, signAuthTokenValidity;
        bool login = false, silence = false, addUser = false, removeUser = false, addAuthCert = false,
             removeAuthToken = false, installExtension = false, showConfirmation = false,
             uninstallExtension = false, registerKSP = false, unregisterKSP = false, registerCSP = false,
             unregisterCSP = false, removeKms = false, kspRemoveAllCerts = false;
        bool addCompartimentoAuth = false;
    };

    KeydeskApp();
    ~KeydeskApp() override;

    const Opcoes& opcoes() const { return opcoes_; }

    // Takes the secret environment fallbacks out of the process environment, before anything
    // can start a program that would inherit them. Called once, first thing.
    static void guardaVariaveisAmbiente();
    // Fills the empty option texts from the variables kept by guardaVariaveisAmbiente.
    void aplicaVariaveisAmbiente();
    // After init: overwrites every secret option value wherever the command line is kept (the
    // words given, which init read, and the framework's copies of them).
    void apagaSegredosDaLinhaDeComando(int argc, char** argv);
    // On a failed init: overwrites every word after the program's name, in the same places.
    void apagaLinhaDeComando(int argc, char** argv);

    // At the end of the process: cancels the shared tasks and waits for them, at most `limite`;
    // true when none is left.
    static bool encerraTarefas(std::chrono::milliseconds limite);

    // The "/gui" request server: reads the request, answers on the descriptor kept at start.
    int exibeGui();
    // The windowed manager.
    void configuradorGui();

protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    void reinitialize(Poco::Util::Application& self) override;
    void defineOptions(Poco::Util::OptionSet& options) override;
    int main(const std::vector<std::string>& args) override;

private:
    void trataOpcao(const std::string& nome, const std::string& valor);
    // The framework's configuration copy of the command line made equal to its list of words.
    void igualaConfiguracaoAosArgumentos();
    // The box of a command-line mode's outcome, unless "silence".
    void informa(const std::string& texto) const;

    int executaConfiguradorGui();
    int exibeLoginInicial();
    int adicionaUsuario();
    int removeUsuario();
    int adicionaCertificadoPreAutorizado();
    int removeCertificadoPreAutorizado();

    struct Modo;
    static const Modo kModos[];

    Opcoes opcoes_;
};

// The process frame: start-up, options, the mode, the end. Returns the exit code.
int iniciaAplicacao(int argc, char** argv);

} // namespace Qor::KMS
