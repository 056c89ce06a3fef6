#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "ZPkiTestSupport.h"
#include "zutils/ZCapiHandles.h"
#include "zutils/ZCertificateBase.h"
#include "zutils/ZRef.h"

// A file of the test PKI the setup fixture made (tests/cert/pki/README.md).
std::wstring PkiFile(const wchar_t* name);

// The first certificate of a PKI certificate file, straight from the platform.
ZCertContext PlatformCertificate(const wchar_t* name);
// A CryptoAPI certificate object of a PKI certificate file.
ZRef<ZCertificateBase> CertificateFromFile(const wchar_t* name);
// Whether the platform opens certificate's private key.
bool PrivateKeyUsable(PCCERT_CONTEXT certificate);
// A fresh CryptoAPI certificate object.
ZRef<ZCertificateBase> NewCapiCertificate();

// A memory store standing in for an import, with certificates that carry
// key provider information of the test's choosing.
class FakeImport {
public:
    FakeImport();
    // Adds the PKI certificate name; with a container, a key property
    // naming it (provider type 0: a CNG provider).
    void Add(const wchar_t* name, const wchar_t* container = nullptr,
             const wchar_t* provider = MS_ENH_RSA_AES_PROV_W, DWORD providerType = PROV_RSA_AES);
    // What the patched PFXImportCertStore hands the library: a new handle.
    HCERTSTORE Share() const { return CertDuplicateStore(store.get()); }

private:
    ZCertStore store;
};

// Replaces PFXImportCertStore in zutils.dll's imports: the next imports
// return the given store (the file is still read).
class PatchedImport {
public:
    explicit PatchedImport(const FakeImport& fake);
    ~PatchedImport();
    PatchedImport(const PatchedImport&) = delete;
    PatchedImport& operator=(const PatchedImport&) = delete;
    bool Valid() const;

private:
    struct State;
    State* state;
};

// A CryptoAPI key container of this test process, created empty; Exists()
// tells whether it is still there.
class TestContainer {
public:
    explicit TestContainer(const wchar_t* label);
    ~TestContainer();
    TestContainer(const TestContainer&) = delete;
    TestContainer& operator=(const TestContainer&) = delete;
    const wchar_t* Name() const { return name.c_str(); }
    bool Exists() const;

private:
    std::wstring name;
};
