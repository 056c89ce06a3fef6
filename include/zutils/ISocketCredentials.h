#pragma once

#include <cstdint>

#include <guiddef.h>
#include <unknwn.h>

#include "zutils/ZUnicodeString.h"

class ZCertificateBase;
struct IReportMessageParams;

// {816A973D-EBBB-461A-9B94-BE2AFBA5A9EC}: asked of a ZSslSocket, the
// credentials face of its current security context.
inline constexpr GUID IID_ISocketCredentials = {
    0x816A973D, 0xEBBB, 0x461A, {0x9B, 0x94, 0xBE, 0x2A, 0xFB, 0xA5, 0xA9, 0xEC}};

// What an application asks of an established connection: its certificates,
// the negotiated parameters, and the credential holder that lets another
// connection share this one's provider credentials and session.
struct ISocketCredentials : IUnknown {
    // *out receives a new reference to an immutable holder.
    virtual bool GetSessionCache(IUnknown** out) = 0;
    // Before the handshake: use the holder's credentials instead of
    // acquiring new ones. A holder of another provider or side is ignored.
    virtual void SetSessionCache(IUnknown* holder) = 0;
    // Fetches the peer certificate and verifies it through the platform's
    // chain engine. messageId becomes ZUTILS_I_CERTIFICATE_VERIFIED or
    // ZUTILS_I_CERTIFICATE_NOT_VERIFIED; *detail (when asked for) a new
    // record with the verification status. True when a check ran — the
    // verdict is in messageId; false only when no peer certificate could be
    // obtained.
    virtual bool VerifyPeerCertificate(ZCertificateBase** certificate, std::uint32_t* messageId,
                                       IReportMessageParams** detail) = 0;
    // *out receives a new reference.
    virtual bool GetPeerCertificate(ZCertificateBase** out, IReportMessageParams* error) = 0;
    virtual bool GetLocalCertificate(ZCertificateBase** out, IReportMessageParams* error) = 0;
    // protocols: policy bits (ZSslPolicy) the credentials allow.
    virtual bool GetSupportedParameters(std::uint32_t* protocols, ZUnicodeString* protocolNames,
                                        ZUnicodeString* algorithmNames,
                                        std::uint32_t* minimumStrength,
                                        std::uint32_t* maximumStrength) = 0;
    // valid: bit 1 protocol and cipher filled, bit 2 hash, bit 4 key
    // exchange.
    virtual bool GetConnectionInfo(std::uint32_t* valid, ZUnicodeString* protocolName,
                                   ZUnicodeString* cipherName, std::uint32_t* cipherStrength,
                                   ZUnicodeString* hashName, std::uint32_t* hashStrength,
                                   ZUnicodeString* exchangeName,
                                   std::uint32_t* exchangeStrength) = 0;
    virtual IReportMessageParams* GetLastError() = 0;
    // The names of the protocols whose policy bits are in mask, joined by ",".
    virtual ZUnicodeString GetProtocolNames(std::uint32_t mask) = 0;
    // Non-zero when the session was resumed; *beforeTls13 (optional) tells
    // whether the protocol is older than TLS 1.3.
    virtual std::uint32_t WasSessionResumed(bool* beforeTls13) = 0;
};
