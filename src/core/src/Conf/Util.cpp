/*
 * Collects the helpers the configuration code leans on: text and base64 conversion, the
 * installation and profile directories, facts about the machine, the support report, running
 * commands and opening links. Most are stateless and hand the work to the Platform layer or to the
 * general KMS Util, adding the fallback, log line or exception type their callers expect. Failures
 * are reported in different ways: the directory lookups throw, the report writes the error into
 * its own text, and the command runner throws when the command cannot be run but returns an empty
 * string on timeout.
 */
#include <Qor/KMS/Conf/Util.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/CertificateStore.h>
#include <Qor/Platform/KeyProviders.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/Registry.h>
#include <Qor/Platform/SystemInfo.h>
#include <Qor/Platform/UrlOpener.h>

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <Poco/TextConverter.h>
#include <Poco/TextIterator.h>
#include <Poco/UTF8Encoding.h>
#include <Poco/Windows1252Encoding.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>

namespace Qor::KMS::Conf {

namespace {

// Canonical decompositions of the precomposed Latin letters (U+00C0 to U+024F), applied
// fully: a letter with two marks gives the base letter and both marks.
struct Decomposition {
    // The sort key of the table, compared by findDecomposition.
    char32_t composed;
    // Base letter first, then its marks in the order they are to be written; places a row leaves
    // out are zero-initialised, and the reader skips zeros.
    char32_t parts[3];
};

// Rows must stay in ascending order of the composed letter, because they are searched by bisection
// and a misplaced row may not be found. Letters with no decomposition, such as U+00C6, have no row
// of their own yet can be the base of another: U+01E2 gives U+00C6 and U+0304. A letter with two
// marks is spelled out in one row, so no second lookup is needed: U+01D5 gives U+0055, U+0308,
// U+0304.
const Decomposition kDecompositions[] = {
    {0x00C0, {0x0041, 0x0300}}, {0x00C1, {0x0041, 0x0301}}, {0x00C2, {0x0041, 0x0302}},
    {0x00C3, {0x0041, 0x0303}}, {0x00C4, {0x0041, 0x0308}}, {0x00C5, {0x0041, 0x030A}},
    {0x00C7, {0x0043, 0x0327}}, {0x00C8, {0x0045, 0x0300}}, {0x00C9, {0x0045, 0x0301}},
    {0x00CA, {0x0045, 0x0302}}, {0x00CB, {0x0045, 0x0308}}, {0x00CC, {0x0049, 0x0300}},
    {0x00CD, {0x0049, 0x0301}}, {0x00CE, {0x0049, 0x0302}}, {0x00CF, {0x0049, 0x0308}},
    {0x00D1, {0x004E, 0x0303}}, {0x00D2, {0x004F, 0x0300}}, {0x00D3, {0x004F, 0x0301}},
    {0x00D4, {0x004F, 0x0302}}, {0x00D5, {0x004F, 0x0303}}, {0x00D6, {0x004F, 0x0308}},
    {0x00D9, {0x0055, 0x0300}}, {0x00DA, {0x0055, 0x0301}}, {0x00DB, {0x0055, 0x0302}},
    {0x00DC, {0x0055, 0x0308}}, {0x00DD, {0x0059, 0x0301}}, {0x00E0, {0x0061, 0x0300}},
    {0x00E1, {0x0061, 0x0301}}, {0x00E2, {0x0061, 0x0302}}, {0x00E3, {0x0061, 0x0303}},
    {0x00E4, {0x0061, 0x0308}}, {0x00E5, {0x0061, 0x030A}}, {0x00E7, {0x0063, 0x0327}},
    {0x00E8, {0x0065, 0x0300}}, {0x00E9, {0x0065, 0x0301}}, {0x00EA, {0x0065, 0x0302}},
    {0x00EB, {0x0065, 0x0308}}, {0x00EC, {0x0069, 0x0300}}, {0x00ED, {0x0069, 0x0301}},
    {0x00EE, {0x0069, 0x0302}}, {0x00EF, {0x0069, 0x0308}}, {0x00F1, {0x006E, 0x0303}},
    {0x00F2, {0x006F, 0x0300}}, {0x00F3, {0x006F, 0x0301}}, {0x00F4, {0x006F, 0x0302}},
    {0x00F5, {0x006F, 0x0303}}, {0x00F6, {0x006F, 0x0308}}, {0x00F9, {0x0075, 0x0300}},
    {0x00FA, {0x0075, 0x0301}}, {0x00FB, {0x0075, 0x0302}}, {0x00FC, {0x0075, 0x0308}},
    {0x00FD, {0x0079, 0x0301}}, {0x00FF, {0x0079, 0x0308}}, {0x0100, {0x0041, 0x0304}},
    {0x0101, {0x0061, 0x0304}}, {0x0102, {0x0041, 0x0306}}, {0x0103, {0x0061, 0x0306}},
    {0x0104, {0x0041, 0x0328}}, {0x0105, {0x0061, 0x0328}}, {0x0106, {0x0043, 0x0301}},
    {0x0107, {0x0063, 0x0301}}, {0x0108, {0x0043, 0x0302}}, {0x0109, {0x0063, 0x0302}},
    {0x010A, {0x0043, 0x0307}}, {0x010B, {0x0063, 0x0307}}, {0x010C, {0x0043, 0x030C}},
    {0x010D, {0x0063, 0x030C}}, {0x010E, {0x0044, 0x030C}}, {0x010F, {0x0064, 0x030C}},
    {0x0112, {0x0045, 0x0304}}, {0x0113, {0x0065, 0x0304}}, {0x0114, {0x0045, 0x0306}},
    {0x0115, {0x0065, 0x0306}}, {0x0116, {0x0045, 0x0307}}, {0x0117, {0x0065, 0x0307}},
    {0x0118, {0x0045, 0x0328}}, {0x0119, {0x0065, 0x0328}}, {0x011A, {0x0045, 0x030C}},
    {0x011B, {0x0065, 0x030C}}, {0x011C, {0x0047, 0x0302}}, {0x011D, {0x0067, 0x0302}},
    {0x011E, {0x0047, 0x0306}}, {0x011F, {0x0067, 0x0306}}, {0x0120, {0x0047, 0x0307}},
    {0x0121, {0x0067, 0x0307}}, {0x0122, {0x0047, 0x0327}}, {0x0123, {0x0067, 0x0327}},
    {0x0124, {0x0048, 0x0302}}, {0x0125, {0x0068, 0x0302}}, {0x0128, {0x0049, 0x0303}},
    {0x0129, {0x0069, 0x0303}}, {0x012A, {0x0049, 0x0304}}, {0x012B, {0x0069, 0x0304}},
    {0x012C, {0x0049, 0x0306}}, {0x012D, {0x0069, 0x0306}}, {0x012E, {0x0049, 0x0328}},
    {0x012F, {0x0069, 0x0328}}, {0x0130, {0x0049, 0x0307}}, {0x0134, {0x004A, 0x0302}},
    {0x0135, {0x006A, 0x0302}}, {0x0136, {0x004B, 0x0327}}, {0x0137, {0x006B, 0x0327}},
    {0x0139, {0x004C, 0x0301}}, {0x013A, {0x006C, 0x0301}}, {0x013B, {0x004C, 0x0327}},
    {0x013C, {0x006C, 0x0327}}, {0x013D, {0x004C, 0x030C}}, {0x013E, {0x006C, 0x030C}},
    {0x0143, {0x004E, 0x0301}}, {0x0144, {0x006E, 0x0301}}, {0x0145, {0x004E, 0x0327}},
    {0x0146, {0x006E, 0x0327}}, {0x0147, {0x004E, 0x030C}}, {0x0148, {0x006E, 0x030C}},
    {0x014C, {0x004F, 0x0304}}, {0x014D, {0x006F, 0x0304}}, {0x014E, {0x004F, 0x0306}},
    {0x014F, {0x006F, 0x0306}}, {0x0150, {0x004F, 0x030B}}, {0x0151, {0x006F, 0x030B}},
    {0x0154, {0x0052, 0x0301}}, {0x0155, {0x0072, 0x0301}}, {0x0156, {0x0052, 0x0327}},
    {0x0157, {0x0072, 0x0327}}, {0x0158, {0x0052, 0x030C}}, {0x0159, {0x0072, 0x030C}},
    {0x015A, {0x0053, 0x0301}}, {0x015B, {0x0073, 0x0301}}, {0x015C, {0x0053, 0x0302}},
    {0x015D, {0x0073, 0x0302}}, {0x015E, {0x0053, 0x0327}}, {0x015F, {0x0073, 0x0327}},
    {0x0160, {0x0053, 0x030C}}, {0x0161, {0x0073, 0x030C}}, {0x0162, {0x0054, 0x0327}},
    {0x0163, {0x0074, 0x0327}}, {0x0164, {0x0054, 0x030C}}, {0x0165, {0x0074, 0x030C}},
    {0x0168, {0x0055, 0x0303}}, {0x0169, {0x0075, 0x0303}}, {0x016A, {0x0055, 0x0304}},
    {0x016B, {0x0075, 0x0304}}, {0x016C, {0x0055, 0x0306}}, {0x016D, {0x0075, 0x0306}},
    {0x016E, {0x0055, 0x030A}}, {0x016F, {0x0075, 0x030A}}, {0x0170, {0x0055, 0x030B}},
    {0x0171, {0x0075, 0x030B}}, {0x0172, {0x0055, 0x0328}}, {0x0173, {0x0075, 0x0328}},
    {0x0174, {0x0057, 0x0302}}, {0x0175, {0x0077, 0x0302}}, {0x0176, {0x0059, 0x0302}},
    {0x0177, {0x0079, 0x0302}}, {0x0178, {0x0059, 0x0308}}, {0x0179, {0x005A, 0x0301}},
    {0x017A, {0x007A, 0x0301}}, {0x017B, {0x005A, 0x0307}}, {0x017C, {0x007A, 0x0307}},
    {0x017D, {0x005A, 0x030C}}, {0x017E, {0x007A, 0x030C}}, {0x01A0, {0x004F, 0x031B}},
    {0x01A1, {0x006F, 0x031B}}, {0x01AF, {0x0055, 0x031B}}, {0x01B0, {0x0075, 0x031B}},
    {0x01CD, {0x0041, 0x030C}}, {0x01CE, {0x0061, 0x030C}}, {0x01CF, {0x0049, 0x030C}},
    {0x01D0, {0x0069, 0x030C}}, {0x01D1, {0x004F, 0x030C}}, {0x01D2, {0x006F, 0x030C}},
    {0x01D3, {0x0055, 0x030C}}, {0x01D4, {0x0075, 0x030C}}, {0x01D5, {0x0055, 0x0308, 0x0304}},
    {0x01D6, {0x0075, 0x0308, 0x0304}}, {0x01D7, {0x0055, 0x0308, 0x0301}}, {0x01D8, {0x0075, 0x0308, 0x0301}},
    {0x01D9, {0x0055, 0x0308, 0x030C}}, {0x01DA, {0x0075, 0x0308, 0x030C}}, {0x01DB, {0x0055, 0x0308, 0x0300}},
    {0x01DC, {0x0075, 0x0308, 0x0300}}, {0x01DE, {0x0041, 0x0308, 0x0304}}, {0x01DF, {0x0061, 0x0308, 0x0304}},
    {0x01E0, {0x0041, 0x0307, 0x0304}}, {0x01E1, {0x0061, 0x0307, 0x0304}}, {0x01E2, {0x00C6, 0x0304}},
    {0x01E3, {0x00E6, 0x0304}}, {0x01E6, {0x0047, 0x030C}}, {0x01E7, {0x0067, 0x030C}},
    {0x01E8, {0x004B, 0x030C}}, {0x01E9, {0x006B, 0x030C}}, {0x01EA, {0x004F, 0x0328}},
    {0x01EB, {0x006F, 0x0328}}, {0x01EC, {0x004F, 0x0328, 0x0304}}, {0x01ED, {0x006F, 0x0328, 0x0304}},
    {0x01EE, {0x01B7, 0x030C}}, {0x01EF, {0x0292, 0x030C}}, {0x01F0, {0x006A, 0x030C}},
    {0x01F4, {0x0047, 0x0301}}, {0x01F5, {0x0067, 0x0301}}, {0x01F8, {0x004E, 0x0300}},
    {0x01F9, {0x006E, 0x0300}}, {0x01FA, {0x0041, 0x030A, 0x0301}}, {0x01FB, {0x0061, 0x030A, 0x0301}},
    {0x01FC, {0x00C6, 0x0301}}, {0x01FD, {0x00E6, 0x0301}}, {0x01FE, {0x00D8, 0x0301}},
    {0x01FF, {0x00F8, 0x0301}}, {0x0200, {0x0041, 0x030F}}, {0x0201, {0x0061, 0x030F}},
    {0x0202, {0x0041, 0x0311}}, {0x0203, {0x0061, 0x0311}}, {0x0204, {0x0045, 0x030F}},
    {0x0205, {0x0065, 0x030F}}, {0x0206, {0x0045, 0x0311}}, {0x0207, {0x0065, 0x0311}},
    {0x0208, {0x0049, 0x030F}}, {0x0209, {0x0069, 0x030F}}, {0x020A, {0x0049, 0x0311}},
    {0x020B, {0x0069, 0x0311}}, {0x020C, {0x004F, 0x030F}}, {0x020D, {0x006F, 0x030F}},
    {0x020E, {0x004F, 0x0311}}, {0x020F, {0x006F, 0x0311}}, {0x0210, {0x0052, 0x030F}},
    {0x0211, {0x0072, 0x030F}}, {0x0212, {0x0052, 0x0311}}, {0x0213, {0x0072, 0x0311}},
    {0x0214, {0x0055, 0x030F}}, {0x0215, {0x0075, 0x030F}}, {0x0216, {0x0055, 0x0311}},
    {0x0217, {0x0075, 0x0311}}, {0x0218, {0x0053, 0x0326}}, {0x0219, {0x0073, 0x0326}},
    {0x021A, {0x0054, 0x0326}}, {0x021B, {0x0074, 0x0326}}, {0x021E, {0x0048, 0x030C}},
    {0x021F, {0x0068, 0x030C}}, {0x0226, {0x0041, 0x0307}}, {0x0227, {0x0061, 0x0307}},
    {0x0228, {0x0045, 0x0327}}, {0x0229, {0x0065, 0x0327}}, {0x022A, {0x004F, 0x0308, 0x0304}},
    {0x022B, {0x006F, 0x0308, 0x0304}}, {0x022C, {0x004F, 0x0303, 0x0304}}, {0x022D, {0x006F, 0x0303, 0x0304}},
    {0x022E, {0x004F, 0x0307}}, {0x022F, {0x006F, 0x0307}}, {0x0230, {0x004F, 0x0307, 0x0304}},
    {0x0231, {0x006F, 0x0307, 0x0304}}, {0x0232, {0x0059, 0x0304}}, {0x0233, {0x0079, 0x0304}},
};

// Returns the row of a letter, or null when the character is to be kept as it is, which covers all
// of ASCII.
const Decomposition* findDecomposition(char32_t c)
{
    const auto* end = std::end(kDecompositions);
    const auto* it = std::lower_bound(std::begin(kDecompositions), end, c,
                                      [](const Decomposition& d, char32_t v) { return d.composed < v; });
    // lower_bound gives the first row not below c, which need not be c itself: U+00C6 lands on the
    // row of U+00C7 and is turned down here. Anything above the last row gives end, which must be
    // tested before it is dereferenced.
    return it != end && it->composed == c ? it : nullptr;
}

void appendUtf8(Poco::UTF8Encoding& utf8, std::string& out, int c)
{
    // Four bytes hold the longest UTF-8 sequence of a code point.
    unsigned char buf[4];
    // convert returns how many bytes it wrote, and only those are appended: U+0301 takes two, CC
    // 81.
    const int n = utf8.convert(c, buf, sizeof buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string convertWithPoco(const std::string& text, Poco::TextEncoding& from, Poco::TextEncoding& to)
{
    // The question mark replaces whatever the target encoding cannot express.
    Poco::TextConverter converter(from, to, '?');
    std::string out;
    // The number of errors that convert returns is dropped, so a caller cannot tell a replaced
    // character from a question mark that was in the text.
    converter.convert(text, out);
    return out;
}

// The installation key: the doubled separators are passed to the registry as they are.
const char* const kChaveInstalacao = "SOFTWARE\\\\Velmora\\\\Velmora PSC";
const char* const kChavePerfis = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

// The polling of the original wait ends after 81 polls of 50 ms.
constexpr std::chrono::milliseconds kLimiteComando(4050);

// Reads a string from the machine hive, logging a platform error under the calling method's logger
// name. After that, an unreadable registry looks to the caller just like a missing value, and each
// caller throws its own exception for both.
std::optional<std::string> leRegistroMaquina(const char* chave, const char* valor, const char* logger)
{
    try {
        return Platform::Registry::system()->getString(Platform::RegistryHive::LocalMachine, chave, valor);
    } catch (const Platform::PlatformError& e) {
        Poco::Logger::get(logger).error(std::string("registry: ") + e.what());
        return std::nullopt;
    }
}

} // namespace

std::string Util::ws2s(const std::wstring& text)
{
    return Qor::KMS::Util::ws2s(text);
}

// Takes UTF-8 and gives UTF-8 back with the accented Latin letters split into base letter and
// combining marks; no code page is involved. For example "é", bytes C3 A9, comes out as "e" and
// U+0301, bytes 65 CC 81. Marks already separate in the input pass through in the order they came.
std::string Util::convert_codePage_to_utf8(const std::string& text)
{
    Poco::UTF8Encoding utf8;
    Poco::TextIterator it(text, utf8);
    // Built from the text alone, this iterator is the end position the loop compares with.
    Poco::TextIterator end(text);
    std::string out;
    // A two-byte letter with one mark usually becomes three bytes, hence the extra half. It is an
    // estimate only: U+01D5 grows from two bytes to five, and the string then reallocates.
    out.reserve(text.size() + text.size() / 2);
    for (; it != end; ++it) {
        // The iterator gives a negative value for a malformed sequence; it becomes U+FFFD, so bad
        // input leaves a visible mark and never reaches the encoder as a negative code.
        const int c = *it < 0 ? 0xFFFD : *it;
        if (const Decomposition* d = findDecomposition(static_cast<char32_t>(c))) {
            for (char32_t part : d->parts)
                if (part != 0)
                    appendUtf8(utf8, out, static_cast<int>(part));
        } else {
            appendUtf8(utf8, out, c);
        }
    }
    return out;
}

// Lossy for characters outside Windows-1252, which become question marks. That includes combining
// marks, so text already split by convert_codePage_to_utf8 does not come back together: "e"
// followed by U+0301 gives "e?".
std::string Util::utf8ToWindows1252(const std::string& text)
{
    Poco::UTF8Encoding utf8;
    Poco::Windows1252Encoding cp1252;
    return convertWithPoco(text, utf8, cp1252);
}

// The result can be longer than the input, as one byte may need up to three: 0x80, the euro sign,
// becomes E2 82 AC.
std::string Util::windows1252ToUtf8(const std::string& text)
{
    Poco::UTF8Encoding utf8;
    Poco::Windows1252Encoding cp1252;
    return convertWithPoco(text, cp1252, utf8);
}

std::string Util::base64Encoder(const std::string& bytes)
{
    return Qor::KMS::Util::base64Encoder(bytes);
}

std::string Util::base64Encoder(const std::vector<unsigned char>& bytes)
{
    return Qor::KMS::Util::base64Encoder(bytes);
}

std::string Util::base64Encoder(const unsigned char* bytes, std::size_t length)
{
    // Leaves before the pointer is used, so a null pointer with length zero is accepted.
    if (length == 0)
        return std::string();
    // The explicit length keeps zero bytes inside the data, where a plain C string would end at
    // the first one.
    return Qor::KMS::Util::base64Encoder(std::string(reinterpret_cast<const char*>(bytes), length));
}

std::string Util::base64Decoder(const std::string& text)
{
    return Qor::KMS::Util::base64Decoder(text);
}

std::vector<unsigned char> Util::base64DecoderToVector(const std::string& text)
{
    const std::string bytes = Qor::KMS::Util::base64Decoder(text);
    // Copies byte by byte over the decoded string's full size, so zero bytes survive and values
    // above 0x7F keep their bit pattern as unsigned char.
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

const char* Util::chaveInstalacao()
{
    // The same constant diretorioInstalacao reads, so code that opens the key itself lands on the
    // same one, doubled separators included.
    return kChaveInstalacao;
}

std::string Util::diretorioInstalacao()
{
    const std::optional<std::string> home =
        leRegistroMaquina(kChaveInstalacao, "Home", "Qor::KMS::Conf::Util::diretorioInstalacao");
    // An absent, an empty and an unreadable value end in the same exception; only the unreadable
    // one has left a line in the log. InstallConf builds its file path from this directory, so its
    // first lookup fails with this exception too.
    if (!home || home->empty())
        throw ExcecaoErroNaInstalacao("Erro na instalação", "plugin.erro.instalacao", 0);
    return *home;
}

std::string Util::diretorioUser()
{
    const std::optional<std::string> dir =
        leRegistroMaquina(kChavePerfis, "ProfilesDirectory", "Qor::KMS::Conf::Util::diretorioUser");
    // Same rule as for the installation directory, but with the exception type for client errors;
    // the text passed is a fixed label and not the cause.
    if (!dir || dir->empty())
        throw ExcecaoCliente("Poco::Util::WinRegistryConfiguration", 0);
    return *dir;
}

bool Util::isVirtualizationEnabled()
{
    return Platform::SystemInfo::system()->virtualised();
}

// The return value tells whether the call worked and the answer goes through the pointer: on a
// physical machine it returns 1 and stores 0. A null pointer returns 0 and nothing is queried.
int Util::GetVirtualizationEnabled(int* enabled)
{
    if (!enabled)
        return 0;
    *enabled = Platform::SystemInfo::system()->virtualised() ? 1 : 0;
    return 1;
}

// Follows the convention of GetVirtualizationEnabled, with a fixed answer: 0 is stored for every
// valid pointer, without asking the system.
int Util::IsWow64(int* wow64)
{
    if (!wow64)
        return 0;
    *wow64 = 0;
    return 1;
}

// Always returns false and leaves both arguments untouched, so a caller must not read them
// afterwards unless it set them itself.
bool GetWinMajorMinorVersion(unsigned long&, unsigned long&)
{
    return false;
}

// Maps the platform's processor type to the enumeration callers know. Only x86 and AMD64 have a
// counterpart.
Util::WINDOWS_SO_ARCHITECTURE Util::getWindowsArchitecture()
{
    const auto info = Platform::SystemInfo::system();
    switch (info->architecture()) {
    case Platform::ProcessorArchitecture::X86:
        return ARQUITETURA_X86;
    case Platform::ProcessorArchitecture::Amd64:
        return ARQUITETURA_AMD64;
    default:
        // The machine name goes to the log because the exception carries no detail. The support
        // report has a switch of its own, so that an unknown processor does not end it here.
        Poco::Logger::get("Qor::KMS::Conf::Util::getWindowsArchitecture")
            .error("arquitetura não encontrada: " + info->machine());
        throw ExcecaoSistema();
    }
}

namespace {

// A section of the support report: a store that cannot be read says so instead of ending the report.
template <typename Leitura>
std::string secaoDoRelatorio(Leitura leitura)
{
    // Only platform errors become text; any other exception passes through and ends the report.
    try {
        return leitura();
    } catch (const Platform::PlatformError& e) {
        // Poco::format checks argument types at run time, so the code is cast to the unsigned type
        // that %X expects and the message is wrapped in the std::string that %s expects. A code of
        // 5 starts the section with "error: 0x5".
        return Poco::format("error: 0x%X %s\n", static_cast<unsigned>(e.code()), std::string(e.what()));
    }
}

} // namespace

// Builds the support report as plain text, in a fixed order: processor, system version, then the
// certificate sections. The processor and system lines are read outside secaoDoRelatorio, so a
// platform error there reaches the caller.
std::string Util::obtemInformacoesSO()
{
    const auto info = Platform::SystemInfo::system();
    std::string out;
    switch (info->architecture()) {
    case Platform::ProcessorArchitecture::X86:
        out += "Processor Architecture: Intel x86\n";
        break;
    case Platform::ProcessorArchitecture::Amd64:
        out += "Processor Type: AMD 64\n";
        break;
    default:
        // An unknown processor is written down with its machine name and the report goes on,
        // whereas getWindowsArchitecture throws.
        out += "Unknown processor architecture: " + info->machine() + "\n";
        break;
    }
    out += "OS Version: " + info->osName() + " - " + info->kernel() + "\n";
    // The sections keep the names of the certificate tool they stand for; their contents come
    // from this machine's own providers and stores. There is no certification authority here, so
    // the first section is empty.
    out += "certutil:\n\n";
    out += "certutil -csplist\n" + secaoDoRelatorio([] { return Platform::KeyProviders::describe(); }) + "\n";
    // One guard covers both stores: if "CA" cannot be read, the text already gathered for "MY"
    // goes with the local string, and the section holds just the error line.
    out += "certutil -verifystore\n" + secaoDoRelatorio([] {
               std::string lojas;
               for (const char* nome : {"MY", "CA"})
                   lojas += std::string(nome) + ":\n" +
                            Platform::CertificateStore::openSystem(nome, Platform::CertificateStore::Location::CurrentUser)
                                ->describe();
               return lojas;
           }) + "\n";
    return out;
}

// Runs a command for support information, for at most kLimiteComando, and returns its output. An
// empty result can mean a timeout or a command that printed nothing; the warning in the log tells
// them apart.
std::string Util::obtemInfViaProcesso(const std::string& command, const std::vector<std::string>& arguments)
{
    Platform::ProcessResult result;
    try {
        result = Platform::ProcessRunner::system()->run(command, arguments, kLimiteComando);
    } catch (const Platform::PlatformError& e) {
        // Callers see a Poco exception with the platform's code kept, so they need not know the
        // Platform types.
        throw Poco::SystemException(e.what(), e.code());
    }
    if (!result.finished) {
        // The text rounds the limit: 81 polls of 50 ms are 4050 ms. Arguments are joined with
        // plain spaces, so one that contains a space cannot be told from two.
        std::string linha = "Timeout (4s) ao coletar informacoes de suporte do comando: " + command;
        for (const std::string& a : arguments)
            linha += " " + a;
        Poco::Logger::get("Qor::KMS::Conf::Util::obtemInfViaProcesso").warning(linha);
        // Whatever the command printed before the limit is not returned.
        return std::string();
    }
    return result.output;
}

// Reduces the platform's text to the bare number by dropping the label and the blanks:
// "SerialNumber \r\nAB 12\r\n" becomes "AB12".
std::string Util::biosSerialNumber()
{
    std::string serial = Platform::SystemInfo::system()->biosSerialNumber();
    // The search starts again from the beginning after each removal, so repeated labels go too,
    // and so does one formed when the text around a removed label closes up. The 12 is the length
    // of "SerialNumber" and must change with it.
    for (std::size_t p; (p = serial.find("SerialNumber")) != std::string::npos;)
        serial.erase(p, 12);
    // remove_if only moves the kept characters to the front, and erase then cuts the leftover
    // tail. Spaces inside the number go as well; tabs stay.
    serial.erase(std::remove_if(serial.begin(), serial.end(),
                                [](char c) { return c == '\r' || c == '\n' || c == ' '; }),
                 serial.end());
    return serial;
}

std::string Util::GetLastErrorAsString()
{
    const int code = Platform::SystemInfo::lastErrorCode();
    // Zero stands for no error and gives an empty string, without the newline that ends every
    // other result.
    if (code == 0)
        return std::string();
    return Platform::SystemInfo::errorText(code) + "\n";
}

bool Util::alterarVariavelAmbiente(const std::string& name, const std::string& value)
{
    // The call returns the error number itself, zero for success, so the message below is made
    // from that number and not from the last recorded error.
    const int err = Platform::SystemInfo::setEnvironment(name, value);
    if (err == 0)
        return true;
    Poco::Logger::get("Qor::KMS::Conf::Util::alterarVariavelAmbiente")
        .error("SetEnvironmentVariable(" + name + "," + value + "): " + Platform::SystemInfo::errorText(err));
    return false;
}

void Util::executaBrowserUrl(const std::string& url)
{
    // A link that is not acceptable is dropped with a warning that leaves out the address. The
    // method returns nothing, so its caller cannot tell that no browser was opened.
    if (!Platform::UrlOpener::acceptable(url)) {
        Poco::Logger::get("Qor::KMS::Conf::Util::executaBrowserUrl").warning("link recusado");
        return;
    }
    Platform::UrlOpener::system()->open(url);
}

std::string Util::currentUserName()
{
    return Platform::SystemInfo::system()->userName();
}

std::string Util::getComputerName()
{
    return Platform::SystemInfo::system()->computerName();
}

unsigned int Util::numeroLinhas(const std::string& text)
{
    // Counts separators and adds one, so an empty text has 1 line, "a\nb" has 2, and "a\n" also
    // has 2 because the empty piece after the last newline counts.
    return 1u + static_cast<unsigned int>(std::count(text.begin(), text.end(), '\n'));
}

std::string Util::getCallStack()
{
    // A fixed text in place of a stack, so callers that log the result need no special case.
    return "getCallStack() DESABILITADO EM WINDOWS RELEASE!";
}

} // namespace Qor::KMS::Conf
