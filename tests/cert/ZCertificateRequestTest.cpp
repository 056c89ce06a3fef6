/*
 * Checks the path from raw DER bytes to a certificate request file that OpenSSL accepts. The lower
 * tests pin down Base64 and the PEM frame against literal text, and the output of Pem then serves
 * as the expected content for the file written by WriteCertificateRequest. The upper tests build a
 * request from a loaded certificate, write it out and let OpenSSL judge it. Failures are told
 * apart by the code left in the ZReportMessageParams that a test passes from call to call. An
 * armed write fault is global, so the test that sets one also clears it.
 */
#include <gtest/gtest.h>

#include <string>

#include "CertTestSupport.h"
#include "ZKeyContainerLock.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZCertificateRequest.h"
#include "zseam/ZFileWriteFault.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"
#include "zutils/ZString.h"

namespace {

const char kHeader[] = "-----BEGIN NEW CERTIFICATE REQUEST-----\r\n";
const char kFooter[] = "-----END NEW CERTIFICATE REQUEST-----\r\n";

TEST(Base64Encode, StandardAlphabetWithPadding)
{
    // One input byte gives two characters and "==", two give three and "=", three give four
    // without padding. The last row reaches the two symbols of the alphabet that are not letters
    // or digits: FB FF BF splits into the 6-bit values 62, 63, 62, 63, hence "+/+/".
    const struct {
        const char* data;
        const char* encoded;
    } vectors[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}};
    for (const auto& vector : vectors) {
        ZString out;
        ASSERT_TRUE(Base64Encode(reinterpret_cast<const unsigned char*>(vector.data), strlen(vector.data), out));
        EXPECT_EQ(std::string(out), vector.encoded);
    }
}

// Returns the PEM text for the bytes. A refusal yields "failed", which equals no framed text, so
// it shows up as a mismatch in the caller; an ASSERT cannot be used in a function that returns a
// value.
std::string Pem(const std::string& der)
{
    char* text = nullptr;
    unsigned length = 0;
    ZReportMessageParams report;
    report.Reset(1);
    if (!BuildPemRequest(reinterpret_cast<const unsigned char*>(der.data()), static_cast<unsigned>(der.size()),
            ZCertificateRequestPem, &text, &length, &report))
        return "failed";
    EXPECT_EQ(report.GetCode(), 0u);
    // The length leaves out the terminator, yet the buffer has to hold one.
    EXPECT_EQ(text[length], '\0');
    std::string pem(text, length);
    // The buffer belongs to the caller once the call succeeds and is released with delete[].
    delete[] text;
    return pem;
}

// The PEM text of the given Base64 lines.
std::string Framed(std::initializer_list<std::string> lines)
{
    std::string text = kHeader;
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    text += kFooter;
    return text;
}

TEST(BuildPemRequest, LinesOfSixtyFourCharacters)
{
    EXPECT_EQ(Pem(std::string(1, '\0')), Framed({"AA=="}));
    // 48 bytes encode to exactly 64 characters, which must not be followed by an empty line. The
    // 49th byte starts a second line holding only "AA==". The 1000 bytes below make 334 groups of
    // four, so 1336 characters on 21 lines, the last one 56 long.
    const std::string one(64, 'A');
    EXPECT_EQ(Pem(std::string(48, '\0')), Framed({one}));
    EXPECT_EQ(Pem(std::string(49, '\0')), Framed({one, "AA=="}));
    const std::string large = Pem(std::string(1000, '\x5a'));
    // 39 + 37 + Base64 length + 2 x (2 + lines)
    EXPECT_EQ(large.size(), 39u + 37u + 1336u + 2u * (2u + 21u));
}

// Goes through a null pointer, a zero length, a format other than ZCertificateRequestPem and a
// length whose text would be too long. The last would need 1431655765 x 4 = 5726623060 characters.
// The output pointer must still be null after all of them.
TEST(BuildPemRequest, RefusesWhatItCannotWrite)
{
    const unsigned char byte = 0;
    char* text = nullptr;
    unsigned length = 0;
    ZReportMessageParams report;
    EXPECT_FALSE(BuildPemRequest(nullptr, 1, ZCertificateRequestPem, &text, &length, &report));
    EXPECT_EQ(report.GetCode(), 87u);
    EXPECT_FALSE(BuildPemRequest(&byte, 0, ZCertificateRequestPem, &text, &length, &report));
    EXPECT_EQ(report.GetCode(), 87u);
    EXPECT_FALSE(BuildPemRequest(&byte, 1, 1, &text, &length, &report));
    EXPECT_EQ(report.GetCode(), 87u);
    // The text of a request this long does not fit a 32-bit length: refused
    // before anything is allocated or read.
    EXPECT_FALSE(BuildPemRequest(&byte, 0xFFFFFFFFu, ZCertificateRequestPem, &text, &length, &report));
    EXPECT_EQ(report.GetCode(), 87u);
    EXPECT_EQ(text, nullptr);
}

