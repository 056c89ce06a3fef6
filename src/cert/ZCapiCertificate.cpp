#include "zutils/ZCapiCertificate.h"

#include <cstring>

#include "cert/ZCertificateReport.h"
#include "cert/ZChainChecks.h"
#include "cert/ZCryptHandles.h"
#include "cert/ZTrustAnchors.h"
#include "zutils/IBuffer.h"
#include "zutils/ZArray.h"
#include "zutils/ZCertificateRequest.h"
#include "zutils/ZDateTime.h"
#include "zutils/ZHexDump.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"
#include "zutils/ZTokenize.h"

namespace {

constexpr unsigned kShortDates = 1;
constexpr unsigned kGroupedSerial = 2;
constexpr unsigned kServerUsage = 2;

// An empty text for a missing attribute.
ZUnicodeString NameString(PCCERT_CONTEXT certificate, DWORD type, DWORD flags, const char* attribute)
{
    void* typeParameter = const_cast<char*>(attribute);
    const DWORD count = CertGetNameStringW(certificate, type, flags, typeParameter, nullptr, 0);
    ZUnicodeString text;
    if (count <= 1)
        return text;
    wchar_t* buffer = text.GetBuffer(count);
    CertGetNameStringW(certificate, type, flags, typeParameter, buffer, count);
    text.ReleaseBuffer();
    return text;
}

ZUnicodeString Attribute(PCCERT_CONTEXT certificate, const char* identifier)
{
    return NameString(certificate, CERT_NAME_ATTR_TYPE, 0, identifier);
}

// Wine's CertGetPublicKeyLength answers 0 for elliptic-curve keys; the
// size then comes from the public point (uncompressed: 04 X Y; compressed:
// 02 or 03 X).
unsigned EllipticCurveBits(const CERT_PUBLIC_KEY_INFO& key)
{
    if (std::strcmp(key.Algorithm.pszObjId, szOID_ECC_PUBLIC_KEY) != 0 || key.PublicKey.cbData < 3)
        return 0;
    const DWORD points = key.PublicKey.cbData - 1;
    const DWORD coordinate = key.PublicKey.pbData[0] == 0x04 ? points / 2 : points;
    // P-521 coordinates take 66 bytes.
    return coordinate == 66 ? 521 : coordinate * 8;
}

ZUnicodeString SerialText(const CRYPT_INTEGER_BLOB& serial, unsigned flags)
{
    if (!(flags & kGroupedSerial))
        return FormatHex(serial.pbData, serial.cbData, FormatHexReverse);
    // Most significant byte first, a space after every stored even index
    // but 0: groups of four digits aligned at the least significant end.
    ZUnicodeString text;
    for (DWORD index = serial.cbData; index-- > 0;) {
        text += FormatHex(&serial.pbData[index], 1, FormatHexUpperCase);
        if (index % 2 == 0 && index != 0)
            text += L' ';
    }
    return text;
}

bool Fail(ZCertificateStatus* status, unsigned code)
{
    if (status != nullptr)
        status->Record(code);
    return false;
}

}

