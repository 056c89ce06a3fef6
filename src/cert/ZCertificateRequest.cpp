/*
 * Builds a PKCS #10 certificate request for the RSA key of an existing certificate, and turns
 * request bytes into PEM text. BuildCertificateRequest opens the private key through ZSigningKey,
 * joins the encoded parts into a body, has Sign sign it with sha256RSA and appends the result to
 * the caller's buffer. Writing is a separate step: WriteCertificateRequest passes such bytes
 * through BuildPemRequest, which uses Base64Encode, and stores the text at a path.
 */
#include "zutils/ZCertificateRequest.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "cert/ZCryptHandles.h"
#include "cert/ZReplaceFile.h"
#include "zutils/IBuffer.h"
#include "zutils/IReportMessageParams.h"
#include "zutils/ZCertificateBase.h"
#include "zutils/ZStatusCodes.h"
#include "zutils/ZString.h"

namespace {

// These are arrays and not pointers, so sizeof gives the text length plus the terminating null;
// the uses below subtract 1 for it.
const char kHeader[] = "-----BEGIN NEW CERTIFICATE REQUEST-----";
const char kFooter[] = "-----END NEW CERTIFICATE REQUEST-----";
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint64_t kLineLength = 64;

// Returns true only for code 0, so callers can record an outcome and return it in one statement.
bool Report(IReportMessageParams* report, unsigned code)
{
    if (report != nullptr)
        report->Reset(code);
    return code == 0;
}

// Writes length + 2 bytes without a bounds check; the buffer size computed in BuildPemRequest has
// to account for them.
void AppendLine(char*& cursor, const char* text, size_t length)
{
    std::memcpy(cursor, text, length);
    cursor += length;
    *cursor++ = '\r';
    *cursor++ = '\n';
}

// A DER length and the tag in front of content.
std::vector<BYTE> Tagged(BYTE tag, const std::vector<BYTE>& content)
{
    std::vector<BYTE> out{tag};
    const size_t length = content.size();
    if (length < 0x80) {
        out.push_back(static_cast<BYTE>(length));
    } else {
        // Long form: the digits are collected lowest first and written highest first. A length of
        // 300 (0x12C) gives the digits 2C, 01 and is written as 82 01 2C, where 82 says that two
        // length bytes follow.
        BYTE digits[sizeof(size_t)];
        int count = 0;
        for (size_t rest = length; rest != 0; rest >>= 8)
            digits[count++] = static_cast<BYTE>(rest);
        out.push_back(static_cast<BYTE>(0x80 | count));
        while (count > 0)
            out.push_back(digits[--count]);
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

bool Encode(LPCSTR type, const void* value, std::vector<BYTE>& out)
{
    DWORD size = 0;
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, type, value, 0, nullptr, nullptr, &size))
        return false;
    out.resize(size);
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, type, value, 0, nullptr, out.data(), &size))
        return false;
    // The first call may ask for more room than the encoding takes, so the vector is cut to the
    // size actually written. Left-over bytes would corrupt the request they are inserted into.
    out.resize(size);
    return true;
}

// Turns a subject such as CN=host into an encoded X.500 name, ready to be placed in the request
// body unchanged.
bool EncodeName(const wchar_t* subject, std::vector<BYTE>& out)
{
    DWORD size = 0;
    if (!CertStrToNameW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr))
        return false;
    out.resize(size);
    if (!CertStrToNameW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, nullptr, out.data(), &size, nullptr))
        return false;
    out.resize(size);
    return true;
}

// The private key as something CryptSignCertificate can sign sha256RSA
// with. A CryptoAPI key is opened again through the RSA and AES provider:
// the providers of type PROV_RSA_FULL, where imports put keys, have no
// SHA-256. Wine records key spec 3, which no provider knows; the spec that
// opens a key is used then.
class ZSigningKey {
public:
    bool Open(PCCERT_CONTEXT certificate)
    {
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
        BOOL mustFree = FALSE;
        if (!CryptAcquireCertificatePrivateKey(certificate,
                CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &handle, &spec, &mustFree))
            return false;
        if (spec == CERT_NCRYPT_KEY_SPEC) {
            // The handle is owned only when mustFree says so; otherwise it belongs to the
            // certificate context, which must then outlive this object.
            if (mustFree)
                cng.reset(handle);
            key = handle;
            return true;
        }
        if (mustFree)
            acquired.reset(handle);
        key = handle;
        std::vector<BYTE> bytes;
        if (!ZReadCertificateProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, bytes))
            return false;
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(bytes.data());
        if (info->dwProvType != PROV_RSA_AES) {
            HCRYPTPROV reopened = 0;
            // Opens the same container by name, keeping the machine bit so that the search runs in
            // the key set where the container lives.
            if (!CryptAcquireContextW(&reopened, info->pwszContainerName, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                    CRYPT_SILENT | (info->dwFlags & CRYPT_MACHINE_KEYSET)))
                return false;
            aes.reset(reopened);
            key = reopened;
        }
        return ChooseSpec();
    }

    // The handle is borrowed from this object and closes with it.
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE Handle() const noexcept { return key; }
    DWORD Spec() const noexcept { return spec; }

