/*
 * Checks the factory functions that make certificate objects from a context, from encoded bytes
 * and from a file. They return 0 or an error code and hand the object out through a pointer, which
 * must be null after a failure. The file variant also fills a report with a result code, the path
 * and, on failure, the text of the cause. CAPI is the kind that can be made here, while asking for
 * the OpenSSL kind has to fail with its own code.
 */
#include <gtest/gtest.h>

#include "CertTestSupport.h"
#include "zutils/ZCapiCertificate.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZCertificateFactory.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"

namespace {

// Differs from a CAPI context in the kind it reports, which is all that the factory needs to
// refuse it.
class OpenSslLikeContext : public ZCertificateContextBase {
public:
    std::uint32_t GetKind() override { return ZCertificateKindOpenSsl; }
};

TEST(CreateCertificate, ChecksTheContextsKind)
{
    OpenSslLikeContext foreign;
    // A pointer that is not null, so the check below proves that the failing call cleared it. It
    // is never followed.
    ZCertificateBase* out = reinterpret_cast<ZCertificateBase*>(1);
    EXPECT_EQ(CreateCertificate(ZCertificateKindCapi, &foreign, &out), 87u);
    EXPECT_EQ(out, nullptr);
    // Without a place for the result the call still checks its arguments: no context is fine, a
    // context of the wrong kind is not.
    EXPECT_EQ(CreateCertificate(ZCertificateKindCapi, nullptr, nullptr), 0u);
    EXPECT_EQ(CreateCertificate(ZCertificateKindCapi, &foreign, nullptr), 87u);
}

TEST(CreateCertificate, OpenSslKindIsNotAvailableWithoutItsEntryPoints)
{
    ZRef<ZCertificateBase> out;
    EXPECT_EQ(CreateCertificate(ZCertificateKindOpenSsl, nullptr, out.put()), ZUTILS_E_OPENSSL_NOT_AVAILABLE);
    EXPECT_EQ(out, nullptr);
}

// The certificate must wrap the platform's context in an object of its own and not keep the
// caller's, yet still count as the same certificate.
TEST(CreateCertificate, CapiCertificateKeepsAContextOfItsOwn)
{
    ZCertContext platform = PlatformCertificate(L"localhost.crt");
    ASSERT_TRUE(platform);
    ZRef<CAPI::ZCertificateContext> given = ZAdoptRef(new CAPI::ZCertificateContext(platform.get()));
    ZRef<ZCertificateBase> certificate;
    ASSERT_EQ(CreateCertificate(ZCertificateKindCapi, given.get(), certificate.put()), 0u);
    ZCertificateContextBase* held = certificate->GetContext();
    ASSERT_NE(held, nullptr);
    EXPECT_NE(held, given.get());
    EXPECT_EQ(held->GetKind(), ZCertificateKindCapi);
    EXPECT_TRUE(certificate->IsSameCertificate(given.get()));

    // With no context given, the object exists but holds no certificate, so questions about its
    // contents fail instead of crashing, even with a null argument.
    ZRef<ZCertificateBase> empty = NewCapiCertificate();
    EXPECT_EQ(empty->GetContext(), nullptr);
    ZCertificateInfo info;
    EXPECT_FALSE(empty->GetInfo(info, 0));
    EXPECT_FALSE(empty->GetExpiry(nullptr));
}

TEST(CreateCertificateFromEncoded, RefusesBytesThatAreNoCertificate)
{
    const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    ZRef<ZCertificateBase> out;
    // Any nonzero code will do, since it is the platform's decoder that chooses the error.
    EXPECT_NE(CreateCertificateFromEncoded(X509_ASN_ENCODING, garbage, sizeof garbage, out.put()), 0u);
    EXPECT_EQ(out, nullptr);
}

// The DER bytes a certificate object holds.
std::string Encoded(ZCertificateBase* certificate)
{
    ZRef<ZBasicBuffer> buffer = ZAdoptRef(new ZBasicBuffer(0, false));
    // A failure gives an empty string, so callers should compare with bytes known not to be empty.
    if (!certificate->GetEncoded(buffer.get()))
        return std::string();
    return std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataLength());
}

// An index past the end gives an empty string, so a missing insert shows up as a failed comparison
// and not as a read outside the vector.
std::wstring Insert(ZReportMessageParams& record, size_t index)
{
    const std::vector<ZUnicodeString>& inserts = *record.GetInserts();
    return index < inserts.size() ? std::wstring(inserts[index], inserts[index].GetLength()) : std::wstring();
}

