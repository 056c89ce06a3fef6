/*
 * Imports a PFX file into a CryptoAPI store and exports a certificate with its private key to a
 * new one. Load chooses the password form and calls Import, which reads the file, imports it and
 * lets Walk pick the certificate and collect the key containers in keys. Release hands those
 * containers back, and runs at the start of every Import and in the destructor.
 */
#include "zutils/ZCapiPfxStore.h"

#include <cstring>

#include "cert/ZCryptHandles.h"
#include "cert/ZImportedKeys.h"
#include "cert/ZReadKeyFile.h"
#include "cert/ZReplaceFile.h"
#include "zutils/IReportMessageParams.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZFile.h"
#include "zutils/ZStatusCodes.h"

namespace {

// Export needs the keys to be marked exportable at import, or they could not be written out again.
// The other flag puts them in the user's key set, not the machine's.
constexpr DWORD kImportFlags = CRYPT_EXPORTABLE | CRYPT_USER_KEYSET;

void Record(IReportMessageParams* report, unsigned code)
{
    if (report != nullptr)
        report->Reset(code);
}

// Matches the public key's object identifier. ZPfxKeyNone stands for any other algorithm and makes
// Import fail.
std::uint32_t KeyTypeOf(const char* algorithm)
{
    if (std::strcmp(algorithm, szOID_RSA_RSA) == 0)
        return ZPfxKeyRsa;
    if (std::strcmp(algorithm, szOID_X957_DSA) == 0)
        return ZPfxKeyDsa;
    if (std::strcmp(algorithm, szOID_ECC_PUBLIC_KEY) == 0)
        return ZPfxKeyEc;
    return ZPfxKeyNone;
}

}

ZCapiPfxStore::ZCapiPfxStore() = default;

ZCapiPfxStore::~ZCapiPfxStore()
{
    Release();
}

// PFX treats a null password and an empty one as different, and a file without a password may have
// been written with either, so both are tried. Import resets the report each time, so if both fail
// it tells of the second attempt.
bool ZCapiPfxStore::Load(const wchar_t* path, const wchar_t* password, IReportMessageParams* report)
{
    if (password != nullptr && *password != L'\0')
        return Import(path, password, report);
    return Import(path, nullptr, report) || Import(path, L"", report);
}

// After a failure certificate is null, while keys that Walk has already recorded stay in keys
// until the next Release.
bool ZCapiPfxStore::Import(const wchar_t* path, const wchar_t* password, IReportMessageParams* report)
{
    Record(report, 0);
    Release();
    ZBasicBuffer bytes(0, true);
    if (!ZReadKeyFile(path, bytes, report))
        return false;
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.GetDataLength()), bytes.GetData()};
    // Cleared so that an error left by an earlier call is not taken for the cause of this one.
    SetLastError(0);
    store.reset(PFXImportCertStore(&blob, password, kImportFlags));
    if (!store) {
        Record(report, ZLastErrorOr(ZUTILS_E_KEY_FILE_NOT_IMPORTED));
        return false;
    }
    if (!Walk(report))
        return false;
    const char* algorithm = certificate.get()->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    keyType = KeyTypeOf(algorithm);
    if (keyType == ZPfxKeyNone) {
        // The algorithm text lies in the certificate's memory, which the open store still holds,
        // so it can be reported after this reset.
        certificate.reset();
        if (report != nullptr) {
            report->Reset(ZUTILS_E_KEY_ALGORITHM_NOT_SUPPORTED);
            report->AddInsert(algorithm);
        }
        return false;
    }
    return true;
}

