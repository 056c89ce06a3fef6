/*
 * Loads a PFX key file together with an optional companion certificate file, and saves the result
 * again. Load first imports the key file through pfx and then looks for a companion; when there is
 * one, PairCompanion checks that its public key matches and links it to the imported private key.
 * From then on GetCertificate and Save work with the companion's certificate in place of the key
 * file's own.
 */
#include "zutils/ZCapiCertificateStore.h"

#include "cert/ZCertificateReport.h"
#include "cert/ZCompanionFile.h"
#include "cert/ZCryptHandles.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"

// Strips a final .pfx or .p12 in any letter case, then appends extension, which has to bring its
// own dot. With L".cer", key.PFX becomes key.cer, but key.dat becomes key.dat.cer.
void ReplacePfxExtension(ZUnicodeString& path, const wchar_t* extension)
{
    const size_t length = path.GetLength();
    if (length >= 4) {
        const ZUnicodeString ending = path.Right(4);
        if (ending.CompareNoCase(L".pfx") == 0 || ending.CompareNoCase(L".p12") == 0)
            path.Delete(length - 4, 4);
    }
    path += extension;
}

ZCapiCertificateStore::ZCapiCertificateStore() = default;

ZCapiCertificateStore::~ZCapiCertificateStore()
{
    Release();
}

// The companion goes before pfx because its key property names a container that pfx gives up on
// release. Load also calls this first, so a reused object carries nothing over.
void ZCapiCertificateStore::Release()
{
    companionCertificate.reset();
    companionStore.reset();
    pfx.Release();
}

// The pointer is borrowed: the next Load or Release drops the reference behind it, so a caller
// that keeps it longer must duplicate it.
const _CERT_CONTEXT* ZCapiCertificateStore::GetCertificate() const noexcept
{
    return companionCertificate ? companionCertificate.get() : pfx.GetCertificate();
}

bool ZCapiCertificateStore::Load(const wchar_t* path, const wchar_t* password, IReportMessageParams* report)
{
    Release();
    ZReportMessageParams inner;
    if (!pfx.Load(path, password, &inner)) {
        ZReportCertificateNotLoaded(report, path, inner);
        return false;
    }
    const ZUnicodeString companion = ZFindCompanion(path);
    if (companion.IsEmpty()) {
        if (report != nullptr) {
            report->Reset(ZUTILS_I_CERTIFICATE_LOADED);
            report->AddInsert(path);
        }
        return true;
    }
    inner.Reset(0);
    if (!PairCompanion(path, companion, &inner)) {
        // A companion that does not fit fails the whole load: the key file's
        // own certificate is not what the caller asked for.
        Release();
        ZReportCertificateNotLoaded(report, path, inner);
        return false;
    }
    if (report != nullptr) {
        report->Reset(ZUTILS_I_CERTIFICATE_LOADED_WITH_COMPANION);
        report->AddInsert(path);
        report->AddInsert(static_cast<const wchar_t*>(companion));
    }
    return true;
}

// On failure the companion members may stay partly set; Load clears them through Release.
bool ZCapiCertificateStore::PairCompanion(const wchar_t* path, const ZUnicodeString& companion,
                                          IReportMessageParams* inner)
{
    companionStore.reset(CertOpenStore(CERT_STORE_PROV_FILENAME_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
        CERT_STORE_OPEN_EXISTING_FLAG, static_cast<const wchar_t*>(companion)));
    // Enumerating from null gives the store's first certificate, with a reference that
    // companionCertificate now owns.
    if (companionStore)
        companionCertificate.reset(CertEnumCertificatesInStore(companionStore.get(), nullptr));
    if (!companionCertificate) {
        inner->Reset(ZLastErrorOr(static_cast<unsigned>(CRYPT_E_NOT_FOUND)));
        return false;
    }
    PCCERT_CONTEXT keyed = pfx.GetCertificate();
    // Without this check the companion could be linked to a private key that does not belong to
    // it, and its signatures would not verify.
    if (!CertComparePublicKeyInfo(X509_ASN_ENCODING, &companionCertificate.get()->pCertInfo->SubjectPublicKeyInfo,
            &keyed->pCertInfo->SubjectPublicKeyInfo)) {
        inner->Reset(ZUTILS_E_COMPANION_KEY_MISMATCH);
        inner->AddInsert(static_cast<const wchar_t*>(companion));
        inner->AddInsert(path);
        return false;
    }
    // The property names the key's container and provider, which is what ties a certificate to its
    // private key. The store is opened without a commit flag, so the link stays in memory and the
    // companion file is not changed.
    std::vector<BYTE> key;
    if (!ZReadCertificateProperty(keyed, CERT_KEY_PROV_INFO_PROP_ID, key) ||
        !CertSetCertificateContextProperty(companionCertificate.get(), CERT_KEY_PROV_INFO_PROP_ID,
            CERT_STORE_NO_CRYPT_RELEASE_FLAG, key.data())) {
        inner->Reset(ZLastErrorOr(static_cast<unsigned>(CRYPT_E_NOT_FOUND)));
        return false;
    }
    return true;
}

bool ZCapiCertificateStore::Save(const wchar_t* path, const wchar_t* password, IReportMessageParams* report)
{
    return pfx.Export(GetCertificate(), path, password, report);
}