// The PEM file, the DER file and a PEM block behind other text must all lead to the same encoded
// bytes.
TEST(CreateCertificateFromFile, ReadsPemAndDerFiles)
{
    ZTestFolder folder;
    const std::string pem = ZReadFileBytes(PkiFile(L"localhost.crt"));
    // What "openssl x509 -text" writes: a description before the PEM block.
    ASSERT_TRUE(ZWriteFileBytes(folder / L"described.crt", "Certificate:\n    Data:\n        Version: 3\n" + pem));
    const std::string der = ZReadFileBytes(PkiFile(L"localhost.cer"));
    // Encoded returns an empty string on failure, so an empty reference would let a broken
    // certificate pass the comparison below.
    ASSERT_FALSE(der.empty());
    for (const std::wstring& path : {PkiFile(L"localhost.crt"), PkiFile(L"localhost.cer"), folder / L"described.crt"}) {
        SCOPED_TRACE(testing::PrintToString(path));
        ZRef<ZCertificateBase> certificate;
        ZReportMessageParams report;
        ASSERT_EQ(CreateCertificateFromFile(ZCertificateKindCapi, path.c_str(), certificate.put(), &report), 0u)
            << report.GetMessage();
        ASSERT_TRUE(certificate);
        EXPECT_EQ(certificate->GetContext()->GetKind(), ZCertificateKindCapi);
        EXPECT_EQ(Encoded(certificate.get()), der);
        // A success is reported too, with a code of its own and the path as first insert.
        EXPECT_EQ(report.GetCode(), ZUTILS_I_CERTIFICATE_LOADED);
        EXPECT_EQ(Insert(report, 0), path);
    }
    ZRef<ZCertificateBase> unreported;
    // The report is optional, and loading works the same with null.
    EXPECT_EQ(CreateCertificateFromFile(ZCertificateKindCapi, PkiFile(L"ca.cer").c_str(), unreported.put(), nullptr),
        0u);
    EXPECT_EQ(Encoded(unreported.get()), ZReadFileBytes(PkiFile(L"ca.cer")));
}

TEST(CreateCertificateFromFile, WhatIsNoCertificateFileFailsWithItsCause)
{
    ZTestFolder folder;
    ASSERT_TRUE(ZWriteFileBytes(folder / L"text.crt", "not a certificate\n"));
    ASSERT_TRUE(ZWriteFileBytes(folder / L"cut.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n"));
    ASSERT_TRUE(ZWriteFileBytes(folder / L"empty.cer", ""));
    // The cause tells the failures apart: a file with contents but no usable certificate gives
    // CRYPT_E_NO_MATCH, an empty one CRYPT_E_NOT_FOUND. The last entry is a folder, which Windows
    // refuses to open as a file with ERROR_ACCESS_DENIED.
    const struct {
        std::wstring path;
        unsigned cause;
    } files[] = {
        {folder / L"missing.crt", ERROR_FILE_NOT_FOUND},
        {folder / L"text.crt", static_cast<unsigned>(CRYPT_E_NO_MATCH)},
        {folder / L"cut.crt", static_cast<unsigned>(CRYPT_E_NO_MATCH)},
        {folder / L"empty.cer", static_cast<unsigned>(CRYPT_E_NOT_FOUND)},
        // A key file holds its certificate in another form.
        {PkiFile(L"localhost.pfx"), static_cast<unsigned>(CRYPT_E_NO_MATCH)},
        {folder.Path(), ERROR_ACCESS_DENIED},
    };
    for (const auto& [path, expected] : files) {
        SCOPED_TRACE(testing::PrintToString(path));
        // Starts as a made-up address so that the null check shows the function's own write.
        ZCertificateBase* out = reinterpret_cast<ZCertificateBase*>(1);
        ZReportMessageParams report;
        const unsigned cause = CreateCertificateFromFile(ZCertificateKindCapi, path.c_str(), &out, &report);
        EXPECT_EQ(cause, expected);
        EXPECT_EQ(out, nullptr);
        // The report carries the general code for a certificate that was not loaded, while the
        // particular cause is the return value.
        EXPECT_EQ(report.GetCode(), ZUTILS_E_CERTIFICATE_NOT_LOADED);
        EXPECT_EQ(Insert(report, 0), path);
        // The second insert is the cause as readable text. It is built here from the returned
        // code, so a difference points to the report and not to a wrong cause.
        EXPECT_EQ(Insert(report, 1), ZReportMessageParams(cause, ZLibraryModule()).GetMessageSingleLineTrimmed());
    }
}

// A null path and a null result pointer are both invalid parameters, 87, and even the null path
// must leave a filled report. The OpenSSL kind is refused although the file itself is good.
TEST(CreateCertificateFromFile, RefusesWhatItCannotAnswer)
{
    const std::wstring path = PkiFile(L"localhost.crt");
    ZRef<ZCertificateBase> out;
    ZReportMessageParams report;
    EXPECT_EQ(CreateCertificateFromFile(ZCertificateKindCapi, nullptr, out.put(), &report), 87u);
    EXPECT_EQ(report.GetCode(), ZUTILS_E_CERTIFICATE_NOT_LOADED);
    EXPECT_EQ(CreateCertificateFromFile(ZCertificateKindCapi, path.c_str(), nullptr, &report), 87u);
    EXPECT_EQ(CreateCertificateFromFile(ZCertificateKindOpenSsl, path.c_str(), out.put(), &report),
        ZUTILS_E_OPENSSL_NOT_AVAILABLE);
    EXPECT_EQ(out, nullptr);
    // The report is shared by all three calls, so this is the path written by the last one.
    EXPECT_EQ(Insert(report, 0), path);
}

}
