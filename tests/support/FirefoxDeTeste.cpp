/*
 * Starts programs through a shell, waits for what they write, and on that sets up TLS tests with
 * Firefox. ServidorTls makes an authority and a server certificate in its folder, inicia runs
 * openssl's server with them, perfil makes a browser profile that trusts that authority and loads
 * a PKCS#11 module, and firefox starts the browser on such a profile. The server and the profiles
 * both use files that the ServidorTls constructor leaves in the folder.
 */
#include "FirefoxDeTeste.h"

#include "Poll.h"
#include "TestEnvironment.h"
#include "TestStore.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace Qor::Test {

// The shell replaces itself with the program through exec, so pid() is the program's own id and
// signals reach it directly. The program and its arguments travel as $0 and $@, which the shell
// does not parse again; only saida is part of the command text.
Processo::Processo(const std::string& programa, const std::vector<std::string>& argumentos, const std::string& saida)
{
    // A crash still leaves its minidump, without the reporter's window.
    std::vector<std::string> comando{
        "-c", "MOZ_CRASHREPORTER_NO_REPORT=1 exec \"$0\" \"$@\" > '" + saida + "' 2>&1 < /dev/null", programa};
    comando.insert(comando.end(), argumentos.begin(), argumentos.end());
    handle_ = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch("/bin/sh", comando));
}

Processo::~Processo() { encerra(); }

int Processo::pid() const { return handle_->id(); }

// Gives the exit code, or -1 when the process still runs at the limit.
int Processo::espera(std::chrono::milliseconds limite)
{
    return pollUntil([this] { return terminou(); }, limite) ? codigo_ : -1;
}

int Processo::termina(std::chrono::milliseconds limite)
{
    // Signalled only while not yet reaped: after that the system may give the number to another
    // process.
    if (!terminou())
        ::kill(handle_->id(), SIGTERM);
    return espera(limite);
}

void Processo::encerra()
{
    if (!terminou()) {
        Poco::Process::kill(*handle_);
        // Waiting reaps the killed child, and the stored code makes later calls, the destructor's
        // too, do nothing.
        codigo_ = handle_->wait();
    }
}

bool Processo::terminou()
{
    // An exit status can be collected only once, so it is kept and tryWait is not called again.
    // Its -1 means still running and leaves kVivo in place.
    if (codigo_ == kVivo) {
        const int codigo = handle_->tryWait();
        if (codigo != -1)
            codigo_ = codigo;
    }
    return codigo_ != kVivo;
}

std::string esperaNoTexto(const std::function<std::string()>& leitura, const std::regex& padrao,
                          std::chrono::milliseconds limite)
{
    std::string achado;
    pollUntil(
        [&] {
            const std::string texto = leitura();
            std::smatch m;
            if (!std::regex_search(texto, m, padrao))
                return false;
            achado = m.size() > 1 ? m[1].str() : m[0].str();
            return true;
        },
        limite);
    return achado;
}

std::string esperaNoArquivo(const std::string& arquivo, const std::regex& padrao, std::chrono::milliseconds limite)
{
    return esperaNoTexto(
        [&] {
            // A file that does not exist yet reads as empty text, so the wait may begin before the
            // writer creates it.
            std::ifstream in(arquivo);
            return std::string((std::istreambuf_iterator<char>(in)), {});
        },
        padrao, limite);
}

bool esperaArquivo(const std::string& arquivo, Processo& escritor, std::chrono::milliseconds limite,
                   const std::function<bool()>& desiste)
{
    bool pronto = false;
    pollUntil(
        [&] {
            std::error_code erro;
            pronto = std::filesystem::exists(arquivo, erro) && std::filesystem::file_size(arquivo, erro) > 0;
            // An ended writer or a caller that gives up stops the wait early, but a file found in
            // the same look still counts.
            return pronto || escritor.terminou() || desiste();
        },
        limite);
    return pronto;
}

bool semRelatorioDeQueda(const std::string& perfil)
{
    const char* home = std::getenv("HOME");
    // A missing or empty folder means no report; any entry in it, even a subfolder, makes the
    // answer false.
    for (const std::string& pasta :
         {perfil + "/minidumps", std::string(home != nullptr ? home : "") + "/.mozilla/firefox/Crash Reports"})
        if (std::filesystem::exists(pasta) &&
            std::filesystem::recursive_directory_iterator(pasta) != std::filesystem::recursive_directory_iterator())
            return false;
    return true;
}

std::string logDoProcesso(int pid)
{
    std::string texto;
    const std::string pasta = TestStore::userFolder() + "log";
    std::error_code erro;
    // The underscore after the number keeps process 12 from matching the logs of process 123. A
    // folder that cannot be opened yields no entries, and so an empty text.
    for (const auto& arquivo : std::filesystem::directory_iterator(pasta, erro))
        if (arquivo.path().filename().string().rfind("vudiva_" + std::to_string(pid) + "_", 0) == 0)
            texto += readFile(arquivo.path().string());
    return texto;
}

