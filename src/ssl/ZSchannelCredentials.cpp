/*
 * Acquires Schannel credentials through the security function table, with weak block ciphers and
 * unwanted protocols left out. Acquire gets the table, lets ChosenForm pick a structure and hands
 * over to AcquireOld or AcquireNew. The old form lists what is allowed, so it first probes the
 * provider for its algorithms; the new form lists what is disabled. The choice of form lives in
 * two atomics shared by the whole process. SCHANNEL_USE_BLACKLISTS has to stand before schannel.h,
 * which declares SCH_CREDENTIALS and TLS_PARAMETERS only with it.
 */
#define SCHANNEL_USE_BLACKLISTS
#include "ssl/ZSchannelCredentials.h"

#include <subauth.h>
#include <schannel.h>

#include <atomic>
#include <iterator>
#include <vector>

#include "zutils/ZSslPolicy.h"
#include "zutils/ZStatusCodes.h"
#include "zseam/ZSspiSeams.h"

#include "ssl/ZSchannelProtocols.h"
#include "ssl/ZSspiProvider.h"

namespace {

constexpr DWORD oldWindowsVersion = 1150; // ERROR_OLD_WIN_VERSION
constexpr DWORD minimumCipherStrength = 40;

// 0 not chosen yet, else a Form plus one.
std::atomic<int> rememberedForm{0};
std::atomic<ZSchannelFormChoice> formChoice{ZSchannelFormChoice::Automatic};

// Shifted by one so that zero stays free for "not chosen yet": Old (0) is kept as 1 and New (1) as
// 2.
int Remembered(ZSchannelCredentials::Form form)
{
    return static_cast<int>(form) + 1;
}

// The new form from Windows 10 version 1809 on. remember is cleared when
// the check failed for a reason that may not last.
ZSchannelCredentials::Form FormByVersion(bool& remember)
{
    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.dwMajorVersion = 10;
    wanted.dwMinorVersion = 0;
    wanted.dwBuildNumber = 17763;
    DWORDLONG mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_BUILDNUMBER, VER_GREATER_EQUAL);
    remember = true;
    if (VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_BUILDNUMBER, mask))
        return ZSchannelCredentials::Form::New;
    // ERROR_OLD_WIN_VERSION is the definite answer that the system is older. After another error
    // Old serves this call and the check runs again on the next.
    remember = GetLastError() == oldWindowsVersion;
    return ZSchannelCredentials::Form::Old;
}

const wchar_t packageName[] = UNISP_NAME_W;

// A client does not pick a default certificate by itself, and policy decides whether Schannel or
// the application validates the server's certificate. A server gets just the strong crypto flag.
DWORD CommonFlags(bool server, std::uint32_t policy)
{
    DWORD flags = SCH_USE_STRONG_CRYPTO;
    if (!server) {
        flags |= SCH_CRED_NO_DEFAULT_CREDS;
        flags |= (policy & ZSslPolicy::ApplicationChecksServer) != 0 ? SCH_CRED_MANUAL_CRED_VALIDATION
                                                                     : SCH_CRED_AUTO_CRED_VALIDATION;
    }
    return flags;
}

SECURITY_STATUS AcquireWith(const SecurityFunctionTableW* sspi, bool server, void* structure,
                            CredHandle* handle, TimeStamp* expiry)
{
    // Takes the expiry when the caller passed no place for it.
    TimeStamp ignored{};
    return sspi->AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(packageName),
                                           server ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND, nullptr,
                                           structure, nullptr, nullptr, handle,
                                           expiry != nullptr ? expiry : &ignored);
}

// The old form's weak ciphers: CryptoAPI block ciphers DES, RC2, 3DES,
// DESX, IDEA and 3DES_112.
bool IsWeakBlockCipher(ALG_ID algorithm)
{
    // CALG_3DES 0x6603 is data encryption, block type, sub-id 3 and so weak; CALG_AES_128 0x660E
    // has sub-id 14 and passes. Other classes, such as hashes and key exchange, are kept.
    if (GET_ALG_CLASS(algorithm) != ALG_CLASS_DATA_ENCRYPT || GET_ALG_TYPE(algorithm) != ALG_TYPE_BLOCK)
        return false;
    const ALG_ID sub = GET_ALG_SID(algorithm);
    return (sub >= 1 && sub <= 5) || sub == 9;
}

