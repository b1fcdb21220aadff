#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Qor::KMS::Util;
namespace Conf = Qor::KMS::Conf;

namespace {

std::string bytesOf(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    return s;
}

struct EncodeCase {
    std::string bytes;
    std::string base64;
};

} // namespace

TEST(Base64, EncodesEveryFormAlike)
{
    const EncodeCase cases[] = {
        {"", ""},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {"abcde", "YWJjZGU="},
        {std::string("\0\xff\x10", 3), "AP8Q"},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.base64);
        const std::vector<unsigned char> v(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(c.base64, Util::base64Encoder(c.bytes));
        EXPECT_EQ(c.base64, Util::base64Encoder(v));
        EXPECT_EQ(c.base64, Conf::Util::base64Encoder(c.bytes));
        EXPECT_EQ(c.base64, Conf::Util::base64Encoder(v));
        EXPECT_EQ(c.base64, Conf::Util::base64Encoder(v.data(), v.size()));
    }
}

TEST(Base64, LongInputStaysOnOneLine)
{
    const std::string text = Util::base64Encoder(bytesOf(100));
    EXPECT_EQ(136u, text.size());
    EXPECT_EQ(std::string::npos, text.find_first_of("\r\n"));
    EXPECT_EQ(bytesOf(100), Util::base64Decoder(text));
}

TEST(Base64, DecodesLenientlyAndChecksStrictly)
{
    struct Case {
        const char* text;
        std::string lenient; // what the lenient decoders give
        bool wellFormed;     // what the checked decoder answers
    };
    const Case cases[] = {
        {"", "", true},
        {"YWJj", "abc", true},
        {"YWJjZA==", "abcd", true},
        {"YWJjZGU=", "abcde", true},
        {" YW\tJj\r\nZA=\n=\r\n", "abcd", true},
        {"YWJjZA", "abc", false},        // last group cut short
        {"YWJjZ", "abc", false},         // one character of a group
        {"*WJj", "", false},             // bad character in the first group
        {"YWJj*A==", "abc", false},      // bad character in a later group
        {"YWJjZA==YWJj", "abcdabc", false}, // data after the padding
        {"YQ=A", "a", false},            // "=" then data inside a group
        {"YWJj-_", "abc", false},        // URL alphabet is not standard Base64
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.lenient, Util::base64Decoder(c.text));
        EXPECT_EQ(c.lenient, Conf::Util::base64Decoder(c.text));
        const std::vector<unsigned char> v = Conf::Util::base64DecoderToVector(c.text);
        EXPECT_EQ(c.lenient, std::string(v.begin(), v.end()));
        std::string checked = "stale";
        EXPECT_EQ(c.wellFormed, Util::base64DecoderChecked(c.text, checked));
        EXPECT_EQ(c.wellFormed ? c.lenient : std::string(), checked);
    }
    // Padding beyond two characters, or anything after a padded group, is refused too.
    for (const char* text : {"Y===", "====", "YQ==\n=", "YQ==YQ==", "YWJjZA==="}) {
        std::string checked = "stale";
        EXPECT_FALSE(Util::base64DecoderChecked(text, checked)) << text;
        EXPECT_TRUE(checked.empty()) << text;
    }
}

TEST(Base64, RoundTripsEveryLength)
{
    for (std::size_t n = 0; n < 70; ++n) {
        const std::string bytes = bytesOf(n);
        const std::string text = Util::base64Encoder(bytes);
        EXPECT_EQ(0u, text.size() % 4);
        std::string broken;
        for (std::size_t i = 0; i < text.size(); ++i)
            broken += (i % 5 == 4 ? "\n" : "") + std::string(1, text[i]) + (i % 7 == 0 ? " " : "");
        EXPECT_EQ(bytes, Util::base64Decoder(broken)) << n;
        std::string checked;
        EXPECT_TRUE(Util::base64DecoderChecked(broken, checked));
        EXPECT_EQ(bytes, checked);
    }
}

