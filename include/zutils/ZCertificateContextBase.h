#pragma once

#include <cstdint>

#include "zutils/ZUnknown.h"

// Which cryptographic provider holds a certificate.
inline constexpr std::uint32_t ZCertificateKindCapi = 1;
inline constexpr std::uint32_t ZCertificateKindOpenSsl = 2;

// Owns one provider's native certificate handles (CAPI::ZCertificateContext,
// OpenSSL::ZCertificateContext). TLS contexts take one to present to the
// peer; certificate objects wrap one.
class ZCertificateContextBase : public ZUnknown<IUnknown> {
public:
    // ZCertificateKindCapi or ZCertificateKindOpenSsl.
    virtual std::uint32_t GetKind() = 0;
};
