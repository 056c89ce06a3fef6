#pragma once

#include <cstdint>

class ZCertificateContextBase;
class ZSslUserContextBase;

// The two providers behind CreateSslUserContext. Each factory is called only
// after CreateSslUserContext has checked the certificate's kind, with a
// non-null out; it returns 0 and stores the new context (the creator's
// reference) in *out, or returns a failure status and leaves *out null.
namespace ZSslProviders {

// The Schannel context (kind 1); certificate, when given, is of kind 1.
std::uint32_t CreateSchannelContext(bool isServer, ZCertificateContextBase* certificate,
                                    std::uint32_t flags, ZSslUserContextBase** out);

// Whether the program has made OpenSSL's entry points available.
bool IsOpenSslAvailable();

// The OpenSSL context (any other kind); only asked when IsOpenSslAvailable,
// certificate, when given, is of kind 2.
std::uint32_t CreateOpenSslContext(bool isServer, ZCertificateContextBase* certificate,
                                   std::uint32_t flags, ZSslUserContextBase** out);

}
