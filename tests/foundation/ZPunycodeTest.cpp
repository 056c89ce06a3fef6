#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "PunycodeDecoder.h"
#include "zutils/ZLibraryFunctions.h"
#include "zutils/ZPunycode.h"

namespace {

struct EncodeCase {
    const char* name;
    const wchar_t* label;
    const char* encoded;
};

// The sample strings of RFC 3492 section 7.1. Without case flags every digit
// is lower case, so sample (I), whose listing carries one upper-case
// annotation ("D"), is expected with "d". None of them has a character above
// U+FFFF.
const EncodeCase kRfcSamples[] = {
    {"A_Arabic", L"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
     "egbpdaj6bu4bxfgehfvwxn"},
    {"B_ChineseSimplified", L"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
    {"C_ChineseTraditional", L"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587", "ihqwctvzc91f659drss3x8bo0yb"},
    {"D_Czech", L"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
    {"E_Hebrew",
     L"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1\u05E8\u05D9\u05DD\u05E2\u05D1"
     L"\u05E8\u05D9\u05EA",
     "4dbcagdahymbxekheh6e0a7fei0b"},
    {"F_Hindi",
     L"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F\u094B\u0902\u0928\u0939\u0940"
     L"\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939\u0948\u0902",
     "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
    {"G_Japanese",
     L"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C\u306A\u3044\u306E\u304B",
     "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
    {"H_Korean",
     L"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774\uD574\uD55C\uB2E4\uBA74\uC5BC"
     L"\uB9C8\uB098\uC88B\uC744\uAE4C",
     "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
    {"I_Russian",
     L"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E\u0432\u043E\u0440\u044F"
     L"\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
     "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
    {"J_Spanish", L"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol", "PorqunopuedensimplementehablarenEspaol-fmd56a"},
    {"K_Vietnamese",
     L"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t", "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
    {"L_3nenBgumi", L"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
    {"M_WithSuperMonkeys", L"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
    {"N_HelloAnotherWay", L"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240",
     "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
    {"O_Hitotsu", L"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B" L"2", "2-u9tlzr9756bt3uc0v"},
    {"P_MajiDeKoi", L"Maji\u3067Koi\u3059\u308B" L"5\u79D2\u524D", "MajiKoi5-783gue6qz075azm5e"},
    {"Q_Pafii", L"\u30D1\u30D5\u30A3\u30FC" L"de\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
    {"R_Sono", L"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
    {"S_AsciiOnly", L"-> $1.00 <-", "-> $1.00 <--"},
    {"Empty", L"", ""},
};

class PunycodeRfcSample : public testing::TestWithParam<EncodeCase> {};

TEST_P(PunycodeRfcSample, EncodesAsListedAndDecodesBack)
{
    const EncodeCase& c = GetParam();
    std::string out = "stale";
    ASSERT_TRUE(PunycodeEncode(c.label, wcslen(c.label), out));
    EXPECT_EQ(out, c.encoded);
    std::wstring back;
    ASSERT_TRUE(DecodePunycode(out, back));
    EXPECT_EQ(back, c.label);
}

INSTANTIATE_TEST_SUITE_P(Rfc3492, PunycodeRfcSample, testing::ValuesIn(kRfcSamples),
                         [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

// A character above U+FFFF reaches the encoder as its two surrogate units,
// each encoded as a code point of its own: the result differs from the
// code-point encoding ("ls8h" for U+1F4A9) and decodes back to the two units.
TEST(Punycode, SurrogatePairIsTwoCodePoints)
{
    const wchar_t pile[] = {0xD83D, 0xDCA9};
    std::string out;
    ASSERT_TRUE(PunycodeEncode(pile, 2, out));
    EXPECT_NE(out, "ls8h");
    std::wstring back;
    ASSERT_TRUE(DecodePunycode(out, back));
    EXPECT_EQ(back, std::wstring(pile, 2));
}

TEST(Punycode, NullLabelFailsAndEmptiesOutput)
{
    std::string out = "stale";
    EXPECT_FALSE(PunycodeEncode(nullptr, 3, out));
    EXPECT_EQ(out, "");
}

// The output may be 2048 bytes but not one more: 2047 basic characters and the
// delimiter fit, 2048 do not; a label of non-basic characters fails once its
// digits pass the limit.
TEST(Punycode, OutputLimitIs2048Bytes)
{
    std::string out;
    const std::wstring fits(2047, L'a');
    ASSERT_TRUE(PunycodeEncode(fits.c_str(), fits.size(), out));
    EXPECT_EQ(out.size(), 2048u);

    const std::wstring tooLong(2048, L'a');
    out = "stale";
    EXPECT_FALSE(PunycodeEncode(tooLong.c_str(), tooLong.size(), out));
    EXPECT_EQ(out, "");

    std::wstring wide;
    for (int i = 0; i < 1500; ++i)
        wide.push_back(static_cast<wchar_t>(0x4E00 + (i * 7919) % 0x5000));
    EXPECT_FALSE(PunycodeEncode(wide.c_str(), wide.size(), out));
    EXPECT_EQ(out, "");
}

// Only `count` units are read.
TEST(Punycode, HonoursCount)
{
    std::string out;
    ASSERT_TRUE(PunycodeEncode(L"b\u00FCcherXYZ", 6, out));
    EXPECT_EQ(out, "bcher-kva");
}

struct HostCase {
    const char* name;
    const wchar_t* host;
    bool ok;
    const char* ascii;
};

const HostCase kHosts[] = {
    {"AsciiKeepsCase", L"Mail.Example.COM", true, "Mail.Example.COM"},
    {"DigitsAndInnerHyphens", L"a-1.b--2.x9", true, "a-1.b--2.x9"},
    {"AlreadyAce", L"xn--bcher-kva.example", true, "xn--bcher-kva.example"},
    {"SingleLabel", L"localhost", true, "localhost"},
    {"NonAsciiLabel", L"b\u00FCcher.example", true, "xn--bcher-kva.example"},
    {"EveryLabelNonAscii", L"\u4F8B\u3048.\u30C6\u30B9\u30C8", true, "xn--r8jz45g.xn--zckzah"},
    {"Empty", L"", false, ""},
    {"TrailingDot", L"example.com.", false, ""},
    {"LeadingDot", L".example.com", false, ""},
    {"EmptyInnerLabel", L"a..b", false, ""},
    {"Underscore", L"my_host.example", false, ""},
    {"Space", L"my host.example", false, ""},
    {"LeadingHyphen", L"-lead.example", false, ""},
    {"TrailingHyphen", L"example.trail-", false, ""},
    {"LoneHyphen", L"a.-.b", false, ""},
    {"NonAsciiWithHyphenAtEnd", L"b\u00FCcher-.example", false, ""},
    {"NonAsciiWithUnderscore", L"b\u00FC_cher.example", false, ""},
};

class HostNameToAsciiCase : public testing::TestWithParam<HostCase> {};

TEST_P(HostNameToAsciiCase, Converts)
{
    const HostCase& c = GetParam();
    std::string out = "stale";
    EXPECT_EQ(HostNameToAscii(c.host, wcslen(c.host), out), c.ok);
    EXPECT_EQ(out, c.ascii);
}

INSTANTIATE_TEST_SUITE_P(Table, HostNameToAsciiCase, testing::ValuesIn(kHosts),
                         [](const testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

TEST(HostNameToAscii, NullHostFails)
{
    std::string out = "stale";
    EXPECT_FALSE(HostNameToAscii(nullptr, 0, out));
    EXPECT_EQ(out, "");
}

// Only `count` units are read, so a host inside a longer text converts.
TEST(HostNameToAscii, HonoursCount)
{
    std::string out;
    ASSERT_TRUE(HostNameToAscii(L"example.com:443", 11, out));
    EXPECT_EQ(out, "example.com");
    EXPECT_FALSE(HostNameToAscii(L"example.com:443", 12, out));
}

// Upper-case letters are not folded, in the ASCII part of a non-ASCII label
// either.
TEST(HostNameToAscii, NonAsciiLabelKeepsCase)
{
    std::string out;
    ASSERT_TRUE(HostNameToAscii(L"B\u00DCCHER.de", 9, out));
    ASSERT_EQ(out.rfind("xn--BCHER-", 0), 0u) << out;
    std::wstring back;
    ASSERT_TRUE(DecodePunycode(out.substr(4, out.size() - 7), back));
    EXPECT_EQ(back, L"B\u00DCCHER");
    EXPECT_EQ(out.substr(out.size() - 3), ".de");
}

// For labels that are already lower case and need no mapping, the platform's
// IDNA conversion is an independent check of the encoder.
TEST(HostNameToAscii, AgreesWithPlatformOnLowerCaseNames)
{
    using IdnToAsciiFn = int(WINAPI*)(DWORD, LPCWSTR, int, LPWSTR, int);
    const ZLibraryHandle normaliz(LoadLibraryW(L"normaliz.dll"));
    if (!normaliz)
        GTEST_SKIP() << "normaliz.dll is not available";
    auto idnToAscii =
        reinterpret_cast<IdnToAsciiFn>(reinterpret_cast<void*>(GetProcAddress(normaliz.get(), "IdnToAscii")));
    if (idnToAscii == nullptr)
        GTEST_SKIP() << "IdnToAscii is not exported";
    const wchar_t* const names[] = {
        L"m\u00FCnchen.de",
        L"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587.example",
        L"\u043F\u043E\u0447\u0435\u043C\u0443.\u0440\u0444",
        L"www.\u00E9cole-fran\u00E7aise.fr",
    };
    for (const wchar_t* name : names) {
        SCOPED_TRACE(testing::Message() << "name " << std::wstring(name).size() << " units");
        wchar_t expected[256] = {};
        const int length = idnToAscii(0, name, -1, expected, 256);
        ASSERT_GT(length, 0) << GetLastError();
        std::string out;
        ASSERT_TRUE(HostNameToAscii(name, wcslen(name), out));
        EXPECT_EQ(std::wstring(out.begin(), out.end()), std::wstring(expected));
    }
}

} // namespace
