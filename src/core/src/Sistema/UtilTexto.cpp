// Text, Base64 and process-name helpers.

#include <Qor/KMS/Util.h>

#include <Qor/Base64.h>
#include <Qor/Excecoes.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessTable.h>

#include <Poco/Logger.h>
#include <Poco/TextIterator.h>
#include <Poco/UTF8Encoding.h>

namespace Qor::KMS {

// Decodes UTF-8 one code point at a time. The text ends at the first NUL even if the string goes
// on, and a sequence that does not decode (a negative value from the iterator) becomes U+FFFD
// instead of failing the call.
std::wstring Util::s2ws(const std::string& text)
{
    Poco::UTF8Encoding utf8;
    Poco::TextIterator it(text, utf8);
    Poco::TextIterator end(text);
    std::wstring out;
    out.reserve(text.size());
    for (; it != end; ++it) {
        int c = *it;
        if (c == 0)
            break;
        out.push_back(static_cast<wchar_t>(c < 0 ? 0xFFFD : c));
    }
    return out;
}

// Encodes each wide character by itself and stops at the first NUL, as s2ws does. U+00E9, for
// example, becomes the two bytes C3 A9.
std::string Util::ws2s(const std::wstring& text)
{
    Poco::UTF8Encoding utf8;
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        if (wc == 0)
            break;
        // Where wchar_t is signed, a negative value turns into a very large one here and so fails
        // the range test below.
        const auto c = static_cast<unsigned long>(wc);
        unsigned char buf[4];
        int n = 0;
        // Surrogates and values past U+10FFFF have no UTF-8 form; n stays 0 for them and a '?' is
        // written.
        if (c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF))
            n = utf8.convert(static_cast<int>(c), buf, sizeof buf);
        if (n <= 0)
            out.push_back('?');
        else
            out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    return out;
}

std::string Util::base64Encoder(const std::string& bytes)
{
    return Qor::base64Encoder(bytes);
}

std::string Util::base64Encoder(const std::vector<unsigned char>& bytes)
{
    return Qor::base64Encoder(bytes);
}

std::string Util::base64Decoder(const std::string& text)
{
    return Qor::base64Decoder(text);
}

bool Util::base64DecoderChecked(const std::string& text, std::string& bytes)
{
    return Qor::base64DecoderChecked(text, bytes);
}

// AssinadorToken uses this name as the application a token belongs to and as part of its cache
// key, so a change in its form would stop stored tokens from matching.
std::string Util::getProcessName()
{
    try {
        return Platform::ProcessTable::system()->currentName();
    } catch (const Platform::PlatformError& e) {
        Poco::Logger::get("Qor::KMS::Util::getProcessName")
            .error(std::string("Throw: ExcecaoSistema() ") + e.what());
        throw ExcecaoSistema();
    }
}

} // namespace Qor::KMS
