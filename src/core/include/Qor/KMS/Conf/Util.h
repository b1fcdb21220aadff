#pragma once

#include <Qor/Export.h>

#include <cstddef>
#include <string>
#include <vector>

namespace Qor::KMS::Conf {

// Text conversions, Base64, and the questions the core asks the operating system about the
// machine, the user and the installation.
class KEYHUB_API Util {
public:
    // Wide to narrow through the ANSI code page (UTF-8), as Qor::KMS::Util::ws2s.
    static std::string ws2s(const std::wstring& text);
    // ANSI code page to UTF-8 with accented letters split into a base letter and a combining
    // mark ("ç" becomes "c" and U+0327). Zero bytes inside the text are kept.
    static std::string convert_codePage_to_utf8(const std::string& text);
    // Real conversions between UTF-8 and Windows-1252; what the target cannot hold, and
    // invalid input, becomes "?".
    static std::string utf8ToWindows1252(const std::string& text);
    static std::string windows1252ToUtf8(const std::string& text);

    // Standard Base64, as Qor::KMS::Util's.
    static std::string base64Encoder(const std::string& bytes);
    static std::string base64Encoder(const std::vector<unsigned char>& bytes);
    static std::string base64Encoder(const unsigned char* bytes, std::size_t length);
    // Lenient decoding, as Qor::KMS::Util::base64Decoder.
    static std::string base64Decoder(const std::string& text);
    static std::vector<unsigned char> base64DecoderToVector(const std::string& text);

    // What getWindowsArchitecture answers: 32-bit x86, 64-bit (AMD64), and 64-bit with the
    // calling process under 32-bit emulation (which never happens here).
    enum WINDOWS_SO_ARCHITECTURE { ARQUITETURA_X86 = 0, ARQUITETURA_AMD64 = 1, ARQUITETURA_AMD64_WOW64 = 2 };

    // The installation folder, named by the value "Home" of the installation key of the
    // machine registry; throws ExcecaoErroNaInstalacao when it is missing or empty.
    static std::string diretorioInstalacao();
    // The installation key of the machine registry, as the installer writes it.
    static const char* chaveInstalacao();
    // The machine's profiles folder from the registry; throws Qor::ExcecaoCliente when absent.
    static std::string diretorioUser();
    // Whether the process runs as a virtualised installation (read-only database, no log).
    static bool isVirtualizationEnabled();
    // Writes the virtualisation flag to enabled; true (1) when it could be read.
    static int GetVirtualizationEnabled(int* enabled);
    // Writes whether the process runs under 32-bit emulation (never); true (1) on success.
    static int IsWow64(int* wow64);
    // 0 for x86, 1 for AMD64; any other processor is logged and throws Qor::ExcecaoSistema.
    static WINDOWS_SO_ARCHITECTURE getWindowsArchitecture();
    // The system part of the support report: processor, operating system, certificate stores.
    static std::string obtemInformacoesSO();
    // Runs a command with arguments (no shell) and returns its standard output; a command
    // still running after about 4 seconds is killed and gives an empty text. A command that
    // cannot be started throws Poco::SystemException.
    static std::string obtemInfViaProcesso(const std::string& command, const std::vector<std::string>& arguments);
    // The machine's serial number without blanks or line ends; empty when unknown.
    static std::string biosSerialNumber();
    // The text of the calling thread's last error; empty when there is none.
    static std::string GetLastErrorAsString();
    // Sets an environment variable of this process; false (and a log line) on failure.
    static bool alterarVariavelAmbiente(const std::string& name, const std::string& value);
    // Opens an http, https or mailto link in the user's browser; other links, and a failed
    // launch, do nothing.
    static void executaBrowserUrl(const std::string& url);
    // The user's name and the computer's name; empty when they cannot be read.
    static std::string currentUserName();
    static std::string getComputerName();
    // 1 + the number of line feeds.
    static unsigned int numeroLinhas(const std::string& text);
    static std::string getCallStack();
};

// The major and minor version of the workstation service; false (nothing written) where the
// system has none, as here.
KEYHUB_API bool GetWinMajorMinorVersion(unsigned long& major, unsigned long& minor);

} // namespace Qor::KMS::Conf
