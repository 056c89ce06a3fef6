/*
 * Checks what a CryptoAPI certificate object reports about certificates whose contents the test
 * PKI fixes. Each test loads a file through CertificateFromFile and compares the names, serial
 * number, dates, key size, usages or encoding with expected values, some of them taken from
 * openssl's output or the platform's own formatting. The second argument of GetInfo selects the
 * text format: 0 gives the plain serial number and long dates with the time, 1 short dates, and 2
 * the grouped serial number. A few expectations depend on the environment, namely the UTC time
 * zone and whether the tests run on Wine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>

#include "CertTestSupport.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZCapiCertificate.h"

namespace {

// Copies by length instead of stopping at the first null character, so a stray null inside the
// text would fail the comparison.
std::wstring Text(const ZUnicodeString& text)
{
    return std::wstring(static_cast<const wchar_t*>(text), text.GetLength());
}

TEST(CapiCertificateInfo, DescribesTheSubjectAndIssuer)
{
    ZRef<ZCertificateBase> certificate = CertificateFromFile(L"localhost.crt");
    ASSERT_TRUE(certificate);
    ZCertificateInfo info;
    ASSERT_TRUE(certificate->GetInfo(info, 0));
    EXPECT_EQ(Text(info.displayName), L"localhost");
    EXPECT_EQ(Text(info.commonName), L"localhost");
    EXPECT_EQ(Text(info.organization), L"ZUtils Test");
    EXPECT_EQ(Text(info.organizationalUnit), L"Servers");
    EXPECT_EQ(Text(info.country), L"DE");
    EXPECT_EQ(Text(info.locality), L"Berlin");
    EXPECT_EQ(Text(info.state), L"Berlin");
    EXPECT_EQ(Text(info.email), L"");
    EXPECT_EQ(Text(info.issuerCommonName), L"ZUtils Test CA");
    EXPECT_EQ(info.keyBits, 2048u);
    // The number is 0x1001. CryptoAPI keeps serial numbers least significant byte first, here 01
    // 10, so the text has to reverse the bytes.
    EXPECT_EQ(Text(info.serialNumber), L"10:01");
}

TEST(CapiCertificateInfo, ThumbprintIsTheSha1FingerprintOpensslPrints)
{
    // "sha1 Fingerprint=F9:88:..." as written by the PKI script.
    std::string printed = ZReadFileBytes(PkiFile(L"localhost.sha1"));
    // Keeps what follows the equals sign. Without one, find returns npos, the sum wraps to 0 and
    // the whole text stays, which then fails the comparison below.
    printed = printed.substr(printed.find('=') + 1);
    // Both line end characters go, so the file may have been written with either kind of line end.
    printed.erase(std::remove_if(printed.begin(), printed.end(), [](char ch) { return ch == '\r' || ch == '\n'; }),
        printed.end());
    std::wstring expected(printed.begin(), printed.end());
    // openssl prints upper case and the library lower case, so "F9:88" becomes "f9:88"; the colons
    // stay on both sides.
    std::transform(expected.begin(), expected.end(), expected.begin(), [](wchar_t ch) { return std::towlower(ch); });

    ZRef<ZCertificateBase> certificate = CertificateFromFile(L"localhost.crt");
    ASSERT_TRUE(certificate);
    ZUnicodeString thumbprint;
    ASSERT_TRUE(certificate->GetThumbprint(thumbprint));
    EXPECT_EQ(Text(thumbprint), expected);
    ZCertificateInfo info;
    ASSERT_TRUE(certificate->GetInfo(info, 0));
    EXPECT_EQ(Text(info.thumbprint), expected);
}

// One certificate file with its serial number in both formats: plain for GetInfo with 0, grouped
// for GetInfo with 2.
struct SerialCase {
    const wchar_t* file;
    const wchar_t* plain;
    const wchar_t* grouped;
};

class CapiCertificateSerial : public testing::TestWithParam<SerialCase> {};

TEST_P(CapiCertificateSerial, IsWrittenMostSignificantByteFirst)
{
    ZRef<ZCertificateBase> certificate = CertificateFromFile(GetParam().file);
    ASSERT_TRUE(certificate);
    ZCertificateInfo info;
    ASSERT_TRUE(certificate->GetInfo(info, 0));
    EXPECT_EQ(Text(info.serialNumber), GetParam().plain);
    // Reuses the filled info, so the second call must also replace the earlier text rather than
    // add to it.
    ASSERT_TRUE(certificate->GetInfo(info, 2));
    EXPECT_EQ(Text(info.serialNumber), GetParam().grouped);
}

// The grouped form is upper case and pairs the bytes from the least significant end. With an odd
// count the first byte therefore stands alone: 01 02 03 becomes "01 0203", not "0102 03".
const SerialCase serialCases[] = {
    {L"serial-1.crt", L"01", L"01"},
    {L"serial-3.crt", L"01:02:03", L"01 0203"},
    {L"serial-16.crt", L"01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10",
        L"0102 0304 0506 0708 090A 0B0C 0D0E 0F10"},
    {L"serial-20.crt", L"01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13:14",
        L"0102 0304 0506 0708 090A 0B0C 0D0E 0F10 1112 1314"},
};

// Names each case by its byte count. A plain text of n bytes has 3n - 1 characters, so "01:02:03"
// with 8 gives 8 / 3 + 1 = 3 and the name Bytes3.
INSTANTIATE_TEST_SUITE_P(Widths, CapiCertificateSerial, testing::ValuesIn(serialCases),
    [](const testing::TestParamInfo<SerialCase>& info) { return "Bytes" + std::to_string(wcslen(info.param.plain) / 3 + 1); });

// Formats the expected date with the user's locale, so the test holds under any regional setting.
// The count includes the terminating null, hence the minus one, and is 0 on failure, which gives
// an empty text.
std::wstring PlatformDate(const SYSTEMTIME& utc, DWORD flags)
{
    wchar_t text[128];
    const int count = GetDateFormatW(LOCALE_USER_DEFAULT, flags, &utc, nullptr, text, 128);
    return std::wstring(text, count > 0 ? count - 1 : 0);
}

TEST(CapiCertificateInfo, ValidityDatesShortOrLongWithTheTime)
{
    // The test runner's time zone is UTC, so local dates are the
    // certificate's own.
    ZRef<ZCertificateBase> certificate = CertificateFromFile(L"expired.crt");
    ASSERT_TRUE(certificate);
    ZCertificateInfo info;
    ASSERT_TRUE(certificate->GetInfo(info, 1));
    // The third field of SYSTEMTIME is the day of the week, so this reads as Wednesday, 1 January
    // 2020, and the next line as Friday, 1 January 2021.
    const SYSTEMTIME from{2020, 1, 3, 1, 0, 0, 0, 0};
    const SYSTEMTIME to{2021, 1, 5, 1, 0, 0, 0, 0};
    EXPECT_EQ(Text(info.validFrom), PlatformDate(from, DATE_SHORTDATE));
    EXPECT_EQ(Text(info.validTo), PlatformDate(to, DATE_SHORTDATE));

    ASSERT_TRUE(certificate->GetInfo(info, 0));
    wchar_t time[64];
    const int count = GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &to, nullptr, time, 64);
    const std::wstring longTo = Text(info.validTo);
    EXPECT_NE(longTo.find(L"2021"), std::wstring::npos) << longTo;
    // Only the end of the long form is pinned to the platform's time text, with its null left out
    // of the count. The date part is checked loosely, by its year and by being different from the
    // short form.
    EXPECT_EQ(longTo.substr(longTo.size() - (count - 1)), std::wstring(time, count - 1)) << longTo;
    EXPECT_NE(longTo, PlatformDate(to, DATE_SHORTDATE));

    FILETIME notAfter{};
    // The expiry is compared as a raw UTC file time, independent of any text format or time zone.
    ASSERT_TRUE(certificate->GetExpiry(&notAfter));
    FILETIME expected{};
    SystemTimeToFileTime(&to, &expected);
    EXPECT_EQ(CompareFileTime(&notAfter, &expected), 0);
}

TEST(CapiCertificateInfo, EllipticCurveKeySize)
{
    // Wine's CertGetPublicKeyLength answers 0 for elliptic-curve keys; the
    // size then comes from the public point.
    ZRef<ZCertificateBase> certificate = CertificateFromFile(L"ec.crt");
    ASSERT_TRUE(certificate);
    ZCertificateInfo info;
    ASSERT_TRUE(certificate->GetInfo(info, 0));
    // For comparison, an uncompressed point on a 256-bit curve has one format byte and two
    // coordinates of 32 bytes, 65 bytes in all, and (65 - 1) / 2 * 8 = 256.
    EXPECT_EQ(info.keyBits, 256u);
}

TEST(CapiCertificateInfo, EmailName)
{
    ZRef<ZCertificateBase> certificate = CertificateFromFile(L"email.crt");
    ASSERT_TRUE(certificate);
    ZCertificateInfo info;
    ASSERT_TRUE(certificate->GetInfo(info, 0));
    // Skips only for an empty text on Wine. A wrong address still fails there, and an empty one
    // still fails on Windows.
    if (info.email.IsEmpty() && RunningOnWine())
        GTEST_SKIP() << "Wine's CertGetNameStringW returns an empty text for CERT_NAME_EMAIL_TYPE";
    EXPECT_EQ(Text(info.email), L"test@example.com");
}

struct UsageCase {
    const char* name;
    const wchar_t* file;
    bool server;
    bool client;
};

class CapiCertificateUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(CapiCertificateUsage, AnswersFromTheListedUsages)
{
    ZRef<ZCertificateBase> certificate = CertificateFromFile(GetParam().file);
    ASSERT_TRUE(certificate);
    // Argument 2 asks for the server usage and 0 for the client usage.
    EXPECT_EQ(certificate->HasExtendedKeyUsage(2), GetParam().server);
    EXPECT_EQ(certificate->HasExtendedKeyUsage(0), GetParam().client);
}

// A certificate without the extension must answer false to both questions, although the platform
// itself treats a missing extension as no restriction. The last row needs a search past the first
// listed usage.
const UsageCase usageCases[] = {
    {"ServerOnly", L"eku-server.crt", true, false},
    {"ClientOnly", L"eku-client.crt", false, true},
    {"NoExtension", L"eku-none.crt", false, false},
    {"ClientListedSecond", L"eku-both.crt", false, true},
};

INSTANTIATE_TEST_SUITE_P(Certificates, CapiCertificateUsage, testing::ValuesIn(usageCases),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

TEST(CapiCertificateIdentity, ComparesTheWholeEncoding)
{
    ZRef<ZCertificateBase> localhost = CertificateFromFile(L"localhost.crt");
    ZRef<ZCertificateBase> again = CertificateFromFile(L"localhost.cer");
    ZRef<ZCertificateBase> forgery = CertificateFromFile(L"forgery.crt");
    ZRef<ZCertificateBase> other = CertificateFromFile(L"wrong.crt");
    ASSERT_TRUE(localhost && again && forgery && other);
    // The two objects come from different files, so equality has to come from the encoded bytes
    // and not from a shared context.
    EXPECT_TRUE(localhost->IsSameCertificate(again->GetContext()));
    // Same issuer and serial number, another key.
    EXPECT_FALSE(localhost->IsSameCertificate(forgery->GetContext()));
    EXPECT_FALSE(localhost->IsSameCertificate(other->GetContext()));
    EXPECT_FALSE(localhost->IsSameCertificate(nullptr));
    // An object that holds no certificate matches nothing, just as a null context does in the
    // check above.
    EXPECT_FALSE(NewCapiCertificate()->IsSameCertificate(localhost->GetContext()));
}

TEST(CapiCertificateIdentity, EncodedIsTheDerFile)
{
    ZRef<ZCertificateBase> certificate = CertificateFromFile(L"localhost.crt");
    ASSERT_TRUE(certificate);
    ZRef<ZBasicBuffer> buffer = ZAdoptRef(new ZBasicBuffer(3, false));
    // The buffer already holds three bytes, so the comparison below shows that GetEncoded appends
    // after them and does not overwrite.
    buffer->Append("abc", 3, 0);
    ASSERT_TRUE(certificate->GetEncoded(buffer.get()));
    const std::string der = ZReadFileBytes(PkiFile(L"localhost.cer"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataLength()), "abc" + der);
    EXPECT_FALSE(certificate->GetEncoded(nullptr));
}

}