TEST(WriteCertificateRequest, AFailedWriteKeepsTheOldFile)
{
    const unsigned char der[] = {0x30, 0x00};
    ZTestFolder folder;
    const std::wstring path = folder / L"request.csr";
    ZReportMessageParams report;
    ASSERT_TRUE(WriteCertificateRequest(path.c_str(), der, sizeof der, &report));
    // The explicit length 2 is needed because the second byte is zero and would otherwise end the
    // string.
    EXPECT_EQ(ZReadFileBytes(path), Pem(std::string("\x30\x00", 2)));
    ASSERT_TRUE(ZWriteFileBytes(path, "old request"));
    // Index 0 makes the very next write fail, so the replacement breaks off before the new content
    // is complete.
    ZSetFileWriteFault(0, ERROR_DISK_FULL);
    EXPECT_FALSE(WriteCertificateRequest(path.c_str(), der, sizeof der, &report));
    // Disarmed at once, so that a fault that did not fire cannot hit a later write.
    ZSetFileWriteFault(0, 0);
    EXPECT_EQ(report.GetCode(), static_cast<unsigned>(ERROR_DISK_FULL));
    EXPECT_EQ(ZReadFileBytes(path), "old request");
    // Only request.csr may remain; a leftover from the failed attempt would raise the count.
    EXPECT_EQ(folder.Files().size(), 1u);
}

TEST(BuildCertificateRequest, OpensslVerifiesTheSignatureAndSubject)
{
    // Declared first and therefore destroyed last, so the lock is held for as long as the
    // certificate object exists.
    ZKeyContainerLock lock;
    ZRef<ZCertificateBase> certificate = NewCapiCertificate();
    ZReportMessageParams report;
    ASSERT_TRUE(certificate->Load(PkiFile(L"localhost.pfx").c_str(), L"test123", &report));
    ZRef<ZBasicBuffer> der = ZAdoptRef(new ZBasicBuffer(0, false));
    ASSERT_TRUE(BuildCertificateRequest(certificate.get(), L"CN=ZUtils Request Test, O=ZUtils, C=DE", der.get(), &report))
        << std::hex << report.GetCode();
    ZTestFolder folder;
    const std::wstring path = folder / L"request.csr";
    ASSERT_TRUE(WriteCertificateRequest(path.c_str(), der->GetData(), static_cast<unsigned>(der->GetDataLength()),
        &report));
    // With -verify, OpenSSL checks the signature against the public key inside the request itself.
    // The compat name option prints the slash-separated form searched for below, in which the
    // parts keep the order of the subject string.
    const std::string output =
        RunLinuxOpenSsl("req -in '" + LinuxPath(path) + "' -verify -noout -subject -nameopt compat");
    EXPECT_NE(output.find("verify OK"), std::string::npos) << output;
    EXPECT_NE(output.find("subject=/CN=ZUtils Request Test/O=ZUtils/C=DE"), std::string::npos) << output;
    // The request is for the key file's key.
    const std::string key = RunLinuxOpenSsl("req -in '" + LinuxPath(path) + "' -noout -pubkey");
    const std::string expected = RunLinuxOpenSsl("pkey -in '" + LinuxPath(PkiFile(L"leaf.key")) + "' -pubout");
    // Without this check two failed OpenSSL runs with empty output would compare as equal keys.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(key, expected);
}

TEST(BuildCertificateRequest, NeedsACertificateWithAKey)
{
    ZKeyContainerLock lock;
    ZRef<ZBasicBuffer> der = ZAdoptRef(new ZBasicBuffer(0, false));
    ZReportMessageParams report;
    // The temporary certificate lives until the end of the full expression, so the raw pointer
    // stays valid during the call.
    EXPECT_FALSE(BuildCertificateRequest(NewCapiCertificate().get(), L"CN=x", der.get(), &report));
    EXPECT_EQ(report.GetCode(), ZUTILS_E_NO_CERTIFICATE);
    ZRef<ZCertificateBase> keyless = CertificateFromFile(L"localhost.crt");
    EXPECT_FALSE(BuildCertificateRequest(keyless.get(), L"CN=x", der.get(), &report));
    EXPECT_NE(report.GetCode(), 0u);
    // Neither refusal may leave partial output in the buffer.
    EXPECT_EQ(der->GetDataLength(), 0u);

    // This certificate has its key, so the unclosed quote in the subject is what remains to be
    // refused.
    ZRef<ZCertificateBase> keyed = NewCapiCertificate();
    ASSERT_TRUE(keyed->Load(PkiFile(L"localhost.pfx").c_str(), L"test123", &report));
    EXPECT_FALSE(BuildCertificateRequest(keyed.get(), L"CN=\"unterminated", der.get(), &report));
    EXPECT_NE(report.GetCode(), 0u);
}

}
