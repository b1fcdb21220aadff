#pragma once

#include <Qor/Export.h>
#include <Qor/Platform/DesktopWindows.h>
#include <Qor/Platform/FileHolders.h>
#include <Qor/Platform/ProcessTable.h>

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

namespace Qor::KMS::API {
class Certificado;
}

namespace Qor::KMS {

// Text, Base64 and process-name helpers shared by the whole system, and the core's questions to
// the operating system: the requesting application, the browser process, file operations that
// deal with files in use, registry, folder and environment helpers. The "ANSI code page" of
// this system is UTF-8; wide texts hold one UTF-32 code point per wchar_t.
class KEYHUB_API Util {
public:
    // Narrow (ANSI code page) to wide, up to the first zero character. Invalid sequences
    // become U+FFFD.
    static std::wstring s2ws(const std::string& text);
    // Wide to narrow (ANSI code page), up to the first zero character. Code points that
    // cannot be written become "?".
    static std::string ws2s(const std::wstring& text);

    // Standard Base64, "=" padded, on one line.
    static std::string base64Encoder(const std::string& bytes);
    static std::string base64Encoder(const std::vector<unsigned char>& bytes);

    // Lenient Base64 decoding: blanks, tabs and line ends between characters are skipped, and
    // decoding stops silently at the first group that is cut short or holds a character
    // outside the alphabet, giving the bytes of the groups before it.
    static std::string base64Decoder(const std::string& text);

    // Strict Base64 decoding for callers that must not act on part of a value: false (and
    // bytes left empty) unless the whole text is well-formed Base64; blanks and line ends
    // between characters are still allowed.
    static bool base64DecoderChecked(const std::string& text, std::string& bytes);

    // File name, without folder, of the executable of the calling process (inside a PKCS#11
    // host application: the host's). Empty when the process is not in the process table;
    // throws Qor::ExcecaoSistema when the table cannot be read.
    static std::string getProcessName();

    // --- The requesting application and the suggested signing description ---

    // "Não informada.": the application of a request whose host could not be named.
    static constexpr const char* APLICACAO_NAO_INFORMADA = "Não informada.";

    // The display name of the host application ("Microsoft Word" for WINWORD.EXE, in any
    // letter case); a host the system does not know is named by its executable.
    static std::string aplicacaoSolicitante();
    // As aplicacaoSolicitante, or APLICACAO_NAO_INFORMADA (after a warning in the log) when the
    // name cannot be found. Never throws.
    static std::string aplicacaoSolicitanteOuPadrao();
    static std::string aplicacaoSolicitanteOuPadrao(const std::function<std::string()>& produtor);
    // The description a signature of this host is offered with: from the foreground window's
    // title where the host and the settings allow, else the host's default; never empty.
    static std::string termoDeAssinaturaSugerido();
    // The description the window titles give for the named process; empty when none does or
    // the automatic description is switched off.
    static std::string termoDeAssinaturaPersonalizado(const std::string& processo);
    // The foreground window's title (UTF-8) as the one entry of the list; empty when there is
    // no window.
    static std::list<std::string> getActiveWindowTitle();

    // --- The browser process behind a request and its window ---

    // The process table's entry of one process; throws std::runtime_error "process entry not
    // found" when it does not run, or with an empty text when the table cannot be read.
    static Platform::ProcessEntry getProcessEntry(unsigned int pid);
    // The browser (Chrome, or on Linux also Firefox ESR, Firefox or Chromium, by executable
    // name) among this process, its parent, grandparent and great-grandparent; throws
    // Qor::ExcecaoCliente when none of them is one, also when the chain ends before (the first
    // process, or an ancestor that has ended).
    static unsigned int getChromePID();
    // The handle of the first top-level window of the process as at least 8 upper-case
    // hexadecimal digits; "00000000" when it has none.
    static std::string getWindowId(unsigned int pid);
    // One step of the window walk of getWindowId: argument points to its search record; false
    // (stop) once the window of the wanted process is found.
    static bool enum_windows_callback(const Platform::TopLevelWindow& window, std::intptr_t argument);

    // --- Dates, certificates and other small helpers ---

    // The local date and time of an instant (seconds since 1970 UTC) in the user's time zone,
    // in a Poco date pattern such as "%d/%m/%Y - %H:%M".
    static std::string dataFormatada(long long segundos, const std::string& formato);
    // A summary of the certificate's subject, issuer and validity for the dialogs.
    static std::string infoCertificado(const API::Certificado& certificado);
    // Installs the handler that reports a crash signal before the process ends with it.
    static void registraSinais();
    // No call stack is recorded: always empty.
    static std::string printCallStack();
    // Reverses the bytes in place; a length below 2 changes nothing.
    static void reverseBytes(void* dados, int tamanho);

    // --- File operations on files that other programs may hold ---

