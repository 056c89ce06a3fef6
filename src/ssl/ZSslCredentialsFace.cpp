/*
 * Passes each credentials call to the TLS context of a socket while holding that socket's lock.
 * All the calls go through UnderLock, which enters the lock, finds the context and runs the given
 * lambda; results are returned as the context gave them, except for the last error, which is
 * copied into the face first. The face holds a reference to the socket, so the context stays in
 * place for as long as the face exists.
 */
#include "ssl/ZSslCredentialsFace.h"

#include "zutils/ZSslUserContextBase.h"

#include "ssl/ZReportCopy.h"

// ZAddRef takes a reference of the face's own, next to the one its creator holds on the socket.
ZSslCredentialsFace::ZSslCredentialsFace(ZSslSocket* owner) : socket(owner, ZAddRef) {}

// Defined ahead of its callers because its return type is deduced from the lambda. The context is
// not tested for null: QueryInterface makes a face just for a socket that has one, and the socket
// lets go of it in its destructor.
template <class Call>
auto ZSslCredentialsFace::UnderLock(Call call)
{
    ZSslSocket::Hold hold(*socket);
    return call(static_cast<ISocketCredentials*>(socket->context.get()));
}

bool ZSslCredentialsFace::GetSessionCache(IUnknown** out)
{
    return UnderLock([&](ISocketCredentials* face) { return face->GetSessionCache(out); });
}

void ZSslCredentialsFace::SetSessionCache(IUnknown* holder)
{
    UnderLock([&](ISocketCredentials* face) { face->SetSessionCache(holder); });
}

bool ZSslCredentialsFace::VerifyPeerCertificate(ZCertificateBase** certificate,
                                                std::uint32_t* messageId,
                                                IReportMessageParams** detail)
{
    // The pump needs the same lock, so receiving waits until the verification has returned.
    return UnderLock([&](ISocketCredentials* face) {
        return face->VerifyPeerCertificate(certificate, messageId, detail);
    });
}

bool ZSslCredentialsFace::GetPeerCertificate(ZCertificateBase** out, IReportMessageParams* error)
{
    return UnderLock([&](ISocketCredentials* face) { return face->GetPeerCertificate(out, error); });
}

bool ZSslCredentialsFace::GetLocalCertificate(ZCertificateBase** out, IReportMessageParams* error)
{
    return UnderLock([&](ISocketCredentials* face) { return face->GetLocalCertificate(out, error); });
}

bool ZSslCredentialsFace::GetSupportedParameters(std::uint32_t* protocols,
                                                 ZUnicodeString* protocolNames,
                                                 ZUnicodeString* algorithmNames,
                                                 std::uint32_t* minimumStrength,
                                                 std::uint32_t* maximumStrength)
{
    return UnderLock([&](ISocketCredentials* face) {
        return face->GetSupportedParameters(protocols, protocolNames, algorithmNames,
                                            minimumStrength, maximumStrength);
    });
}

bool ZSslCredentialsFace::GetConnectionInfo(std::uint32_t* valid, ZUnicodeString* protocolName,
                                            ZUnicodeString* cipherName,
                                            std::uint32_t* cipherStrength,
                                            ZUnicodeString* hashName, std::uint32_t* hashStrength,
                                            ZUnicodeString* exchangeName,
                                            std::uint32_t* exchangeStrength)
{
    return UnderLock([&](ISocketCredentials* face) {
        return face->GetConnectionInfo(valid, protocolName, cipherName, cipherStrength, hashName,
                                       hashStrength, exchangeName, exchangeStrength);
    });
}

IReportMessageParams* ZSslCredentialsFace::GetLastError()
{
    return UnderLock([&](ISocketCredentials* face) -> IReportMessageParams* {
        // The copy is made while the lock still keeps the context from replacing its record. A
        // null record gives an empty copy, so the caller gets a valid pointer either way; the next
        // call on this face overwrites what it points to.
        lastError = ZCopyOfReport(face->GetLastError());
        return &lastError;
    });
}

ZUnicodeString ZSslCredentialsFace::GetProtocolNames(std::uint32_t mask)
{
    return UnderLock([&](ISocketCredentials* face) { return face->GetProtocolNames(mask); });
}

std::uint32_t ZSslCredentialsFace::WasSessionResumed(bool* beforeTls13)
{
    return UnderLock([&](ISocketCredentials* face) { return face->WasSessionResumed(beforeTls13); });
}
