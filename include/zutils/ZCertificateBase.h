#pragma once

#include <cstdint>
#include <string>

#include "zutils/ZExport.h"
#include "zutils/ZUnicodeString.h"
#include "zutils/ZUnknown.h"

class ZCertificateContextBase;
struct IBuffer;
struct IReportMessageParams;
struct _FILETIME;

// A certificate described for display (ZCertificateBase::GetInfo). Missing
// name attributes are empty.
struct ZCertificateInfo {
    ZUnicodeString displayName;
    ZUnicodeString commonName;
    ZUnicodeString organization;
    ZUnicodeString organizationalUnit;
    ZUnicodeString country;
    ZUnicodeString locality;
    ZUnicodeString state;
    ZUnicodeString email;
    std::uint32_t keyBits = 0;
    ZUnicodeString serialNumber;
    ZUnicodeString validFrom;
    ZUnicodeString validTo;
    ZUnicodeString issuerCommonName;
    ZUnicodeString thumbprint;
};

// The outcome of a platform verification: kind 0 nothing recorded, 1 a
// platform status with its code and one-line text.
struct ZCertificateStatus {
    std::uint32_t kind = 0;
    std::uint32_t code = 0;
    std::wstring text;

    // kind 1, code, and the code's single-line text.
    ZUTILS_API void Record(std::uint32_t status);
    ZUTILS_API void Reset();
};

// Chain verification arguments (VerifyChain).
namespace ZCertificateChain {
// chainFlags: revocation checking, by the platform's flag values.
inline constexpr std::uint32_t RevocationEndCertificate = 0x10000000;
inline constexpr std::uint32_t RevocationChain = 0x20000000;
inline constexpr std::uint32_t RevocationChainExcludeRoot = 0x40000000;
inline constexpr std::uint32_t RevocationCacheOnly = 0x80000000;
// policy
inline constexpr std::uint32_t PolicyBase = 1;
inline constexpr std::uint32_t PolicySsl = 4;
// authType
inline constexpr std::uint32_t AuthClient = 1;
inline constexpr std::uint32_t AuthServer = 2;
}

// An X.509 certificate whichever provider holds it (CAPI::ZCertificate,
// OpenSSL::ZCertificate): loading from a system store or a key file,
// saving, description, fingerprints, identity, extended key usage and
// platform chain verification. Used by one thread at a time.
class ZCertificateBase : public ZUnknown<IUnknown> {
public:
    // spec: "capi::<store>::<subject common name>", or a key file path.
    virtual bool Load(const wchar_t* spec, const wchar_t* password,
                      IReportMessageParams* report) = 0;
    // The same with an empty password.
    virtual bool Load(const wchar_t* spec, IReportMessageParams* report) = 0;
    // Writes the certificate and key file, protected with the export
    // password, and a pending request beside it.
    virtual bool Save(const wchar_t* path, IReportMessageParams* report) = 0;
    // Not referenced for the caller; may be null.
    virtual ZCertificateContextBase* GetContext() = 0;
    virtual bool IsSameCertificate(ZCertificateContextBase* other) = 0;
    // Appends the DER encoding to out.
    virtual bool GetEncoded(IBuffer* out) = 0;
    // flags bit 1: short dates; bit 2: serial number in groups.
    virtual bool GetInfo(ZCertificateInfo& out, unsigned flags) = 0;
    // SHA-1 fingerprint, lower case, ":" between bytes.
    virtual bool GetThumbprint(ZUnicodeString& out) = 0;
    // flags bit 2: server authentication, otherwise client authentication.
    virtual bool HasExtendedKeyUsage(unsigned flags) = 0;
    // See ZCertificateChain for the arguments.
    virtual bool VerifyChain(unsigned chainFlags, unsigned policy, unsigned authType,
                             const wchar_t* serverName, ZCertificateStatus* status) = 0;
    // End of validity (UTC); notAfter may be null.
    virtual bool GetExpiry(_FILETIME* notAfter) = 0;
    // The password that protects the key in files Save writes; kept as a
    // sensitive string.
    virtual void SetExportPassword(const wchar_t* password) = 0;
};