    // Copies the source over the destination, retrying while the error rules say so. A file
    // in use: known programs that hold it are ended without asking, the user is asked about the
    // others. Another error gives up: with the dialog flag set after asking the user, otherwise
    // with a log line. Throws Qor::KMS::Plugin::ExcecaoOperacaoCancelada when the user cancels,
    // ExcecaoSO when the holders of the file cannot be found, and what the dialogs throw.
    static void copiaArquivo(const std::string& origem, const std::string& destino, bool dialogo);
    // Deletes one file under the rules of copiaArquivo.
    static void deletaArquivo(const std::string& arquivo, bool dialogo);
    // copiaArquivo, then deletaArquivo of the source, only when the destination then holds
    // the copy: a copy that gave up leaves the source in place.
    static void moveArquivo(const std::string& origem, const std::string& destino, bool dialogo);
    // Ends the known programs that hold the file and asks the user about the others; returns
    // when the operation may be tried again. Throws as copiaArquivo.
    static void finalizarProcessos(const std::string& arquivo, const std::string& introducao);
    // Returns when the user is an administrator; otherwise shows why and throws
    // Qor::ExcecaoSistema with that text.
    static void verificaUsuarioAdmin();

    // --- Registry, folder and environment helpers ---

    // Writes a string value below the machine hive (the 32-bit view with the flag); an empty
    // value name is the key's default value. Throws winreg::RegException.
    static void setWindowsRegistry(const std::string& chave, const std::string& nome,
                                   std::string valor, bool visao32);
    // Deletes a value below the machine hive; the key is created when missing. Throws
    // winreg::RegException, also for a value that does not exist (code 2).
    static void removeWindowsRegistry(const std::string& chave, const std::string& nome, bool visao32);
    // Whether a file or a folder exists at the path.
    static bool existeArquivo(const std::string& caminho);
    // The names of the folder's immediate subfolders; empty when it cannot be listed.
    static std::list<std::string> todosDiretorios(const std::string& pasta);
    // Removes the folder with everything below it. A file that cannot be deleted stops the
    // removal with ExcecaoSO ("DeleteFileA" and the error code).
    static void limpaDiretorio(const std::string& pasta);
    // The environment variable's value; empty when it is unset.
    static std::string variavelAmbiente(const std::string& nome);
    // The system folder named by the environment variable "windir"; when it is unset or empty,
    // logs and throws Qor::ExcecaoSistema.
    static std::string diretorioSistema();

private:
    // True to end the retry loop of a file operation, false to try again. With perguntaSempre
    // the user is asked about every holder, the known programs too.
    static bool trataErroRemocaoArquivo(int codigo, const std::string& arquivo, bool dialogo,
                                        bool perguntaSempre);
    // The retry loop of a copy or a delete; true when the operation was carried out.
    static bool repeteOperacaoArquivo(const std::function<void()>& operacao,
                                      const std::function<std::string(int)>& linhaDeErro,
                                      const std::string& logger, const std::string& arquivo,
                                      bool dialogo);
    // The copy of copiaArquivo; true when the destination holds the copy.
    static bool copia(const std::string& origem, const std::string& destino, bool dialogo);
};

// The parts of the requesting-application rules that the signing description is built from.
// The lower-case process name without ".exe".
KEYHUB_API std::string semExtensaoExe(const std::string& processo);
// Whether the process is a browser (or a browser's signing helper).
KEYHUB_API bool ehProcessoNavegador(const std::string& processo);
// Removes every byte outside the printable ASCII range, in place.
KEYHUB_API void filtroCaracterEspecial(std::string& texto);
// The description one window title gives for the process; empty when no rule applies.
KEYHUB_API std::string procuraDescricaoAdequada(const std::string& processo, const std::string& titulo);

// The locked-file handling's steps.
// A program that holds installation files and is ended without asking; with a folder
// variable it is started again once ended.
struct AplicacaoConhecida {
    const char* nome;
    const char* pastaNoAmbiente; // nullptr: not started again
};
// The known programs, matched by their executable's name exactly.
KEYHUB_API const std::vector<AplicacaoConhecida>& aplicacoesConhecidas();
// Ends the known programs among the holders (two are started again); how many were ended.
KEYHUB_API int finalizaAplicacoesConhecidas(const std::vector<Platform::FileHolder>& lista);
// Ends one holder; true when it has ended. A holder that may not be ended is not, and the
// user hears why through the GUI bridge.
KEYHUB_API bool terminaProcesso(const Platform::FileHolder& processo);
// As terminaProcesso, telling the user through the given alert instead.
KEYHUB_API bool terminaProcesso(const Platform::FileHolder& processo,
                                const std::function<void(const std::string&)>& alerta);
// Asks whether to retry after a failed file operation: false to retry, true to give up.
KEYHUB_API bool informaUsuarioErro();

// The handler registraSinais installs: reports the signal and ends the process with it.
KEYHUB_API void signalHandle(int sinal);

} // namespace Qor::KMS
