// The connection queries, request flags and signatures of the Schannel
// context.
#include "zutils/ZSspiSslUserContext.h"

#include <memory>

#include "zutils/ZCertificateFactory.h"
#include "zutils/ZStatusCodes.h"

#include "ssl/ZSchannelCredentials.h"
#include "ssl/ZSchannelProtocols.h"
#include "ssl/ZSspiProvider.h"

#include <schannel.h>

namespace {

constexpr std::uint32_t invalidParameter = 87;
constexpr std::uint32_t clientIntegrity = 0x10000; // ISC_REQ_INTEGRITY, ISC_RET_INTEGRITY
constexpr std::uint32_t serverIntegrity = 0x20000; // ASC_REQ_INTEGRITY, ASC_RET_INTEGRITY
// These five bits mean the same for both roles and pass through unchanged. Integrity is mapped
// apart because client and server use different bits for it.
constexpr std::uint32_t genericLowBits = 0x1F;
constexpr std::uint32_t genericIntegrity = 0x20;
constexpr std::uint32_t allocateMemory = 0x100;

// The protocols a connection info names that are SSL 3.0 to TLS 1.2.
constexpr std::uint32_t beforeTls13 =
    ZSslPolicy::Ssl30 | ZSslPolicy::Tls10 | ZSslPolicy::Tls11 | ZSslPolicy::Tls12;

const SecurityFunctionTableW* Sspi()
{
    return ZSspiProvider::Table();
}

// Writes through an optional out parameter; a null pointer skips the write. Callers name T
// explicitly where value and target differ in type, as with nullptr or a DWORD for a
// std::uint32_t, because deduction would otherwise find two types for T and fail to compile.
template <class T>
void Set(T* out, T value)
{
    if (out != nullptr)
        *out = value;
}

// The platform names SHA-2 "sha256" and so on, the library's own table
// "sha-256": both name the strength.
std::uint32_t HashStrengthOf(const ZUnicodeString& name)
{
    if (name == L"sha-256" || name == L"sha256")
        return 256;
    if (name == L"sha-384" || name == L"sha384")
        return 384;
    if (name == L"sha-512" || name == L"sha512")
        return 512;
    // Zero stands for a name outside the three strengths above, and GetConnectionInfo then leaves
    // bit 2 out of its valid mask.
    return 0;
}

}