// The algorithms a temporary credential of the same side supports, less
// the weak block ciphers.
bool StrongAlgorithms(const SecurityFunctionTableW* sspi, bool server, SCHANNEL_CRED base,
                      std::vector<ALG_ID>& out)
{
    // base carries no algorithm list yet, so the probe shows what the provider supports by
    // default. Once acquired, the probe is freed whether or not the query succeeds.
    CredHandle probe{};
    if (AcquireWith(sspi, server, &base, &probe, nullptr) != SEC_E_OK)
        return false;
    SecPkgCred_SupportedAlgs supported{};
    const SECURITY_STATUS status =
        sspi->QueryCredentialsAttributesW(&probe, SECPKG_ATTR_SUPPORTED_ALGS, &supported);
    if (status == SEC_E_OK) {
        for (DWORD i = 0; i < supported.cSupportedAlgs; ++i) {
            if (!IsWeakBlockCipher(supported.palgSupportedAlgs[i]))
                out.push_back(supported.palgSupportedAlgs[i]);
        }
    }
    // The provider allocated this array, so it goes back through FreeContextBuffer, after the
    // wanted entries were copied to out.
    if (supported.palgSupportedAlgs != nullptr)
        sspi->FreeContextBuffer(supported.palgSupportedAlgs);
    sspi->FreeCredentialsHandle(&probe);
    // An empty list counts as failure: passed on as a count of zero it would ask Schannel for its
    // defaults and undo the filter.
    return status == SEC_E_OK && !out.empty();
}

ZSchannelCredentials::Result Refused(std::uint32_t status)
{
    return {status, nullptr};
}

ZSchannelCredentials::Result ProviderResult(SECURITY_STATUS status)
{
    return {static_cast<std::uint32_t>(status), ZSspiProvider::Module()};
}

ZSchannelCredentials::Result AcquireOld(const SecurityFunctionTableW* sspi, bool server,
                                        std::uint32_t policy, PCCERT_CONTEXT* certificate,
                                        CredHandle* handle, TimeStamp* expiry)
{
    SCHANNEL_CRED credentials{};
    credentials.dwVersion = SCHANNEL_CRED_VERSION;
    credentials.cCreds = *certificate != nullptr ? 1 : 0;
    // paCred points to the caller's array of one, which has to live until the acquire call
    // returns.
    credentials.paCred = *certificate != nullptr ? certificate : nullptr;
    credentials.grbitEnabledProtocols = ZSchannelProtocols::EnabledBits(policy, server);
    // Zero bits would mean Schannel's default protocols rather than none, so a policy that allows
    // nothing is refused here.
    if (credentials.grbitEnabledProtocols == 0)
        return Refused(ZUTILS_E_NO_PROTOCOL_ALLOWED);
    credentials.dwFlags = CommonFlags(server, policy);
    credentials.dwMinimumCipherStrength = minimumCipherStrength;
    std::vector<ALG_ID> algorithms;
    if (!StrongAlgorithms(sspi, server, credentials, algorithms))
        return Refused(ZUTILS_E_CIPHERS_NOT_AVAILABLE);
    credentials.cSupportedAlgs = static_cast<DWORD>(algorithms.size());
    // The structure borrows the vector's storage, so algorithms must stay unchanged and in scope
    // until AcquireWith returns.
    credentials.palgSupportedAlgs = algorithms.data();
    return ProviderResult(AcquireWith(sspi, server, &credentials, handle, expiry));
}

// The new form's weak ciphers, each refused in every chaining mode.
const wchar_t* const weakCiphers[] = {L"DES", L"DESX", L"3DES", L"3DES_112", L"RC2"};
const wchar_t* const chainingModes[] = {L"ChainingModeCBC", L"ChainingModeECB", L"ChainingModeCFB",
                                        L"ChainingModeCCM", L"ChainingModeGCM"};