private:
    // A recorded spec of exchange or signature is kept. For any other value both are tried,
    // exchange first, and the first that opens a key is stored; the probe key itself is not needed
    // and is destroyed.
    bool ChooseSpec()
    {
        if (spec == AT_KEYEXCHANGE || spec == AT_SIGNATURE)
            return true;
        for (DWORD candidate : {static_cast<DWORD>(AT_KEYEXCHANGE), static_cast<DWORD>(AT_SIGNATURE)}) {
            HCRYPTKEY probe = 0;
            if (CryptGetUserKey(key, candidate, &probe)) {
                CryptDestroyKey(probe);
                spec = candidate;
                return true;
            }
        }
        return false;
    }

    // The original and the reopened provider can be held at the same time, so each has its own
    // owner. The key field is a plain copy of whichever handle is to be used and closes nothing.
    ZCryptProv acquired;
    ZCryptProv aes;
    ZNCryptHandle cng;
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD spec = 0;
};

// The same algorithm identifier goes into the signing call and into the output, since a verifier
// relies on the one written there. The content structure only points at toBeSigned and signature,
// so both have to live until Encode returns.
bool Sign(const ZSigningKey& key, const std::vector<BYTE>& toBeSigned, std::vector<BYTE>& request)
{
    CRYPT_ALGORITHM_IDENTIFIER algorithm{};
    algorithm.pszObjId = const_cast<char*>(szOID_RSA_SHA256RSA);
    DWORD size = 0;
    if (!CryptSignCertificate(key.Handle(), key.Spec(), X509_ASN_ENCODING, toBeSigned.data(),
            static_cast<DWORD>(toBeSigned.size()), &algorithm, nullptr, nullptr, &size))
        return false;
    std::vector<BYTE> signature(size);
    if (!CryptSignCertificate(key.Handle(), key.Spec(), X509_ASN_ENCODING, toBeSigned.data(),
            static_cast<DWORD>(toBeSigned.size()), &algorithm, nullptr, signature.data(), &size))
        return false;
    CERT_SIGNED_CONTENT_INFO content{};
    content.ToBeSigned.cbData = static_cast<DWORD>(toBeSigned.size());
    content.ToBeSigned.pbData = const_cast<BYTE*>(toBeSigned.data());
    content.SignatureAlgorithm = algorithm;
    content.Signature.cbData = size;
    content.Signature.pbData = signature.data();
    return Encode(X509_CERT, &content, request);
}

}

bool Base64Encode(const unsigned char* data, size_t length, ZString& out)
{
    // Keeps the size computed next from wrapping around size_t.
    if (length > (static_cast<size_t>(-1) - 2) / 4 * 3)
        return false;
    const size_t encoded = (length + 2) / 3 * 4;
    char* cursor = out.GetBuffer(encoded);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes become four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46, which is TWFu.
        const unsigned group = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        *cursor++ = kAlphabet[(group >> 18) & 63];
        *cursor++ = kAlphabet[(group >> 12) & 63];
        *cursor++ = kAlphabet[(group >> 6) & 63];
        *cursor++ = kAlphabet[group & 63];
    }
    // One or two bytes are left, and the missing ones count as zero. 4D alone gives TQ==, and 4D
    // 61 gives TWE=.
    if (i < length) {
        const bool two = i + 1 < length;
        const unsigned group = (data[i] << 16) | (two ? data[i + 1] << 8 : 0);
        *cursor++ = kAlphabet[(group >> 18) & 63];
        *cursor++ = kAlphabet[(group >> 12) & 63];
        *cursor++ = two ? kAlphabet[(group >> 6) & 63] : '=';
        *cursor++ = '=';
    }
    out.ReleaseBuffer(encoded);
    return true;
}

