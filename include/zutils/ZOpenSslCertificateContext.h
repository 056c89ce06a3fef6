#pragma once

#include <cstdint>

#include "zutils/ZCertificateContextBase.h"
#include "zutils/ZExport.h"
#include "zutils/ZOpenSslHandles.h"

namespace OpenSSL {

// An OpenSSL certificate with its private key (kind ZCertificateKindOpenSsl):
// what an OpenSSL TLS context presents to its peer.
class ZUTILS_API ZCertificateContext : public ZCertificateContextBase {
public:
    // Takes over one reference to each; either may be null.
    ZCertificateContext(X509* certificate, EVP_PKEY* privateKey) noexcept;
    // Frees the key, then the certificate.
    ~ZCertificateContext() override;
    ZCertificateContext(const ZCertificateContext&) = delete;
    ZCertificateContext& operator=(const ZCertificateContext&) = delete;

    std::uint32_t GetKind() override;

    // Not referenced for the caller; may be null.
    X509* GetCertificate() const noexcept { return certificate.get(); }
    EVP_PKEY* GetPrivateKey() const noexcept { return privateKey.get(); }

private:
    // Declared in this order so that the key goes first.
    ZOwnedX509 certificate;
    ZOwnedEvpPkey privateKey;
};

}
