#include "zutils/ZCertificateOpenSsl.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "cert/ZCertificateReport.h"
#include "cert/ZCompanionFile.h"
#include "cert/ZReadKeyFile.h"
#include "cert/ZReplaceFile.h"
#include "openssl/ZOpenSsl.h"
#include "zutils/IBuffer.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZCapiCertificateStore.h"
#include "zutils/ZDateTime.h"
#include "zutils/ZHexDump.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"
#include "zutils/ZString.h"
#include "zutils/ZUtf8.h"

namespace {

// OpenSSL's object identifiers and constants used here.
constexpr int kNidCommonName = 13;
constexpr int kNidCountry = 14;
constexpr int kNidLocality = 15;
constexpr int kNidState = 16;
constexpr int kNidOrganization = 17;
constexpr int kNidOrganizationalUnit = 18;
constexpr int kNidEmail = 48;
constexpr int kNidExtendedKeyUsage = 126;
constexpr int kNidServerAuth = 129;
constexpr int kNidClientAuth = 130;
constexpr int kNegativeInteger = 0x102; // V_ASN1_NEG_INTEGER
constexpr int kBioReset = 1;            // BIO_CTRL_RESET
constexpr int kBioPending = 10;         // BIO_CTRL_PENDING
constexpr unsigned kShortDates = 1;
constexpr unsigned kGroupedSerial = 2;
constexpr unsigned kServerUsage = 2;
constexpr int kLargestMemoryFile = 0x7FFFFFFF;

void Report(IReportMessageParams* report, unsigned code)
{
    if (report != nullptr)
        report->Reset(code);
}

// The one-line text of a platform or library code.
std::wstring MessageText(unsigned error)
{
    ZReportMessageParams message(error, ZLibraryModule());
    return message.GetMessageSingleLineTrimmed();
}

std::wstring Wide(const std::string& text)
{
    return std::wstring(ZDecodeUTF8(text.data(), text.size(), nullptr));
}

// "The certificate <path> could not be loaded: <OpenSSL's reason>".
bool FailLoad(IReportMessageParams* report, const wchar_t* path, const std::wstring& cause)
{
    if (report != nullptr) {
        report->Reset(ZUTILS_E_CERTIFICATE_NOT_LOADED);
        report->AddInsert(path);
        report->AddInsert(cause);
    }
    return false;
}

bool FailLoad(IReportMessageParams* report, const wchar_t* path, IReportMessageParams& cause)
{
    ZReportCertificateNotLoaded(report, path, cause);
    return false;
}

bool FailLoad(IReportMessageParams* report, const wchar_t* path, unsigned cause)
{
    ZReportCertificateNotLoaded(report, path, cause);
    return false;
}

bool FailSave(IReportMessageParams* report, const wchar_t* path, const std::wstring& cause)
{
    if (report != nullptr) {
        report->Reset(ZUTILS_E_OPENSSL_WRITE_FAILED);
        report->AddInsert(path);
        report->AddInsert(cause);
    }
    return false;
}

// The text of the error OpenSSL just raised, and an empty queue.
std::wstring OpenSslCause()
{
    std::string text;
    ZTakeOpenSslError(text);
    return Wide(text.empty() ? std::string("OpenSSL reported no error") : text);
}

// A read-only memory BIO over bytes, which must outlive it.
ZOwnedBio MemoryBio(ZBasicBuffer& bytes)
{
    if (bytes.GetDataLength() > static_cast<size_t>(kLargestMemoryFile))
        return ZOwnedBio();
    return ZOwnedBio(ZOpenSsl().BIO_new_mem_buf(bytes.GetData(), static_cast<int>(bytes.GetDataLength())));
}

// The companion file as PEM, else as DER; the two error texts when both
// fail.
ZOwnedX509 ReadCompanion(ZBasicBuffer& bytes, std::wstring& pemError, std::wstring& derError)
{
    const ZOpenSslFunctions& ssl = ZOpenSsl();
    ZOwnedBio bio = MemoryBio(bytes);
    if (!bio) {
        pemError = derError = OpenSslCause();
        return ZOwnedX509();
    }
    ssl.ERR_clear_error();
    ZOwnedX509 certificate(ssl.PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (certificate)
        return certificate;
    pemError = OpenSslCause();
    ssl.BIO_ctrl(bio.get(), kBioReset, 0, nullptr);
    certificate.reset(ssl.d2i_X509_bio(bio.get(), nullptr));
    if (!certificate)
        derError = OpenSslCause();
    return certificate;
}

// Reads an attribute of name as text; true with an empty text when the
// attribute is missing, false when it cannot be read.
bool NameAttribute(const X509_name_st* name, int nid, ZUnicodeString& out)
{
    const ZOpenSslFunctions& ssl = ZOpenSsl();
    out.Empty();
    const int index = name != nullptr ? ssl.X509_NAME_get_index_by_NID(name, nid, -1) : -1;
    if (index < 0)
        return true;
    const ASN1_STRING* data = ssl.X509_NAME_ENTRY_get_data(ssl.X509_NAME_get_entry(name, index));
    unsigned char* text = nullptr;
    const int length = data != nullptr ? ssl.ASN1_STRING_to_UTF8(&text, data) : -1;
    if (length < 0)
        return false;
    out = ZDecodeUTF8(reinterpret_cast<const char*>(text), static_cast<size_t>(length), nullptr);
    ssl.CRYPTO_free(text, __FILE__, __LINE__);
    return true;
}

// The serial number's magnitude, most significant byte first, in groups
// aligned at that end (flag 2) or as ":"-separated hex with a sign.
ZUnicodeString SerialText(const ASN1_INTEGER* serial, unsigned flags)
{
    const ZOpenSslFunctions& ssl = ZOpenSsl();
    const unsigned char* bytes = ssl.ASN1_STRING_get0_data(serial);
    int count = ssl.ASN1_STRING_length(serial);
    static const unsigned char zero = 0;
    if (bytes == nullptr || count <= 0) {
        bytes = &zero;
        count = 1;
    }
    if (!(flags & kGroupedSerial)) {
        ZUnicodeString text(ssl.ASN1_STRING_type(serial) == kNegativeInteger ? L"-" : L"");
        text += FormatHex(bytes, static_cast<size_t>(count), 0);
        return text;
    }
    ZUnicodeString text;
    for (int index = 0; index < count; ++index) {
        if (index % 2 == 0 && index != 0)
            text += L' ';
        text += FormatHex(&bytes[index], 1, FormatHexUpperCase);
    }
    return text;
}

bool EncodedBytes(X509* certificate, std::vector<unsigned char>& out)
{
    const int length = ZOpenSsl().i2d_X509(certificate, nullptr);
    if (length <= 0)
        return false;
    out.resize(static_cast<size_t>(length));
    unsigned char* cursor = out.data();
    return ZOpenSsl().i2d_X509(certificate, &cursor) == length;
}

// Everything pending in a memory BIO.
bool DrainBio(BIO* bio, ZBasicBuffer& out)
{
    const long pending = ZOpenSsl().BIO_ctrl(bio, kBioPending, 0, nullptr);
    if (pending <= 0 || pending > kLargestMemoryFile)
        return false;
    std::uint8_t* target = out.Append(nullptr, static_cast<size_t>(pending), 0);
    return ZOpenSsl().BIO_read(bio, target, static_cast<int>(pending)) == pending;
}

bool WriteReplacing(const wchar_t* path, ZBasicBuffer& bytes, IReportMessageParams* report)
{
    if (ZWriteFileReplacing(path, bytes.GetData(), bytes.GetDataLength()))
        return true;
    return FailSave(report, path, MessageText(GetLastError()));
}

}

namespace OpenSSL {

ZCertificate::ZCertificate(ZCertificateContextBase* given)
{
    exportPassword.SetSensitive(Str::Sensitive);
    if (given != nullptr && given->GetKind() == ZCertificateKindOpenSsl)
        context = ZShareRef(static_cast<ZCertificateContext*>(given));
}

ZCertificate::~ZCertificate() = default;

X509* ZCertificate::GetCertificate() const noexcept
{
    return context ? context->GetCertificate() : nullptr;
}

ZCertificateContextBase* ZCertificate::GetContext()
{
    return context.get();
}

bool ZCertificate::Load(const wchar_t* spec, IReportMessageParams* report)
{
    return Load(spec, L"", report);
}

bool ZCertificate::Load(const wchar_t* spec, const wchar_t* password, IReportMessageParams* report)
{
    const ZOpenSslFunctions& ssl = ZOpenSsl();
    const wchar_t* path = spec != nullptr ? spec : L"";
    ZString secret;
    if (!ZSensitiveUtf8(password, secret))
        return FailLoad(report, path, ERROR_NO_UNICODE_TRANSLATION);
    ZBasicBuffer file(0, true);
    ZReportMessageParams inner;
    if (!ZReadKeyFile(path, file, &inner))
        return FailLoad(report, path, inner);

    ssl.ERR_clear_error();
    ZOwnedBio bio = MemoryBio(file);
    ZOwnedPkcs12 pkcs12(bio ? ssl.d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
    ZOwnedEvpPkey key;
    ZOwnedX509 certificate;
    ZOwnedX509Stack authorities;
    if (!pkcs12 || ssl.PKCS12_parse(pkcs12.get(), secret, key.put(), certificate.put(), authorities.put()) != 1)
        return FailLoad(report, path, OpenSslCause());
    if (!certificate)
        return FailLoad(report, path, ZUTILS_E_NO_CERTIFICATE);

    const ZUnicodeString companion = ZFindCompanion(path);
    if (!companion.IsEmpty()) {
        ZBasicBuffer companionBytes(0, false);
        if (!ZReadKeyFile(companion, companionBytes, &inner))
            return FailLoad(report, companion, inner);
        std::wstring pemError;
        std::wstring derError;
        ZOwnedX509 signedCertificate = ReadCompanion(companionBytes, pemError, derError);
        if (!signedCertificate) {
            ZReportMessageParams unreadable(ZUTILS_E_COMPANION_CERTIFICATE_UNREADABLE, ZLibraryModule());
            unreadable.AddInsert(pemError);
            unreadable.AddInsert(derError);
            return FailLoad(report, companion, unreadable);
        }
        // The companion takes the key file's certificate's place only when
        // it was signed for the same key.
        if (key && ssl.X509_check_private_key(signedCertificate.get(), key.get()) != 1) {
            ssl.ERR_clear_error();
            ZReportMessageParams mismatch(ZUTILS_E_COMPANION_KEY_MISMATCH, ZLibraryModule());
            mismatch.AddInsert(static_cast<const wchar_t*>(companion));
            mismatch.AddInsert(path);
            return FailLoad(report, path, mismatch);
        }
        certificate = std::move(signedCertificate);
    }
    context = ZAdoptRef(new ZCertificateContext(certificate.detach(), key.detach()));
    if (report != nullptr) {
        report->Reset(companion.IsEmpty() ? ZUTILS_I_CERTIFICATE_LOADED : ZUTILS_I_CERTIFICATE_LOADED_WITH_COMPANION);
        report->AddInsert(path);
        if (!companion.IsEmpty())
            report->AddInsert(static_cast<const wchar_t*>(companion));
    }
    return true;
}

bool ZCertificate::Save(const wchar_t* path, IReportMessageParams* report)
{
    const ZOpenSslFunctions& ssl = ZOpenSsl();
    if (path == nullptr)
        path = L"";
    if (GetCertificate() == nullptr)
        return FailSave(report, path, MessageText(ZUTILS_E_NO_CERTIFICATE));
    ZString secret;
    if (!ZSensitiveUtf8(exportPassword, secret))
        return FailSave(report, path, MessageText(ERROR_NO_UNICODE_TRANSLATION));
    ssl.ERR_clear_error();
    ZOwnedPkcs12 pkcs12(ssl.PKCS12_create(secret, nullptr, context->GetPrivateKey(), GetCertificate(), nullptr, 0, 0,
                                          0, 0, 0));
    const int length = pkcs12 ? ssl.i2d_PKCS12(pkcs12.get(), nullptr) : 0;
    if (length <= 0)
        return FailSave(report, path, OpenSslCause());
    ZBasicBuffer bytes(static_cast<size_t>(length), true);
    unsigned char* cursor = bytes.Append(nullptr, static_cast<size_t>(length), 0);
    if (ssl.i2d_PKCS12(pkcs12.get(), &cursor) != length)
        return FailSave(report, path, OpenSslCause());
    if (!WriteReplacing(path, bytes, report))
        return false;
    if (request) {
        ZUnicodeString requestPath(path);
        ReplacePfxExtension(requestPath, L".csr");
        ZOwnedBio pem(ssl.BIO_new(ssl.BIO_s_mem()));
        ZBasicBuffer text(0, false);
        if (!pem || ssl.PEM_write_bio_X509_REQ(pem.get(), request.get()) != 1 || !DrainBio(pem.get(), text))
            return FailSave(report, requestPath, OpenSslCause());
        if (!WriteReplacing(requestPath, text, report))
            return false;
    }
    Report(report, 0);
    return true;
}

bool ZCertificate::IsSameCertificate(ZCertificateContextBase* other)
{
    if (other == nullptr || other->GetKind() != ZCertificateKindOpenSsl || GetCertificate() == nullptr)
        return false;
    X509* theirs = static_cast<ZCertificateContext*>(other)->GetCertificate();
    std::vector<unsigned char> mine;
    std::vector<unsigned char> encoded;
    return theirs != nullptr && EncodedBytes(GetCertificate(), mine) && EncodedBytes(theirs, encoded)
        && mine == encoded;
}

bool ZCertificate::GetEncoded(IBuffer* out)
{
    std::vector<unsigned char> encoded;
    if (out == nullptr || GetCertificate() == nullptr || !EncodedBytes(GetCertificate(), encoded))
        return false;
    out->Append(encoded.data(), encoded.size(), 0);
    return true;
}

bool ZCertificate::GetInfo(ZCertificateInfo& out, unsigned flags)
{
    const ZOpenSslFunctions& ssl = ZOpenSsl();
    X509* certificate = GetCertificate();
    if (certificate == nullptr)
        return false;
    const X509_name_st* subject = ssl.X509_get_subject_name(certificate);
    const struct {
        int nid;
        ZUnicodeString ZCertificateInfo::*field;
    } names[] = {
        {kNidCommonName, &ZCertificateInfo::commonName},
        {kNidOrganization, &ZCertificateInfo::organization},
        {kNidOrganizationalUnit, &ZCertificateInfo::organizationalUnit},
        {kNidCountry, &ZCertificateInfo::country},
        {kNidLocality, &ZCertificateInfo::locality},
        {kNidState, &ZCertificateInfo::state},
        {kNidEmail, &ZCertificateInfo::email},
    };
    for (const auto& name : names) {
        if (!NameAttribute(subject, name.nid, out.*name.field))
            return false;
    }
    if (!NameAttribute(ssl.X509_get_issuer_name(certificate), kNidCommonName, out.issuerCommonName))
        return false;
    int aliasLength = 0;
    const unsigned char* alias = ssl.X509_alias_get0(certificate, &aliasLength);
    out.displayName = alias != nullptr && aliasLength > 0
        ? ZDecodeUTF8(reinterpret_cast<const char*>(alias), static_cast<size_t>(aliasLength), nullptr)
        : out.commonName;

    ZOwnedEvpPkey key(ssl.X509_get_pubkey(certificate));
    const int bits = key ? ssl.EVP_PKEY_get_bits(key.get()) : 0;
    if (bits <= 0)
        return false;
    out.keyBits = static_cast<std::uint32_t>(bits);
    out.serialNumber = SerialText(ssl.X509_get0_serialNumber(certificate), flags);
    FILETIME from{};
    FILETIME to{};
    if (!ZAsn1TimeToFileTime(ssl.X509_get0_notBefore(certificate), &from)
        || !ZAsn1TimeToFileTime(ssl.X509_get0_notAfter(certificate), &to))
        return false;
    const std::uint32_t dateFlags = (flags & kShortDates) ? ZDT_DATE | ZDT_SHORTDATE : ZDT_DATE | ZDT_TIME;
    ZFormatFileTime(&from, dateFlags, out.validFrom);
    ZFormatFileTime(&to, dateFlags, out.validTo);
    return GetThumbprint(out.thumbprint);
}

bool ZCertificate::GetThumbprint(ZUnicodeString& out)
{
    X509* certificate = GetCertificate();
    unsigned char digest[20] = {};
    unsigned int length = 0;
    if (certificate == nullptr
        || ZOpenSsl().X509_digest(certificate, ZOpenSsl().EVP_sha1(), digest, &length) != 1
        || length != sizeof digest)
        return false;
    out = FormatHex(digest, length, 0);
    return true;
}

bool ZCertificate::HasExtendedKeyUsage(unsigned flags)
{
    const ZOpenSslFunctions& ssl = ZOpenSsl();
    X509* certificate = GetCertificate();
    if (certificate == nullptr)
        return false;
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(
        ssl.X509_get_ext_d2i(certificate, kNidExtendedKeyUsage, nullptr, nullptr));
    if (usages == nullptr) {
        ssl.ERR_clear_error();
        return false;
    }
    const int wanted = (flags & kServerUsage) ? kNidServerAuth : kNidClientAuth;
    const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(usages);
    bool found = false;
    for (int i = 0; i < ssl.OPENSSL_sk_num(stack) && !found; ++i)
        found = ssl.OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(ssl.OPENSSL_sk_value(stack, i))) == wanted;
    ssl.EXTENDED_KEY_USAGE_free(usages);
    return found;
}

bool ZCertificate::VerifyChain(unsigned, unsigned, unsigned, const wchar_t*, ZCertificateStatus* status)
{
    if (status != nullptr)
        status->Record(ERROR_NOT_SUPPORTED);
    return false;
}

bool ZCertificate::GetExpiry(FILETIME* notAfter)
{
    X509* certificate = GetCertificate();
    FILETIME end{};
    if (certificate == nullptr || !ZAsn1TimeToFileTime(ZOpenSsl().X509_get0_notAfter(certificate), &end))
        return false;
    if (notAfter != nullptr)
        *notAfter = end;
    return true;
}

void ZCertificate::SetExportPassword(const wchar_t* password)
{
    exportPassword = password != nullptr ? password : L"";
}

void ZCertificate::SetRequest(X509_REQ* next) noexcept
{
    request.reset(next);
}

}
