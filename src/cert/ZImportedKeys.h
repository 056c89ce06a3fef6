#pragma once

#include <cstdint>

// Key containers that key file imports created, counted for the process:
// under Wine every import writes the same container, so a container is
// deleted only when the last import that created it lets it go. Provider
// type 0 names a CNG key storage provider.
struct ZImportedKeyName {
    const wchar_t* container;
    const wchar_t* provider;
    std::uint32_t providerType;
    // CRYPT_MACHINE_KEYSET when the key belongs to the machine.
    std::uint32_t flags;
};

void ZRetainImportedKey(const ZImportedKeyName& key);
// Deletes the container once no import holds it any longer.
void ZReleaseImportedKey(const ZImportedKeyName& key);