TEST(TextConversion, NarrowAndWide)
{
    struct Case {
        std::string narrow;
        std::wstring wide;
        std::string back; // ws2s of wide
    };
    const Case cases[] = {
        {"", L"", ""},
        {"a\xc3\xa7\xc3\xa3o \xe2\x82\xac", L"a\u00e7\u00e3o \u20ac", "a\xc3\xa7\xc3\xa3o \xe2\x82\xac"},
        {"\xf0\x9f\x94\x91", std::wstring(1, static_cast<wchar_t>(0x1F511)), "\xf0\x9f\x94\x91"},
        {std::string("ab\0cd", 5), L"ab", "ab"},                 // stops at the first zero
        {"a\xff" "b", L"a\ufffdb", "a\xef\xbf\xbd" "b"},          // invalid byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.back);
        EXPECT_EQ(c.wide, Util::s2ws(c.narrow));
        EXPECT_EQ(c.back, Util::ws2s(c.wide));
        EXPECT_EQ(c.back, Conf::Util::ws2s(c.wide));
    }
    EXPECT_EQ("ab", Util::ws2s(std::wstring(L"ab\0cd", 5)));
    // A lone surrogate and a value past Unicode cannot be written in UTF-8.
    std::wstring bad = L"x";
    bad.push_back(static_cast<wchar_t>(0xD800));
    bad.push_back(static_cast<wchar_t>(0x110000));
    EXPECT_EQ("x??", Util::ws2s(bad));
}

TEST(TextConversion, Windows1252BothWays)
{
    struct Case {
        std::string utf8;
        std::string cp1252;
    };
    const Case roundTrips[] = {
        {"", ""},
        {"a\xc3\xa7\xc3\xa3o", "a\xe7\xe3o"},            // "ação"
        {"\xe2\x82\xac", "\x80"},                         // euro sign
        {"\xe2\x80\x9cx\xe2\x80\x9d \xc5\xa0", "\x93x\x94 \x8a"}, // quotes, S caron
        {"\xc3\xbf\xc2\xa0", "\xff\xa0"},
    };
    for (const Case& c : roundTrips) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(c.cp1252, Conf::Util::utf8ToWindows1252(c.utf8));
        EXPECT_EQ(c.utf8, Conf::Util::windows1252ToUtf8(c.cp1252));
    }
    const Case oneWay[] = {
        {"\xe2\x82\xac\xe4\xb8\xad", "\x80?"},   // CJK letter is not in Windows-1252
        {"a\xff" "b", "a?b"},                    // invalid UTF-8
        {"\xf0\x9f\x94\x91", "?"},
    };
    for (const Case& c : oneWay) {
        SCOPED_TRACE(c.cp1252);
        EXPECT_EQ(c.cp1252, Conf::Util::utf8ToWindows1252(c.utf8));
    }
    // The bytes that Windows-1252 leaves undefined pass through as C1 controls, as Windows
    // itself converts them.
    EXPECT_EQ("\xc2\x81x\xc2\x9d", Conf::Util::windows1252ToUtf8("\x81x\x9d"));
}

TEST(TextConversion, CodePageToUtf8SplitsAccents)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"\xc3\xa9", "e\xcc\x81"},                     // é: e + U+0301
        {"\xc3\xa7\xc3\xa3", "c\xcc\xa7" "a\xcc\x83"}, // çã
        {"\xc7\x95", "U\xcc\x88\xcc\x84"},             // Ǖ: two marks
        {std::string("a\0\xc3\x89", 4), std::string("a\0E\xcc\x81", 5)},
        {"\xc3\x9f\xe2\x82\xac", "\xc3\x9f\xe2\x82\xac"}, // ß and € have no decomposition
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.out, Conf::Util::convert_codePage_to_utf8(c.in)) << c.in;
}

TEST(ProcessName, NamesThisTestProgram)
{
    const std::string first = Util::getProcessName();
    EXPECT_EQ("core_tests", first);
    EXPECT_EQ(first, Util::getProcessName());
}