// On success *text is a new[] array that the caller must free with delete[], and textLength leaves
// out the terminating null. On failure neither is written.
bool BuildPemRequest(const unsigned char* der, unsigned length, unsigned format, char** text, unsigned* textLength,
                     IReportMessageParams* report)
{
    if (der == nullptr || length == 0 || format != ZCertificateRequestPem || text == nullptr)
        return Report(report, ERROR_INVALID_PARAMETER);
    // Counted in 64 bits: the text of a request near 4 GiB outgrows the
    // 32-bit length.
    const std::uint64_t encodedLength = (static_cast<std::uint64_t>(length) + 2) / 3 * 4;
    const std::uint64_t lines = (encodedLength + kLineLength - 1) / kLineLength;
    // Each line takes two more bytes for its CR and LF, header and footer included. For 100 bytes
    // of DER the Base64 text is 136 characters on 3 lines, so the size is 39 + 37 + 136 + 2 * 5 =
    // 222.
    const std::uint64_t size = (sizeof kHeader - 1) + (sizeof kFooter - 1) + encodedLength + 2 * (2 + lines);
    // The largest 32-bit value is refused too, which leaves room for the terminating null.
    if (size >= 0xFFFFFFFFu)
        return Report(report, ERROR_INVALID_PARAMETER);
    ZString encoded;
    if (!Base64Encode(der, length, encoded))
        return Report(report, ERROR_INVALID_PARAMETER);
    std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(size) + 1]);
    char* cursor = buffer.get();
    AppendLine(cursor, kHeader, sizeof kHeader - 1);
    const char* base64 = encoded;
    // The last line may be shorter: 136 characters are written as 64, 64 and 8.
    for (std::uint64_t done = 0; done < encodedLength; done += kLineLength) {
        const std::uint64_t piece = encodedLength - done < kLineLength ? encodedLength - done : kLineLength;
        AppendLine(cursor, base64 + done, static_cast<size_t>(piece));
    }
    AppendLine(cursor, kFooter, sizeof kFooter - 1);
    *cursor = '\0';
    *text = buffer.release();
    if (textLength != nullptr)
        *textLength = static_cast<unsigned>(size);
    return Report(report, 0);
}

bool WriteCertificateRequest(const wchar_t* path, const unsigned char* der, unsigned length,
                             IReportMessageParams* report)
{
    char* text = nullptr;
    unsigned textLength = 0;
    if (!BuildPemRequest(der, length, ZCertificateRequestPem, &text, &textLength, report))
        return false;
    // Takes over the array from BuildPemRequest, so it is freed whether or not the write succeeds.
    std::unique_ptr<char[]> owned(text);
    if (!ZWriteFileReplacing(path, text, textLength))
        return Report(report, GetLastError());
    return Report(report, 0);
}

// The subject comes from the caller and not from the certificate, which supplies only the key
// pair. The request is appended to der, so bytes already in that buffer stay in front of it.
bool BuildCertificateRequest(ZCertificateBase* certificate, const wchar_t* subject, IBuffer* der,
                             IReportMessageParams* report)
{
    PCCERT_CONTEXT capi = ZCapiCertificateOf(certificate);
    if (capi == nullptr)
        return Report(report, ZUTILS_E_NO_CERTIFICATE);
    if (subject == nullptr || der == nullptr)
        return Report(report, ERROR_INVALID_PARAMETER);
    const CERT_PUBLIC_KEY_INFO& publicKey = capi->pCertInfo->SubjectPublicKeyInfo;
    // Sign uses sha256RSA for every request, so other key types are turned away before the private
    // key is opened.
    if (std::strcmp(publicKey.Algorithm.pszObjId, szOID_RSA_RSA) != 0) {
        Report(report, ZUTILS_E_KEY_ALGORITHM_NOT_SUPPORTED);
        if (report != nullptr)
            report->AddInsert(publicKey.Algorithm.pszObjId);
        return false;
    }
    ZSigningKey key;
    if (!key.Open(capi))
        return Report(report, ZLastErrorOr(ZUTILS_E_NO_PRIVATE_KEY));
    // CertificationRequestInfo: version 0, subject, the certificate's
    // public key, no attributes.
    std::vector<BYTE> body{0x02, 0x01, 0x00};
    std::vector<BYTE> part;
    if (!EncodeName(subject, part))
        return Report(report, ZLastErrorOr(static_cast<unsigned>(CRYPT_E_INVALID_X500_STRING)));
    body.insert(body.end(), part.begin(), part.end());
    if (!Encode(X509_PUBLIC_KEY_INFO, &publicKey, part))
        return Report(report, ZLastErrorOr(static_cast<unsigned>(CRYPT_E_ASN1_ERROR)));
    body.insert(body.end(), part.begin(), part.end());
    // The attributes field must be present even when it is empty, hence its tag followed by a zero
    // length.
    body.push_back(0xA0);
    body.push_back(0x00);
    std::vector<BYTE> request;
    // The signature covers the body together with its SEQUENCE tag and length, so it is wrapped
    // before signing and those same bytes go into the request.
    if (!Sign(key, Tagged(0x30, body), request))
        return Report(report, ZLastErrorOr(ZUTILS_E_NO_PRIVATE_KEY));
    der->Append(request.data(), request.size(), 0);
    return Report(report, 0);
}
