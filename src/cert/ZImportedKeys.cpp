/*
 * Counts how many imports hold each key container and deletes the container when the count runs
 * out. One lock guards both the counts and the deletion.
 */
#include "cert/ZImportedKeys.h"

#include <map>
#include <string>

#include "cert/ZCryptHandles.h"

namespace {

SRWLOCK lock = SRWLOCK_INIT;

// The map is allocated once and never destroyed, so it stays usable while other static objects are
// torn down at exit.
std::map<std::wstring, unsigned>& Counts()
{
    static auto* counts = new std::map<std::wstring, unsigned>();
    return *counts;
}

// Only the machine bit of the flags takes part, so imports that differ in other flags share a
// count. Provider type 0 with no machine flag gives "0|0|provider|container".
std::wstring KeyOf(const ZImportedKeyName& key)
{
    std::wstring text = std::to_wstring(key.providerType) + L'|' + std::to_wstring(key.flags & CRYPT_MACHINE_KEYSET);
    text += L'|';
    text += key.provider != nullptr ? key.provider : L"";
    text += L'|';
    text += key.container != nullptr ? key.container : L"";
    return text;
}

void DeleteCapiKey(const ZImportedKeyName& key)
{
    // CRYPT_DELETEKEYSET yields no usable handle, so there is nothing to release.
    HCRYPTPROV unused = 0;
    CryptAcquireContextW(&unused, key.container, key.provider, key.providerType,
        CRYPT_DELETEKEYSET | (key.flags & CRYPT_MACHINE_KEYSET));
}

void DeleteCngKey(const ZImportedKeyName& key)
{
    ZNCryptHandle provider;
    if (NCryptOpenStorageProvider(provider.put(), key.provider, 0) != ERROR_SUCCESS)
        return;
    ZNCryptHandle opened;
    const DWORD flags = NCRYPT_SILENT_FLAG | ((key.flags & CRYPT_MACHINE_KEYSET) ? NCRYPT_MACHINE_KEY_FLAG : 0);
    if (NCryptOpenKey(provider.get(), opened.put(), key.container, 0, flags) != ERROR_SUCCESS)
        return;
    // A successful delete frees the handle; a failed one leaves it open.
    if (NCryptDeleteKey(opened.get(), 0) == ERROR_SUCCESS)
        static_cast<void>(opened.detach());
}

}

void ZRetainImportedKey(const ZImportedKeyName& key)
{
    AcquireSRWLockExclusive(&lock);
    ++Counts()[KeyOf(key)];
    ReleaseSRWLockExclusive(&lock);
}

void ZReleaseImportedKey(const ZImportedKeyName& key)
{
    AcquireSRWLockExclusive(&lock);
    auto& counts = Counts();
    const auto found = counts.find(KeyOf(key));
    // A container that was never retained counts as the last use and is deleted. After two
    // retains, the first release lowers the count to 1 and keeps the container; the second deletes
    // it.
    bool last = found == counts.end();
    if (!last && --found->second == 0) {
        counts.erase(found);
        last = true;
    }
    // Deleted under the lock: a retain of the same container waits until
    // the delete is done.
    if (last) {
        if (key.providerType != 0)
            DeleteCapiKey(key);
        else
            DeleteCngKey(key);
    }
    ReleaseSRWLockExclusive(&lock);
}
