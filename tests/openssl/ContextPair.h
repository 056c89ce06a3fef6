#pragma once

#include <cstdint>

#include "OpenSslTestSupport.h"
#include "ZContextPair.h"
#include "zutils/ZOpenSslUserContext.h"
#include "zutils/ZRef.h"
#include "zutils/ZSslPolicy.h"
#include "zutils/ZSslUserContextBase.h"

// The OpenSSL context behind an end (the ends here are all OpenSSL).
inline OpenSSL::ZSslUserContext* OpenSslOf(const ZContextEnd& end)
{
    return static_cast<OpenSSL::ZSslUserContext*>(end.context.get());
}

// An OpenSSL context made the way the library's factory makes one.
ZRef<ZSslUserContextBase> NewOpenSslContext(bool server, std::uint32_t flags,
                                            ZCertificateContextBase* certificate = nullptr,
                                            const wchar_t* target = L"localhost");

// Policies the tests use most: the platform checks the server certificate,
// or the application does.
inline constexpr std::uint32_t kChecking = ZSslPolicy::Tls12 | ZSslPolicy::Tls13;
inline constexpr std::uint32_t kTrusting = kChecking | ZSslPolicy::ApplicationChecksServer;

// Pairs whose server presents checked.pfx (a certificate whose revocation
// can be checked) to clients that trust the test CA.
class OpenSslPairTest : public OpenSslTest {
protected:
    void SetUp() override;
    ZContextPair Pair(std::uint32_t clientFlags, std::uint32_t serverFlags, const wchar_t* target = L"localhost");

    TrustTestCa trust;
    ZRef<ZCertificateContextBase> certificate;
};
