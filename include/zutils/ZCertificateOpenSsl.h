#pragma once

#include <cstdint>

#include "zutils/ZCertificateBase.h"
#include "zutils/ZExport.h"
#include "zutils/ZOpenSslCertificateContext.h"
#include "zutils/ZOpenSslHandles.h"
#include "zutils/ZRef.h"
#include "zutils/ZUnicodeString.h"

namespace OpenSSL {

// A certificate held by OpenSSL: loaded from a key file (PKCS #12) with its
// companion certificate file, or wrapping a context (a peer's certificate,
// say). Files are read and written through the library's own file layer,
// so paths are never converted to a code page, and the password reaches
// OpenSSL as UTF-8, as the openssl command and Windows encode it.
class ZUTILS_API ZCertificate : public ZCertificateBase {
public:
    // References context when it is of kind ZCertificateKindOpenSsl;
    // otherwise starts empty.
    explicit ZCertificate(ZCertificateContextBase* context);
    ~ZCertificate() override;
    ZCertificate(const ZCertificate&) = delete;
    ZCertificate& operator=(const ZCertificate&) = delete;

    // spec is always a key file path; a companion ".crt" or ".cer" beside it
    // must hold the certificate of the file's key.
    bool Load(const wchar_t* spec, const wchar_t* password, IReportMessageParams* report) override;
    bool Load(const wchar_t* spec, IReportMessageParams* report) override;
    // Each file is written beside its place and then moved over it, so a
    // failed write keeps the old file.
    bool Save(const wchar_t* path, IReportMessageParams* report) override;
    ZCertificateContextBase* GetContext() override;
    // The same encoded certificate, byte for byte.
    bool IsSameCertificate(ZCertificateContextBase* other) override;
    bool GetEncoded(IBuffer* out) override;
    bool GetInfo(ZCertificateInfo& out, unsigned flags) override;
    bool GetThumbprint(ZUnicodeString& out) override;
    bool HasExtendedKeyUsage(unsigned flags) override;
    // Not offered by this form: false, with ERROR_NOT_SUPPORTED recorded.
    // VerifyWithPlatform checks an OpenSSL certificate with the platform.
    bool VerifyChain(unsigned chainFlags, unsigned policy, unsigned authType, const wchar_t* serverName,
                     ZCertificateStatus* status) override;
    bool GetExpiry(_FILETIME* notAfter) override;
    void SetExportPassword(const wchar_t* password) override;

    // A certificate request Save writes beside the key file (".csr"); the
    // object takes it over. Null removes it.
    void SetRequest(X509_REQ* request) noexcept;
    // The certificate in use, not referenced for the caller; may be null.
    X509* GetCertificate() const noexcept;

private:
    ZRef<ZCertificateContext> context;
    ZOwnedX509Req request;
    ZUnicodeString exportPassword;
};

}

// What VerifyWithPlatform found: failed is 1 unless the chain verified;
// status holds the platform's verdict.
struct ZPlatformVerifyResult {
    std::uint32_t failed = 1;
    ZCertificateStatus status;
};

// A CryptoAPI certificate object of the same encoded certificate; false
// when none could be made.
ZUTILS_API bool ConvertToCapiCertificate(X509* certificate, ZCertificateBase** out);

// Verifies an OpenSSL certificate through the platform's chain engine
// (ZCertificateBase::VerifyChain with revocation checking of the whole
// chain and the SSL policy): as a client certificate when this end is the
// server, else as a server certificate for serverName. untrusted (may be
// null) holds the intermediates the peer sent, which chain building may
// use. True when the chain verified.
ZUTILS_API bool VerifyWithPlatform(X509* certificate, bool thisEndIsServer, const wchar_t* serverName,
                                   ZPlatformVerifyResult* result, stack_st_X509* untrusted = nullptr);
