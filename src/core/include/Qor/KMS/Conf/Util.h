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
};

} // namespace Qor::KMS::Conf
