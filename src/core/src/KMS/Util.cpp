#include <Qor/KMS/Util.h>

#include <Qor/Excecoes.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessTable.h>

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/Logger.h>
#include <Poco/TextIterator.h>
#include <Poco/UTF8Encoding.h>

#include <sstream>

namespace Qor::KMS {

namespace {

bool isBase64Blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isBase64Alphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Only what a standard encoder writes: whole groups of four, "=" only as the last one or two
// characters of the last group.
bool isWellFormedBase64(const std::string& text)
{
    std::string chars;
    chars.reserve(text.size());
    for (char c : text)
        if (!isBase64Blank(c))
            chars.push_back(c);
    const std::size_t n = chars.size();
    if (n % 4 != 0)
        return false;
    const std::size_t pad = chars.find('=');
    const std::size_t data = pad == std::string::npos ? n : pad;
    if (data + 2 < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (i < data ? !isBase64Alphabet(chars[i]) : chars[i] != '=')
            return false;
    return true;
}

} // namespace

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

std::string Util::ws2s(const std::wstring& text)
{
    Poco::UTF8Encoding utf8;
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        if (wc == 0)
            break;
        const auto c = static_cast<unsigned long>(wc);
        unsigned char buf[4];
        int n = 0;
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
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.rdbuf()->setLineLength(0);
    encoder.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    encoder.close();
    return out.str();
}

std::string Util::base64Encoder(const std::vector<unsigned char>& bytes)
{
    return base64Encoder(std::string(bytes.begin(), bytes.end()));
}

std::string Util::base64Decoder(const std::string& text)
{
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    std::string out;
    // The decoder hands out a group's bytes only once the whole group was valid; a bad group
    // puts the stream in a failed state, which ends the loop with the groups before it.
    char c;
    while (decoder.get(c))
        out.push_back(c);
    return out;
}

bool Util::base64DecoderChecked(const std::string& text, std::string& bytes)
{
    bytes.clear();
    if (!isWellFormedBase64(text))
        return false;
    bytes = base64Decoder(text);
    return true;
}

std::string Util::getProcessName()
{
    std::vector<Platform::ProcessEntry> snapshot;
    try {
        snapshot = Platform::ProcessTable::system()->snapshot();
    } catch (const Platform::PlatformError& e) {
        Poco::Logger::get("Qor::KMS::Util::getProcessName")
            .error(std::string("Throw: ExcecaoSistema() ") + e.what());
        throw ExcecaoSistema();
    }
    const int self = Platform::ProcessTable::currentPid();
    for (const Platform::ProcessEntry& entry : snapshot)
        if (entry.pid == self)
            return entry.name;
    return std::string();
}

} // namespace Qor::KMS