// Lengths are in bytes and leave out the terminator: L"3DES" gives 8. The text is not copied, so
// it must outlive the result.
UNICODE_STRING Counted(const wchar_t* text)
{
    UNICODE_STRING counted{};
    const USHORT bytes = static_cast<USHORT>(wcslen(text) * sizeof(wchar_t));
    counted.Length = bytes;
    counted.MaximumLength = bytes;
    counted.Buffer = const_cast<wchar_t*>(text);
    return counted;
}

ZSchannelCredentials::Result AcquireNew(const SecurityFunctionTableW* sspi, bool server,
                                        std::uint32_t policy, PCCERT_CONTEXT* certificate,
                                        CredHandle* handle, TimeStamp* expiry)
{
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols = ZSchannelProtocols::DisabledBits(policy, server);
    // The new form states what is disabled, so a policy that allows nothing has to be found
    // through the enabled bits.
    if (ZSchannelProtocols::EnabledBits(policy, server) == 0)
        return Refused(ZUTILS_E_NO_PROTOCOL_ALLOWED);
    UNICODE_STRING modes[std::size(chainingModes)];
    for (std::size_t i = 0; i < std::size(chainingModes); ++i)
        modes[i] = Counted(chainingModes[i]);
    CRYPTO_SETTINGS disabled[std::size(weakCiphers)]{};
    for (std::size_t i = 0; i < std::size(weakCiphers); ++i) {
        disabled[i].eAlgorithmUsage = TlsParametersCngAlgUsageCipher;
        disabled[i].strCngAlgId = Counted(weakCiphers[i]);
        disabled[i].cChainingModes = static_cast<DWORD>(std::size(modes));
        // The five cipher entries share one array of modes. Both arrays are locals of this
        // function and so outlive the acquire call below.
        disabled[i].rgstrChainingModes = modes;
    }
    parameters.cDisabledCrypto = static_cast<DWORD>(std::size(disabled));
    parameters.pDisabledCrypto = disabled;

    SCH_CREDENTIALS credentials{};
    credentials.dwVersion = SCH_CREDENTIALS_VERSION;
    credentials.cCreds = *certificate != nullptr ? 1 : 0;
    credentials.paCred = *certificate != nullptr ? certificate : nullptr;
    credentials.dwFlags = CommonFlags(server, policy);
    credentials.cTlsParameters = 1;
    credentials.pTlsParameters = &parameters;
    return ProviderResult(AcquireWith(sspi, server, &credentials, handle, expiry));
}

}

ZSchannelCredentials::Form ZSchannelCredentials::ChosenForm()
{
    // Threads that meet on first use may each work out the form; without a change of choice in
    // between they reach the same one, so the later store changes nothing.
    if (const int known = rememberedForm.load())
        return static_cast<Form>(known - 1);
    const ZSchannelFormChoice choice = formChoice.load();
    // A forced choice skips the version check and is remembered at once.
    if (choice == ZSchannelFormChoice::Old || choice == ZSchannelFormChoice::New) {
        const Form forced = choice == ZSchannelFormChoice::Old ? Form::Old : Form::New;
        rememberedForm.exchange(Remembered(forced));
        return forced;
    }
    bool remember = false;
    const Form form = FormByVersion(remember);
    if (remember)
        rememberedForm.exchange(Remembered(form));
    return form;
}

ZSchannelCredentials::Result ZSchannelCredentials::Acquire(bool server, std::uint32_t policy,
                                                           PCCERT_CONTEXT certificate, CredHandle* handle,
                                                           TimeStamp* expiry)
{
    const SecurityFunctionTableW* sspi = ZSspiProvider::Table();
    if (sspi == nullptr)
        return Refused(ZSspiProvider::LoadError());
    // paCred needs the address of an array of contexts, so the certificate is put in a local that
    // outlives the acquire call.
    PCCERT_CONTEXT presented[1] = {certificate};
    return ChosenForm() == Form::New ? AcquireNew(sspi, server, policy, presented, handle, expiry)
                                     : AcquireOld(sspi, server, policy, presented, handle, expiry);
}

// Takes effect with the next Acquire; credentials already acquired keep the form they were built
// in.
void ZSetSchannelFormChoice(ZSchannelFormChoice choice)
{
    // The choice goes in before the cache is cleared, so a ChosenForm call that meets this zero
    // already reads the new choice.
    formChoice.store(choice);
    rememberedForm.store(0);
}