namespace CAPI {

ZCertificate::ZCertificate(ZCertificateContextBase* given)
{
    exportPassword.SetSensitive(Str::Sensitive);
    if (given == nullptr || given->GetKind() != ZCertificateKindCapi)
        return;
    const _CERT_CONTEXT* certificate = static_cast<ZCertificateContext*>(given)->GetCertificate();
    if (certificate != nullptr)
        context = ZAdoptRef(new ZCertificateContext(certificate));
}

ZCertificate::~ZCertificate() = default;

const _CERT_CONTEXT* ZCertificate::GetCertificate()
{
    auto* current = static_cast<ZCertificateContext*>(GetContext());
    return current != nullptr ? current->GetCertificate() : nullptr;
}

ZCertificateContextBase* ZCertificate::GetContext()
{
    return context ? context.get() : storeContext.get();
}

bool ZCertificate::Load(const wchar_t* spec, const wchar_t* password, IReportMessageParams* report)
{
    if (spec == nullptr)
        spec = L"";
    ZArray<ZUnicodeString> tokens;
    ZArray<ZUnicodeString> delimiters;
    delimiters.Add(ZUnicodeString(L"::"));
    Tokenize(ZUnicodeString(spec), tokens, delimiters, ZArray<ZUnicodeString>(), false, false);
    if (tokens.GetCount() == 3 && tokens[0].CompareNoCase(L"capi") == 0)
        return LoadFromSystemStore(spec, tokens[1], tokens[2], report);
    const bool loaded = store.Load(spec, password, report);
    const _CERT_CONTEXT* certificate = store.GetCertificate();
    storeContext = certificate != nullptr ? ZAdoptRef(new ZCertificateContext(certificate)) : nullptr;
    chains.clear();
    return loaded;
}

bool ZCertificate::Load(const wchar_t* spec, IReportMessageParams* report)
{
    return Load(spec, L"", report);
}

// The first certificate of the system store whose subject has the common
// name, compared as the platform's subject attribute search compares
// (CERT_FIND_SUBJECT_ATTR, which Wine lacks): exactly, as a printable
// string.
bool ZCertificate::LoadFromSystemStore(const wchar_t* spec, const wchar_t* storeName, const wchar_t* commonName,
                                       IReportMessageParams* report)
{
    if (context)
        return false;
    ZCertStore system(CertOpenSystemStoreW(0, storeName));
    if (!system) {
        ZReportCertificateNotLoaded(report, spec, ZLastErrorOr(ERROR_FILE_NOT_FOUND));
        return false;
    }
    CERT_RDN_ATTR attribute{};
    attribute.pszObjId = const_cast<char*>(szOID_COMMON_NAME);
    attribute.dwValueType = CERT_RDN_PRINTABLE_STRING;
    attribute.Value.cbData = static_cast<DWORD>(std::wcslen(commonName) * sizeof(wchar_t));
    attribute.Value.pbData = reinterpret_cast<BYTE*>(const_cast<wchar_t*>(commonName));
    CERT_RDN name{1, &attribute};
    ZCertContext found;
    PCCERT_CONTEXT walked = nullptr;
    while ((walked = CertEnumCertificatesInStore(system.get(), walked)) != nullptr) {
        if (CertIsRDNAttrsInCertificateName(X509_ASN_ENCODING, CERT_UNICODE_IS_RDN_ATTRS_FLAG,
                &walked->pCertInfo->Subject, &name)) {
            found.reset(walked);
            break;
        }
    }
    CertCloseStore(system.detach(), CERT_CLOSE_STORE_CHECK_FLAG);
    if (!found) {
        ZReportCertificateNotLoaded(report, spec, static_cast<unsigned>(CRYPT_E_NOT_FOUND));
        return false;
    }
    context = ZAdoptRef(new ZCertificateContext(found.get()));
    chains.clear();
    if (report != nullptr) {
        report->Reset(ZUTILS_I_CERTIFICATE_LOADED);
        report->AddInsert(spec);
    }
    return true;
}

bool ZCertificate::Save(const wchar_t* path, IReportMessageParams* report)
{
    bool saved = false;
    if (store.GetCertificate() != nullptr) {
        saved = store.Save(path, exportPassword, report);
    } else {
        // A certificate from a system store: its key is the store's.
        ZCapiPfxStore exporter;
        saved = exporter.Export(GetCertificate(), path, exportPassword, report);
    }
    if (!saved || !request)
        return saved;
    ZUnicodeString requestPath(path);
    ReplacePfxExtension(requestPath, L".csr");
    return WriteCertificateRequest(requestPath, request.get(), static_cast<unsigned>(requestLength), report);
}

bool ZCertificate::IsSameCertificate(ZCertificateContextBase* other)
{
    if (other == nullptr || other->GetKind() != ZCertificateKindCapi)
        return false;
    const _CERT_CONTEXT* theirs = static_cast<ZCertificateContext*>(other)->GetCertificate();
    const _CERT_CONTEXT* mine = GetCertificate();
    if (theirs == nullptr || mine == nullptr)
        return false;
    // The whole encoding: issuer and serial number alone are what a forgery
    // copies.
    return theirs->cbCertEncoded == mine->cbCertEncoded &&
           std::memcmp(theirs->pbCertEncoded, mine->pbCertEncoded, mine->cbCertEncoded) == 0;
}

bool ZCertificate::GetEncoded(IBuffer* out)
{
    const _CERT_CONTEXT* certificate = GetCertificate();
    if (out == nullptr || certificate == nullptr)
        return false;
    out->Append(certificate->pbCertEncoded, certificate->cbCertEncoded, 0);
    return true;
}

bool ZCertificate::GetInfo(ZCertificateInfo& out, unsigned flags)
{
    const _CERT_CONTEXT* certificate = GetCertificate();
    if (certificate == nullptr)
        return false;
    out.displayName = NameString(certificate, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr);
    out.commonName = Attribute(certificate, szOID_COMMON_NAME);
    out.organization = Attribute(certificate, szOID_ORGANIZATION_NAME);
    out.organizationalUnit = Attribute(certificate, szOID_ORGANIZATIONAL_UNIT_NAME);
    out.country = Attribute(certificate, szOID_COUNTRY_NAME);
    out.locality = Attribute(certificate, szOID_LOCALITY_NAME);
    out.state = Attribute(certificate, szOID_STATE_OR_PROVINCE_NAME);
    out.email = NameString(certificate, CERT_NAME_EMAIL_TYPE, 0, nullptr);
    out.issuerCommonName = NameString(certificate, CERT_NAME_ATTR_TYPE, CERT_NAME_ISSUER_FLAG, szOID_COMMON_NAME);
    const CERT_INFO* info = certificate->pCertInfo;
    out.keyBits = CertGetPublicKeyLength(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
        const_cast<CERT_PUBLIC_KEY_INFO*>(&info->SubjectPublicKeyInfo));
    if (out.keyBits == 0)
        out.keyBits = EllipticCurveBits(info->SubjectPublicKeyInfo);
    if (out.keyBits == 0)
        return false;
    out.serialNumber = SerialText(info->SerialNumber, flags);
    const std::uint32_t dateFlags = (flags & kShortDates) ? ZDT_DATE | ZDT_SHORTDATE : ZDT_DATE | ZDT_TIME;
    ZFormatFileTime(&info->NotBefore, dateFlags, out.validFrom);
    ZFormatFileTime(&info->NotAfter, dateFlags, out.validTo);
    return GetThumbprint(out.thumbprint);
}

bool ZCertificate::GetThumbprint(ZUnicodeString& out)
{
    const _CERT_CONTEXT* certificate = GetCertificate();
    std::vector<BYTE> hash;
    if (certificate == nullptr || !ZReadCertificateProperty(certificate, CERT_HASH_PROP_ID, hash))
        return false;
    out = FormatHex(hash.data(), hash.size(), 0);
    return true;
}

bool ZCertificate::HasExtendedKeyUsage(unsigned flags)
{
    const _CERT_CONTEXT* certificate = GetCertificate();
    if (certificate == nullptr)
        return false;
    const char* wanted = (flags & kServerUsage) ? szOID_PKIX_KP_SERVER_AUTH : szOID_PKIX_KP_CLIENT_AUTH;
    std::vector<BYTE> bytes;
    const CERT_ENHKEY_USAGE* usage = ZReadEnhancedKeyUsage(certificate, bytes);
    if (usage == nullptr)
        return false;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
        if (std::strcmp(usage->rgpszUsageIdentifier[i], wanted) == 0)
            return true;
    }
    return false;
}

