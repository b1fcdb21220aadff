#pragma once

// Headless Firefox ESR for tests: its processes, profiles and a TLS server on loopback that
// asks for a client certificate. Offline, bounded in time, every process ended by its own id.

#include <Poco/Process.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace Qor::Test {

// A process of the test's own, started with arguments (never through a shell), its output in a
// file, ended by its own process id when the test is done with it or its time is up.
class Processo {
public:
    Processo(const std::string& programa, const std::vector<std::string>& argumentos, const std::string& saida);
    ~Processo();

    int pid() const;
    // Waits for the exit up to the limit; the exit code, or -1 when the time ran out.
    int espera(std::chrono::milliseconds limite);
    // Asks the process to end (SIGTERM, as a session's end would) and waits for it up to the
    // limit; the exit code, 256 + the signal that ended it, or -1 when the time ran out.
    int termina(std::chrono::milliseconds limite);
    void encerra();
    // Whether the process has ended, reaped here: one that ended unreaped still "runs" for
    // kill(pid, 0).
    bool terminou();

private:
    static constexpr int kVivo = -1000;
    std::unique_ptr<Poco::ProcessHandle> handle_;
    int codigo_ = kVivo;
};

// Waits until the text read holds a match of the pattern; the match (its first group when it
// has one), or "" after the limit.
std::string esperaNoTexto(const std::function<std::string()>& leitura, const std::regex& padrao,
                          std::chrono::milliseconds limite);
// The same, for a file's text.
std::string esperaNoArquivo(const std::string& arquivo, const std::regex& padrao, std::chrono::milliseconds limite);

// Waits until the file exists and holds something; false when the process that was to write it
// ended first, when `desiste` says it never will, or after the limit.
bool esperaArquivo(const std::string& arquivo, Processo& escritor, std::chrono::milliseconds limite,
                   const std::function<bool()>& desiste);

// Neither the profile nor the user's crash-report folder holds a report.
bool semRelatorioDeQueda(const std::string& perfil);

// What keyhub logged inside the process so far.
std::string logDoProcesso(int pid);

// The server side of the browser tests, in a folder of its own: a CA of its own and a server
// certificate for 127.0.0.1 made with openssl, and the CAs the server accepts client
// certificates from.
class ServidorTls {
public:
    ServidorTls(const std::string& pasta, const std::string& casDosClientes);

    const std::string& pasta() const { return pasta_; }
    // An openssl server on 127.0.0.1 requiring a client certificate of those CAs, speaking the
    // given protocol version ("-tls1_2"), answering with its status page; its port is set, 0
    // when it did not start.
    std::unique_ptr<Processo> inicia(const std::string& versao, int& porta, const std::string& log) const;

    // A quiet, offline profile made in the folder: client certificates chosen automatically,
    // the server's CA trusted, the PKCS#11 module loaded; extra lines go into its user.js.
    std::string perfil(const std::string& nome, const std::string& modulo, const std::string& preferencias = "") const;

private:
    std::string pasta_;
};

// Firefox ESR, apart from any other instance, on the profile with the arguments: headless, or
// with its window on the test display.
std::unique_ptr<Processo> firefox(const std::string& perfil, const std::vector<std::string>& argumentos,
                                  const std::string& log, bool comJanela = false);

} // namespace Qor::Test