ServidorTls::ServidorTls(const std::string& pasta, const std::string& casDosClientes) : pasta_(pasta)
{
    std::filesystem::create_directories(pasta_);
    const std::string d = "'" + pasta_ + "'";
    // The authority signs itself and then signs the server's request. The address goes into
    // subjectAltName because Firefox checks it there and not in the common name. The steps are
    // joined by &&, so the first that fails ends in the exception.
    if (run("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=CA do Servidor de Teste'"
                        " -keyout ca-servidor-chave.pem -out ca-servidor.pem 2>/dev/null"
                        " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout servidor-chave.pem"
                        " -out servidor.csr 2>/dev/null"
                        " && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > servidor.ext"
                        " && openssl x509 -req -in servidor.csr -CA ca-servidor.pem -CAkey ca-servidor-chave.pem"
                        " -set_serial 2 -days 2 -extfile servidor.ext -out servidor.pem 2>/dev/null")
        != 0)
        throw std::runtime_error("openssl could not make the server's certificates in " + pasta_);
    writeFile(pasta_ + "/ca-clientes.pem", casDosClientes);
}

// Port 0 lets the system pick a free port, which is then read from the server's ACCEPT line. porta
// is 0 when that line does not come within 20 seconds, and the process is returned all the same.
// -Verify makes a client certificate mandatory, where -verify would only ask for one.
std::unique_ptr<Processo> ServidorTls::inicia(const std::string& versao, int& porta, const std::string& log) const
{
    auto p = std::make_unique<Processo>(
        "openssl",
        std::vector<std::string>{"s_server", "-accept", "127.0.0.1:0", "-cert", pasta_ + "/servidor.pem", "-key",
                                 pasta_ + "/servidor-chave.pem", "-CAfile", pasta_ + "/ca-clientes.pem", "-Verify",
                                 "1", versao, "-www"},
        log);
    const std::string texto =
        esperaNoArquivo(log, std::regex("ACCEPT 127\\.0\\.0\\.1:([0-9]+)"), std::chrono::seconds(20));
    porta = texto.empty() ? 0 : std::stoi(texto);
    return p;
}

std::string ServidorTls::perfil(const std::string& nome, const std::string& modulo,
                                const std::string& preferencias) const
{
    const std::string p = pasta_ + "/" + nome;
    // An earlier profile of the same name is discarded, with its databases.
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    // The caller's preferences come last, so they win over the same names set above.
    writeFile(p + "/user.js",
              "user_pref(\"security.default_personal_cert\", \"Select Automatically\");\n"
              "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
              "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
              "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
              "user_pref(\"app.update.enabled\", false);\n"
              "user_pref(\"app.update.auto\", false);\n"
              "user_pref(\"app.normandy.enabled\", false);\n"
              "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
              "user_pref(\"datareporting.healthreport.uploadEnabled\", false);\n"
              "user_pref(\"toolkit.telemetry.enabled\", false);\n"
              "user_pref(\"network.captive-portal-service.enabled\", false);\n"
              "user_pref(\"network.connectivity-service.enabled\", false);\n"
              "user_pref(\"browser.safebrowsing.malware.enabled\", false);\n"
              "user_pref(\"browser.safebrowsing.phishing.enabled\", false);\n"
              "user_pref(\"extensions.update.enabled\", false);\n"
              "user_pref(\"services.settings.server\", \"http://127.0.0.1:1/\");\n"
              "user_pref(\"security.OCSP.enabled\", 0);\n"
              "user_pref(\"network.proxy.type\", 0);\n"
                  + preferencias);
    // The database must exist before the certificate and the module can be added to it. The C in
    // the trust flags accepts the authority as an issuer of server certificates. Input from
    // /dev/null keeps a prompt from waiting for an answer.
    const bool pronto = run("certutil -N -d sql:" + p + " --empty-password < /dev/null") == 0
                        && run("certutil -A -d sql:" + p + " -n 'CA do Servidor' -t 'CT,,' -i " + pasta_
                               + "/ca-servidor.pem < /dev/null")
                               == 0
                        && run("modutil -force -dbdir sql:" + p + " -add tokenmod -libfile '" + modulo + "' < /dev/null")
                               == 0;
    if (!pronto)
        throw std::runtime_error("certutil/modutil could not make the profile " + p);
    return p;
}

std::unique_ptr<Processo> firefox(const std::string& perfil, const std::vector<std::string>& argumentos,
                                  const std::string& log, bool comJanela)
{
    std::vector<std::string> comando{"--no-remote", "--profile", perfil};
    if (!comJanela)
        comando.insert(comando.begin(), "--headless");
    comando.insert(comando.end(), argumentos.begin(), argumentos.end());
    return std::make_unique<Processo>("firefox-esr", comando, log);
}

} // namespace Qor::Test