bool ZCertificate::BuildChain(std::uint32_t flags, const _CERT_CHAIN_CONTEXT** chain, unsigned* error)
{
    void* engine = nullptr;
    ZRef<IUnknown> anchors = ZCurrentTrustAnchors(&engine);
    for (const ZCachedChain& cached : chains) {
        if (cached.flags == flags && cached.anchors == anchors) {
            *chain = cached.chain.get();
            return true;
        }
    }
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    // Intermediates come from the store set for it (OpenSSL hands the peer's
    // untrusted chain this way), else from the certificates that came with
    // this one (a TLS peer's chain, a key file's); never trusted for that.
    const _CERT_CONTEXT* certificate = GetCertificate();
    HCERTSTORE extra = chainStore ? static_cast<HCERTSTORE>(chainStore.get()) : certificate->hCertStore;
    if (!CertGetCertificateChain(static_cast<HCERTCHAINENGINE>(engine), certificate, nullptr, extra,
            &parameters, flags, nullptr, &built)) {
        *error = ZLastErrorOr(static_cast<unsigned>(CERT_E_CHAINING));
        return false;
    }
    ZCachedChain entry;
    entry.flags = flags;
    entry.anchors = std::move(anchors);
    entry.chain.reset(built);
    chains.push_back(std::move(entry));
    *chain = built;
    return true;
}

