/*
 * Answers questions about a certificate object from the CryptoAPI context inside it: which
 * extended key usages it lists, and whether its private key can be opened. Both answers start from
 * ZCapiCertificateOf, which turns the object into a platform context or gives the reason it
 * cannot.
 */
#include "zutils/ZCertificateDetails.h"

#include <vector>

#include "cert/ZCryptHandles.h"
#include "zutils/ZCapiCertificateContext.h"
#include "zutils/ZCertificateBase.h"
#include "zutils/ZStatusCodes.h"

// A null object gives ERROR_INVALID_PARAMETER, a context of another kind ERROR_NOT_SUPPORTED, and
// an object that holds no certificate ZUTILS_E_NO_CERTIFICATE. The callers here treat the result
// as borrowed and do not free it.
PCCERT_CONTEXT ZCapiCertificateOf(ZCertificateBase* certificate, unsigned* status)
{
    unsigned ignored = 0;
    unsigned& why = status != nullptr ? *status : ignored;
    if (certificate == nullptr) {
        why = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    ZCertificateContextBase* context = certificate->GetContext();
    // The kind has to be checked before the static_cast below, which would misread a context of
    // another class.
    if (context != nullptr && context->GetKind() != ZCertificateKindCapi) {
        why = ERROR_NOT_SUPPORTED;
        return nullptr;
    }
    PCCERT_CONTEXT platform =
        context != nullptr ? static_cast<CAPI::ZCertificateContext*>(context)->GetCertificate() : nullptr;
    why = platform != nullptr ? 0 : ZUTILS_E_NO_CERTIFICATE;
    return platform;
}

namespace {

// Gives an empty name when the system knows none for the identifier; the usage is still listed by
// its identifier.
ZUnicodeString UsageName(const char* identifier)
{
    PCCRYPT_OID_INFO info =
        CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(identifier), CRYPT_ENHKEY_USAGE_OID_GROUP_ID);
    return ZUnicodeString(info != nullptr && info->pwszName != nullptr ? info->pwszName : L"");
}

}

// A return of 0 with out empty means that the certificate lists no usages; a failure returns its
// code.
unsigned ZGetExtendedKeyUsages(ZCertificateBase* certificate, ZArray<ZCertificateUsage>& out)
{
    out.RemoveAll();
    unsigned status = 0;
    PCCERT_CONTEXT platform = ZCapiCertificateOf(certificate, &status);
    if (platform == nullptr)
        return status;
    std::vector<BYTE> bytes;
    const CERT_ENHKEY_USAGE* usage = ZReadEnhancedKeyUsage(platform, bytes, &status);
    if (usage == nullptr)
        return status;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
        const char* identifier = usage->rgpszUsageIdentifier[i];
        ZCertificateUsage entry;
        entry.identifier = ZUnicodeString(identifier);
        entry.name = UsageName(identifier);
        out.Add(entry);
    }
    return 0;
}

// The silent flag makes a key that would need a prompt fail instead of showing one, so such a key
// counts as absent.
bool ZHasPrivateKey(ZCertificateBase* certificate)
{
    unsigned status = 0;
    PCCERT_CONTEXT platform = ZCapiCertificateOf(certificate, &status);
    if (platform == nullptr)
        return false;
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD spec = 0;
    BOOL mustFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(platform, CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG,
            nullptr, &key, &spec, &mustFree))
        return false;
    // Opened only to know it opens: closed again at once.
    if (mustFree && spec == CERT_NCRYPT_KEY_SPEC)
        ZNCryptHandle(static_cast<NCRYPT_HANDLE>(key)).reset();
    else if (mustFree)
        ZCryptProv(static_cast<HCRYPTPROV>(key)).reset();
    return true;
}
