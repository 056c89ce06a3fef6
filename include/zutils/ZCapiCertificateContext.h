#pragma once

#include <cstdint>

#include "zutils/ZCapiHandles.h"
#include "zutils/ZCertificateContextBase.h"
#include "zutils/ZExport.h"

namespace CAPI {

// A CryptoAPI certificate context (kind ZCertificateKindCapi) held by its
// own duplicate.
class ZUTILS_API ZCertificateContext : public ZCertificateContextBase {
public:
    // Keeps a duplicate of certificate; null stays null.
    explicit ZCertificateContext(const _CERT_CONTEXT* certificate);
    ZCertificateContext(const ZCertificateContext&) = delete;
    ZCertificateContext& operator=(const ZCertificateContext&) = delete;

    std::uint32_t GetKind() override;

    // Not duplicated for the caller; may be null.
    const _CERT_CONTEXT* GetCertificate() const noexcept { return certificate.get(); }

private:
    ZCertContext certificate;
};

}