// Keeps the first certificate that carries a key, and records the key of
// every certificate that has one: each was imported into a container of
// its own, which goes when this import is released.
bool ZCapiPfxStore::Walk(IReportMessageParams* report)
{
    std::vector<BYTE> info;
    PCCERT_CONTEXT walked = nullptr;
    // Each call frees the context passed back to it, so walked needs no free as long as the loop
    // runs to its end; leaving early would leak it. For the same reason the certificate that is
    // kept has to be duplicated.
    while ((walked = CertEnumCertificatesInStore(store.get(), walked)) != nullptr) {
        if (!ZReadCertificateProperty(walked, CERT_KEY_PROV_INFO_PROP_ID, info))
            continue;
        RecordKey(info.data());
        // Later certificates with a key are still visited, but only for RecordKey.
        if (certificate)
            continue;
        certificate.reset(CertDuplicateCertificateContext(walked));
        const auto* key = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info.data());
        containerName = key->pwszContainerName;
        providerName = key->pwszProvName;
        providerType = key->dwProvType;
    }
    if (certificate)
        return true;
    Record(report, ZLastErrorOr(static_cast<unsigned>(CRYPT_E_NOT_FOUND)));
    return false;
}

void ZCapiPfxStore::RecordKey(const void* keyProvInfo)
{
    const auto* info = static_cast<const CRYPT_KEY_PROV_INFO*>(keyProvInfo);
    ImportedKey key;
    key.container = info->pwszContainerName;
    key.provider = info->pwszProvName;
    key.providerType = info->dwProvType;
    // Only the machine bit says where the container lives. Comparing other flags could make one
    // container look like two.
    key.flags = info->dwFlags & CRYPT_MACHINE_KEYSET;
    // Two certificates that share a container give one entry, so this object retains and releases
    // it once.
    for (const ImportedKey& known : keys) {
        if (known.container == key.container && known.provider == key.provider &&
            known.providerType == key.providerType && known.flags == key.flags)
            return;
    }
    // Has to come before the push_back, which moves the strings out of key.
    ZRetainImportedKey({key.container, key.provider, key.providerType, key.flags});
    keys.push_back(std::move(key));
}

void ZCapiPfxStore::Release()
{
    certificate.reset();
    for (const ImportedKey& key : keys)
        ZReleaseImportedKey({key.container, key.provider, key.providerType, key.flags});
    // Emptying the list keeps a second Release from giving the same containers back twice.
    keys.clear();
    store.reset();
    keyType = ZPfxKeyNone;
    containerName.Empty();
    providerName.Empty();
    providerType = 0;
}

bool ZCapiPfxStore::Export(const wchar_t* path, const wchar_t* password, IReportMessageParams* report)
{
    return Export(certificate.get(), path, password, report);
}

bool ZCapiPfxStore::Export(const _CERT_CONTEXT* exported, const wchar_t* path, const wchar_t* password,
                           IReportMessageParams* report)
{
    Record(report, 0);
    if (exported == nullptr) {
        Record(report, ZUTILS_E_NO_CERTIFICATE);
        return false;
    }
    // PFXExportCertStoreEx writes a whole store, so the certificate is put alone into a temporary
    // one. Other certificates of the imported file are therefore left out, while the key property
    // travels along with the copy.
    ZCertStore memory(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!memory || !CertAddCertificateContextToStore(memory.get(), exported, CERT_STORE_ADD_NEW, nullptr)) {
        Record(report, ZLastErrorOr(ERROR_OUTOFMEMORY));
        return false;
    }
    CRYPT_DATA_BLOB blob{0, nullptr};
    SetLastError(0);
    // With no output buffer this call only sets cbData to the size needed.
    if (!PFXExportCertStoreEx(memory.get(), &blob, password, nullptr, EXPORT_PRIVATE_KEYS) || blob.cbData == 0) {
        Record(report, ZLastErrorOr(ZUTILS_E_KEY_FILE_NOT_EXPORTED));
        return false;
    }
    ZBasicBuffer bytes(blob.cbData, true);
    blob.pbData = bytes.Append(nullptr, blob.cbData, 0);
    SetLastError(0);
    if (!PFXExportCertStoreEx(memory.get(), &blob, password, nullptr, EXPORT_PRIVATE_KEYS)) {
        Record(report, ZLastErrorOr(ZUTILS_E_KEY_FILE_NOT_EXPORTED));
        return false;
    }
    if (!ZWriteFileReplacing(path, blob.pbData, blob.cbData)) {
        Record(report, GetLastError());
        return false;
    }
    return true;
}
