#pragma once

#include <Qor/Export.h>

#include <string>
#include <vector>

namespace Qor::KMS {

// Text, Base64 and process-name helpers shared by the whole system. The "ANSI code page" of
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

    // Copies source over destination (an existing destination is replaced). A failure is
    // logged with the system's error code and given up; the caller is not told.
    static void copiaArquivo(const std::string& origem, const std::string& destino, bool dialogos);
};

} // namespace Qor::KMS
