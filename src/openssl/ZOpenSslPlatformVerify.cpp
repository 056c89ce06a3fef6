/*
 * Lets Windows judge a certificate held by OpenSSL. The X509 is written out as DER and read back
 * as a CAPI certificate, the untrusted certificates go into a memory store for the chain, and
 * VerifyChain gives the verdict for the TLS policy. The outcome is the return value and, if the
 * caller passed one, a ZPlatformVerifyResult.
 */
#include <windows.h>
#include <wincrypt.h>

#include <vector>

#include "cert/ZCryptHandles.h"
#include "openssl/ZOpenSsl.h"
#include "zutils/ZCapiCertificate.h"
#include "zutils/ZCertificateFactory.h"
#include "zutils/ZCertificateOpenSsl.h"
#include "zutils/ZRef.h"

namespace {

bool Encode(X509* certificate, std::vector<unsigned char>& out)
{
    // With a null target i2d_X509 only reports the DER size; the second call must write exactly
    // that many bytes.
    const int length = certificate != nullptr ? ZOpenSsl().i2d_X509(certificate, nullptr) : 0;
    if (length <= 0)
        return false;
    out.resize(static_cast<size_t>(length));
    // i2d_X509 moves the pointer it gets past the output, so it works on a copy.
    unsigned char* cursor = out.data();
    return ZOpenSsl().i2d_X509(certificate, &cursor) == length;
}

// A memory store holding the certificates of untrusted.
ZCertStore ChainStore(stack_st_X509* untrusted)
{
    ZCertStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(untrusted);
    const int count = stack != nullptr ? ZOpenSsl().OPENSSL_sk_num(stack) : 0;
    for (int i = 0; store && i < count; ++i) {
        std::vector<unsigned char> encoded;
        // A certificate that does not encode is left out and the rest still go in; a duplicate
        // keeps the entry already there.
        if (Encode(static_cast<X509*>(ZOpenSsl().OPENSSL_sk_value(stack, i)), encoded))
            CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, encoded.data(),
                                             static_cast<DWORD>(encoded.size()), CERT_STORE_ADD_USE_EXISTING,
                                             nullptr);
    }
    return store;
}

}

bool ConvertToCapiCertificate(X509* certificate, ZCertificateBase** out)
{
    if (out == nullptr)
        return false;
    *out = nullptr;
    std::vector<unsigned char> encoded;
    if (!Encode(certificate, encoded))
        return false;
    return CreateCertificateFromEncoded(X509_ASN_ENCODING, encoded.data(), static_cast<unsigned>(encoded.size()),
                                        out) == 0
        && *out != nullptr;
}

bool VerifyWithPlatform(X509* certificate, bool thisEndIsServer, const wchar_t* serverName,
                        ZPlatformVerifyResult* result, stack_st_X509* untrusted)
{
    ZPlatformVerifyResult local;
    ZPlatformVerifyResult& verdict = result != nullptr ? *result : local;
    // Set to failed first, so an early return does not leave an old verdict in the caller's
    // result.
    verdict.failed = 1;
    verdict.status.Reset();
    ZRef<ZCertificateBase> converted;
    if (!ConvertToCapiCertificate(certificate, converted.put())) {
        verdict.status.Record(ZLastErrorOr(static_cast<unsigned>(CRYPT_E_ASN1_BADTAG)));
        return false;
    }
    if (untrusted != nullptr) {
        ZCertStore store = ChainStore(untrusted);
        static_cast<CAPI::ZCertificate*>(converted.get())->SetChainStore(store.get());
    }
    // The usage asked for is the peer's: a server checks for client authentication, a client for
    // server authentication.
    const bool verified = converted->VerifyChain(
        ZCertificateChain::RevocationChain, ZCertificateChain::PolicySsl,
        thisEndIsServer ? ZCertificateChain::AuthClient : ZCertificateChain::AuthServer, serverName,
        &verdict.status);
    verdict.failed = verified ? 0 : 1;
    return verified;
}
