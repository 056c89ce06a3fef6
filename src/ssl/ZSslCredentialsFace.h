#pragma once

#include <cstdint>

#include "zutils/ISocketCredentials.h"
#include "zutils/ZRef.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZSslSocket.h"
#include "zutils/ZUnknown.h"

// What QueryInterface(IID_ISocketCredentials) of a TLS socket hands out: the
// context's credentials face, each call made under the socket's lock, since
// the receive pump may be running the same context on another thread. It
// keeps the socket (and so the context) alive.
class ZSslCredentialsFace : public ZUnknown<ISocketCredentials> {
public:
    explicit ZSslCredentialsFace(ZSslSocket* socket);

    bool GetSessionCache(IUnknown** out) override;
    void SetSessionCache(IUnknown* holder) override;
    bool VerifyPeerCertificate(ZCertificateBase** certificate, std::uint32_t* messageId,
                               IReportMessageParams** detail) override;
    bool GetPeerCertificate(ZCertificateBase** out, IReportMessageParams* error) override;
    bool GetLocalCertificate(ZCertificateBase** out, IReportMessageParams* error) override;
    bool GetSupportedParameters(std::uint32_t* protocols, ZUnicodeString* protocolNames,
                                ZUnicodeString* algorithmNames, std::uint32_t* minimumStrength,
                                std::uint32_t* maximumStrength) override;
    bool GetConnectionInfo(std::uint32_t* valid, ZUnicodeString* protocolName,
                           ZUnicodeString* cipherName, std::uint32_t* cipherStrength,
                           ZUnicodeString* hashName, std::uint32_t* hashStrength,
                           ZUnicodeString* exchangeName, std::uint32_t* exchangeStrength) override;
    // A copy of the context's record taken under the lock, owned by this
    // face until its next call.
    IReportMessageParams* GetLastError() override;
    ZUnicodeString GetProtocolNames(std::uint32_t mask) override;
    std::uint32_t WasSessionResumed(bool* beforeTls13) override;

private:
    template <class Call>
    auto UnderLock(Call call);

    ZRef<ZSslSocket> socket;
    ZReportMessageParams lastError;
};