bool ZCertificate::VerifyChain(unsigned chainFlags, unsigned policy, unsigned authType, const wchar_t* serverName,
                               ZCertificateStatus* status)
{
    if (status != nullptr)
        status->Reset();
    if (GetCertificate() == nullptr)
        return Fail(status, ZUTILS_E_NO_CERTIFICATE);
    const std::uint32_t flags = chainFlags & ZRevocationCheckFlags;
    const _CERT_CHAIN_CONTEXT* chain = nullptr;
    unsigned error = 0;
    if (!BuildChain(flags, &chain, &error))
        return Fail(status, error);

    const bool ssl = policy == ZCertificateChain::PolicySsl;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
    extra.cbSize = sizeof extra;
    extra.dwAuthType = authType == ZCertificateChain::AuthServer ? AUTHTYPE_SERVER : AUTHTYPE_CLIENT;
    if (extra.dwAuthType == AUTHTYPE_SERVER)
        extra.pwszServerName = const_cast<wchar_t*>(serverName);
    CERT_CHAIN_POLICY_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    if (ssl)
        parameters.pvExtraPolicyPara = &extra;
    CERT_CHAIN_POLICY_STATUS result{};
    result.cbSize = sizeof result;
    if (!CertVerifyCertificateChainPolicy(ssl ? CERT_CHAIN_POLICY_SSL : CERT_CHAIN_POLICY_BASE, chain, &parameters,
            &result))
        return Fail(status, ZLastErrorOr(static_cast<unsigned>(CERT_E_CHAINING)));
    if (result.dwError != 0)
        return Fail(status, result.dwError);
    if (const DWORD refused = ZCheckAcceptedChain(chain, flags, ssl, extra.dwAuthType, extra.pwszServerName))
        return Fail(status, refused);
    return true;
}

bool ZCertificate::GetExpiry(_FILETIME* notAfter)
{
    const _CERT_CONTEXT* certificate = GetCertificate();
    if (certificate == nullptr)
        return false;
    if (notAfter != nullptr)
        *notAfter = certificate->pCertInfo->NotAfter;
    return true;
}

void ZCertificate::SetExportPassword(const wchar_t* password)
{
    exportPassword = password != nullptr ? password : L"";
}

void ZCertificate::SetChainStore(void* store)
{
    chains.clear();
    chainStore.reset(store != nullptr ? CertDuplicateStore(store) : nullptr);
}

void ZCertificate::SetRequest(const unsigned char* der, unsigned length)
{
    request.reset();
    requestLength = 0;
    if (der == nullptr || length == 0 || length > 0x7FFFFFFFu)
        return;
    request.reset(new unsigned char[length]);
    std::memcpy(request.get(), der, length);
    requestLength = static_cast<std::int32_t>(length);
}

}