namespace SSPI {

// The common path for context attributes. The buffer is untyped, so the caller must pass the
// structure that belongs to the attribute and must free whatever the provider allocates in it.
// Both outcomes are recorded here, so callers just return false on failure.
bool ZSslUserContext::QueryContext(unsigned long attribute, void* buffer)
{
    if (!contextHandle)
        return ProviderFail(SEC_E_INVALID_HANDLE);
    const SECURITY_STATUS status = Sspi()->QueryContextAttributesW(contextHandle.get(), attribute, buffer);
    if (status != SEC_E_OK)
        return ProviderFail(status);
    Record(0);
    return true;
}

// Names the package only after acquiring credentials with the current role, flags and certificate,
// so a configuration Schannel refuses is reported as a failure with an empty list.
bool ZSslUserContext::QueryPackageNames(ZArray<ZString>* names)
{
    if (names == nullptr)
        return Fail(invalidParameter);
    names->RemoveAll();
    CredHandle handle{};
    const ZSchannelCredentials::Result result = ZSchannelCredentials::Acquire(
        isServer, flags, clientCertificate ? clientCertificate->GetCertificate() : nullptr, &handle, nullptr);
    if (result.status != 0)
        return Fail(result.status, result.module);
    // The handle served only to show that acquisition works; without this call each query would
    // leak one.
    Sspi()->FreeCredentialsHandle(&handle);
    names->Add(ZString("SSL"));
    Record(0);
    return true;
}

void ZSslUserContext::SetNameTag(ZString tag)
{
    nameTag = tag;
}

void ZSslUserContext::GetNameTag(ZString* out)
{
    if (out != nullptr)
        *out = nameTag;
}

// Adds the mapped bits to those already set and returns the whole mask. For generic 0x21 a client
// adds 0x1 | 0x10000 = 0x10001 and a server 0x20001. Bits above 0x20 are dropped.
std::uint32_t ZSslUserContext::EnableRequestFlags(std::uint32_t generic)
{
    std::uint32_t mapped = generic & genericLowBits;
    if (generic & genericIntegrity)
        mapped |= isServer ? serverIntegrity : clientIntegrity;
    requestFlags |= mapped;
    return requestFlags;
}

std::uint32_t ZSslUserContext::DisableRequestFlags(std::uint32_t generic)
{
    std::uint32_t mapped = generic & genericLowBits;
    if (generic & genericIntegrity)
        mapped |= isServer ? serverIntegrity : clientIntegrity;
    // allocateMemory is set whatever is cleared, since with it the provider allocates its output
    // tokens itself. A client with 0x10105 that disables 0x21 clears 0x10001 and keeps 0x104; a
    // call with 0 also switches the bit on.
    requestFlags = (requestFlags & ~mapped) | allocateMemory;
    return requestFlags;
}

bool ZSslUserContext::HasIntegrity()
{
    // This reads contextAttributes, not requestFlags, so asking for integrity through
    // EnableRequestFlags does not by itself make the answer true.
    return (contextAttributes & (isServer ? serverIntegrity : clientIntegrity)) != 0;
}

bool ZSslUserContext::IsMutuallyAuthenticated()
{
    // The client's ISC_RET_MUTUAL_AUTH has the same value as the server's flag, so one test serves
    // both roles, unlike integrity.
    return (contextAttributes & ASC_RET_MUTUAL_AUTH) != 0;
}

bool ZSslUserContext::CanDelegate()
{
    // ISC_RET_DELEGATE and ASC_RET_DELEGATE also share one value, so the role does not matter
    // here.
    return (contextAttributes & ASC_RET_DELEGATE) != 0;
}

bool ZSslUserContext::IsSecure()
{
    if (!contextHandle || !handshakeDone)
        return false;
    // The provider is asked directly rather than through QueryContext, so a failed query gives
    // false without being recorded as an error.
    SecPkgContext_ConnectionInfo info{};
    if (Sspi()->QueryContextAttributesW(contextHandle.get(), SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK)
        return false;
    // Having an algorithm is not enough: a suite that authenticates without encrypting has cipher
    // strength 0 and must give false.
    return info.aiCipher != 0 && info.dwCipherStrength != 0;
}

// Signatures

bool ZSslUserContext::MakeSignature(const std::uint8_t* data, std::uint64_t length, std::uint8_t** signature,
                                    std::uint64_t* signatureLength)
{
    // Both outputs are cleared before the parameter check, so a caller who passes only one of them
    // still finds it cleared after the failure.
    Set<std::uint8_t*>(signature, nullptr);
    Set<std::uint64_t>(signatureLength, 0);
    if (signature == nullptr || signatureLength == nullptr)
        return Fail(invalidParameter);
    // QueryContext also rejects a missing context, so contextHandle can be used below without
    // another check.
    SecPkgContext_Sizes sizes{};
    if (!QueryContext(SECPKG_ATTR_SIZES, &sizes))
        return false;
    // cbMaxSignature is an upper bound. The provider writes the real length into cbBuffer, and
    // that is what the caller gets. The smart pointer frees the block on failure; on success the
    // caller owns it and returns it through FreeSignature.
    auto block = std::make_unique<std::uint8_t[]>(sizes.cbMaxSignature);
    SecBuffer buffers[2] = {{static_cast<unsigned long>(length), SECBUFFER_DATA, const_cast<std::uint8_t*>(data)},
                            {sizes.cbMaxSignature, SECBUFFER_TOKEN, block.get()}};
    SecBufferDesc description = {SECBUFFER_VERSION, 2, buffers};
    const SECURITY_STATUS status = Sspi()->MakeSignature(contextHandle.get(), 0, &description, 0);
    if (status != SEC_E_OK)
        return ProviderFail(status);
    *signature = block.release();
    *signatureLength = buffers[1].cbBuffer;
    Record(0);
    return true;
}

// Must match the new[] in MakeSignature, so the block cannot go to free or plain delete. A null
// pointer does nothing, and the length is not needed.
void ZSslUserContext::FreeSignature(std::uint8_t* signature, std::uint64_t)
{
    delete[] signature;
}

// The signature goes in as a token buffer beside the data, mirroring MakeSignature. A mismatch
// comes back as a provider status and so takes the same path as other failures.
bool ZSslUserContext::VerifySignature(const std::uint8_t* data, std::uint64_t length,
                                      const std::uint8_t* signature, std::uint64_t signatureLength)
{
    if (!contextHandle)
        return ProviderFail(SEC_E_INVALID_HANDLE);
    SecBuffer buffers[2] = {
        {static_cast<unsigned long>(length), SECBUFFER_DATA, const_cast<std::uint8_t*>(data)},
        {static_cast<unsigned long>(signatureLength), SECBUFFER_TOKEN, const_cast<std::uint8_t*>(signature)}};
    SecBufferDesc description = {SECBUFFER_VERSION, 2, buffers};
    unsigned long quality = 0;
    const SECURITY_STATUS status = Sspi()->VerifySignature(contextHandle.get(), &description, 0, &quality);
    if (status != SEC_E_OK)
        return ProviderFail(status);
    Record(0);
    return true;
}

// Certificates

bool ZSslUserContext::QueryCertificate(unsigned long attribute, ZCertificateBase** out,
                                       IReportMessageParams* error)
{
    // Only once the handshake has told who the peer is.
    PCCERT_CONTEXT provided = nullptr;
    bool ok = handshakeDone ? QueryContext(attribute, &provided) : ProviderFail(SEC_E_INVALID_HANDLE);
    if (ok) {
        // The provider hands over a reference that this method must free. The wrapper is built
        // from it first, because the pointer may not be used after CertFreeCertificateContext.
        auto context = ZAdoptRef(new CAPI::ZCertificateContext(provided));
        CertFreeCertificateContext(provided);
        const unsigned status = CreateCertificate(ZCertificateKindCapi, context.get(), out);
        ok = status == 0 || Fail(status);
    }
    // Copied last so that it reflects both the query and the certificate creation. It is filled on
    // success too, so callers must go by the return value.
    if (error != nullptr)
        error->CopyFrom(&lastError);
    return ok;
}

// A null out fails before QueryCertificate is reached, so error is left untouched in that case.
bool ZSslUserContext::GetPeerCertificate(ZCertificateBase** out, IReportMessageParams* error)
{
    if (out == nullptr)
        return Fail(invalidParameter);
    *out = nullptr;
    return QueryCertificate(SECPKG_ATTR_REMOTE_CERT_CONTEXT, out, error);
}

// Even though this certificate is the local side's own, the shared query gives it out only after
// the handshake is done.
bool ZSslUserContext::GetLocalCertificate(ZCertificateBase** out, IReportMessageParams* error)
{
    if (out == nullptr)
        return Fail(invalidParameter);
    *out = nullptr;
    return QueryCertificate(SECPKG_ATTR_LOCAL_CERT_CONTEXT, out, error);
}

// A true result means a verdict was reached, not that the peer passed: messageId carries the
// verdict. False means there was no certificate to judge.
bool ZSslUserContext::VerifyPeerCertificate(ZCertificateBase** certificate, std::uint32_t* messageId,
                                            IReportMessageParams** detail)
{
    Set<ZCertificateBase*>(certificate, nullptr);
    Set<IReportMessageParams*>(detail, nullptr);
    ZRef<ZCertificateBase> peer;
    ZCertificateStatus status;
    bool verified = false;
    // A refused peer is not checked again: verified stays false and the stored status supplies the
    // detail.
    if (refusedPeer) {
        // The handshake refused it: the verdict the connection ended with.
        peer = refusedPeer;
        status = refusedStatus;
    } else {
        ZReportMessageParams error;
        if (!GetPeerCertificate(peer.put(), &error)) {
            Set<std::uint32_t>(messageId, ZUTILS_I_CERTIFICATE_NOT_VERIFIED);
            if (detail != nullptr)
                *detail = new ZReportMessageParams(error);
            return false;
        }
        // The chain is checked for the role of the other side, so a server asks for client
        // authentication and a client for server authentication.
        const std::uint32_t authentication = isServer ? ZCertificateChain::AuthClient : ZCertificateChain::AuthServer;
        verified = peer->VerifyChain(ZCertificateChain::RevocationChain, ZCertificateChain::PolicySsl, authentication,
                                     targetName.IsEmpty() ? nullptr : static_cast<const wchar_t*>(targetName),
                                     &status);
    }
    Set<std::uint32_t>(messageId, verified ? ZUTILS_I_CERTIFICATE_VERIFIED : ZUTILS_I_CERTIFICATE_NOT_VERIFIED);
    // When status.kind is 0, detail keeps the null set at the start.
    if (detail != nullptr && status.kind != 0)
        *detail = new ZReportMessageParams(status.code, ZLibraryModule());
    // The reference passes to the caller, also when the certificate was not verified.
    if (certificate != nullptr)
        *certificate = peer.detach();
    return true;
}

// Parameters

bool ZSslUserContext::GetSupportedParameters(std::uint32_t* protocols, ZUnicodeString* protocolNames,
                                             ZUnicodeString* algorithmNames, std::uint32_t* minimumStrength,
                                             std::uint32_t* maximumStrength)
{
    // These are properties of the credentials, not of a connection, so no context or finished
    // handshake is needed.
    if (!credentials)
        return ProviderFail(SEC_E_INVALID_HANDLE);
    const SecurityFunctionTableW* sspi = Sspi();
    SecPkgCred_SupportedProtocols supported{};
    SECURITY_STATUS status =
        sspi->QueryCredentialsAttributesW(credentials->GetHandle(), SECPKG_ATTR_SUPPORTED_PROTOCOLS, &supported);
    if (status != SEC_E_OK)
        return ProviderFail(status);
    // Outputs are written after each query, so a failure further down returns false with the
    // earlier ones already filled.
    Set(protocols, ZSchannelProtocols::PolicyOf(supported.grbitProtocol));
    Set(protocolNames, ZSchannelProtocols::NamesOfProtocols(supported.grbitProtocol));

    SecPkgCred_SupportedAlgs algorithms{};
    status = sspi->QueryCredentialsAttributesW(credentials->GetHandle(), SECPKG_ATTR_SUPPORTED_ALGS, &algorithms);
    if (status != SEC_E_OK)
        return ProviderFail(status);
    ZUnicodeString names;
    for (DWORD i = 0; i < algorithms.cSupportedAlgs; ++i) {
        if (i > 0)
            names.Append(L",");
        names.Append(ZSchannelProtocols::AlgorithmName(algorithms.palgSupportedAlgs[i]));
    }
    // Schannel allocates the algorithm array, and it may be freed only now that the names have
    // been taken from it.
    if (algorithms.palgSupportedAlgs != nullptr)
        sspi->FreeContextBuffer(algorithms.palgSupportedAlgs);
    Set(algorithmNames, names);

    SecPkgCred_CipherStrengths strengths{};
    status = sspi->QueryCredentialsAttributesW(credentials->GetHandle(), SECPKG_ATTR_CIPHER_STRENGTHS, &strengths);
    if (status != SEC_E_OK)
        return ProviderFail(status);
    Set<std::uint32_t>(minimumStrength, strengths.dwMinimumCipherStrength);
    Set<std::uint32_t>(maximumStrength, strengths.dwMaximumCipherStrength);
    Record(0);
    return true;
}

bool ZSslUserContext::GetConnectionInfo(std::uint32_t* valid, ZUnicodeString* protocolName,
                                        ZUnicodeString* cipherName, std::uint32_t* cipherStrength,
                                        ZUnicodeString* hashName, std::uint32_t* hashStrength,
                                        ZUnicodeString* exchangeName, std::uint32_t* exchangeStrength)
{
    // A failed query leaves valid at 0 and the other outputs unwritten, so callers can tell that
    // nothing was filled in.
    Set<std::uint32_t>(valid, 0);
    SecPkgContext_ConnectionInfo info{};
    if (!QueryContext(SECPKG_ATTR_CONNECTION_INFO, &info))
        return false;
    Set(protocolName, ZSchannelProtocols::NamesOfProtocols(info.dwProtocol));
    Set(cipherName, ZSchannelProtocols::AlgorithmName(info.aiCipher));
    Set<std::uint32_t>(cipherStrength, info.dwCipherStrength);
    std::uint32_t parts = 1 | 4;
    const ZUnicodeString hash = ZSchannelProtocols::AlgorithmName(info.aiHash);
    // The provider's own strength wins; the name is the fallback when it reports 0. With 0 and
    // "sha384" the strength is 384 and valid becomes 7; with 0 and an unknown name it stays 0 and
    // valid is 5.
    const std::uint32_t strength = info.dwHashStrength != 0 ? info.dwHashStrength : HashStrengthOf(hash);
    if (strength != 0)
        parts |= 2;
    Set(hashName, hash);
    Set(hashStrength, strength);
    Set(exchangeName, ZSchannelProtocols::AlgorithmName(info.aiExch));
    Set<std::uint32_t>(exchangeStrength, info.dwExchStrength);
    Set(valid, parts);
    return true;
}

ZUnicodeString ZSslUserContext::GetProtocolNames(std::uint32_t mask)
{
    // The mask holds ZSslPolicy bits, not the provider's protocol bits that NamesOfProtocols
    // takes, so the two must not be swapped.
    return ZSchannelProtocols::NamesOfPolicy(mask);
}

// Returns the reconnect flag, nonzero for a resumed session. Zero means either a new session or a
// failed query, which the recorded error tells apart.
std::uint32_t ZSslUserContext::WasSessionResumed(bool* older)
{
    Set(older, false);
    SecPkgContext_SessionInfo session{};
    if (!QueryContext(SECPKG_ATTR_SESSION_INFO, &session))
        return 0;
    if (older != nullptr) {
        SecPkgContext_ConnectionInfo info{};
        // Asked directly so that a failure here leaves older false without overriding the success
        // already recorded for the session query.
        if (Sspi()->QueryContextAttributesW(contextHandle.get(), SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK)
            *older = (ZSchannelProtocols::PolicyOf(info.dwProtocol) & beforeTls13) != 0;
    }
    return session.dwFlags & SSL_SESSION_RECONNECT;
}

}
