#include "CertTestSupport.h"

#include <atomic>
#include <memory>

#include "ZImportPatch.h"
#include "ZTestPki.h"
#include "zutils/ZCertificateFactory.h"
#include "zutils/ZCertificateTrust.h"
#include "zutils/ZFolderOperations.h"

bool RunningOnWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::wstring PkiFile(const wchar_t* name)
{
    return ZTestPkiFile(name);
}

std::string ReadWholeFile(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::string();
    std::string bytes(GetFileSize(file, nullptr), '\0');
    DWORD done = 0;
    if (!bytes.empty())
        ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    CloseHandle(file);
    bytes.resize(done);
    return bytes;
}

bool WriteWholeFile(const std::wstring& path, const std::string& bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD done = 0;
    const BOOL written = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    CloseHandle(file);
    return written && done == bytes.size();
}

ZCertContext PlatformCertificate(const wchar_t* name)
{
    const std::wstring path = PkiFile(name);
    ZCertStore store(CertOpenStore(CERT_STORE_PROV_FILENAME_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
        CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, path.c_str()));
    if (!store)
        return ZCertContext();
    return ZCertContext(CertEnumCertificatesInStore(store.get(), nullptr));
}

ZRef<ZCertificateBase> CertificateFromFile(const wchar_t* name)
{
    ZCertContext platform = PlatformCertificate(name);
    ZRef<ZCertificateBase> certificate;
    if (platform)
        CreateCertificateFromEncoded(X509_ASN_ENCODING, platform.get()->pbCertEncoded,
            platform.get()->cbCertEncoded, certificate.put());
    return certificate;
}

bool PrivateKeyUsable(PCCERT_CONTEXT certificate)
{
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD spec = 0;
    BOOL mustFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &key, &spec, &mustFree))
        return false;
    if (mustFree)
        CryptReleaseContext(key, 0);
    return true;
}

ZRef<ZCertificateBase> NewCapiCertificate()
{
    ZRef<ZCertificateBase> certificate;
    CreateCertificate(1, nullptr, certificate.put());
    return certificate;
}

TrustTestCa::TrustTestCa() : status(ZInstallTrustAnchors(PkiFile(L"ca.crt").c_str())) {}

TrustTestCa::~TrustTestCa()
{
    ZRemoveTrustAnchors();
}

CertTempFolder::CertTempFolder()
{
    static std::atomic<unsigned> counter{0};
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    path = std::wstring(base) + L"zutils-cert-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter.fetch_add(1));
    CreateDirectoryW(path.c_str(), nullptr);
}

CertTempFolder::~CertTempFolder()
{
    DeleteTree(path.c_str());
}

std::vector<std::wstring> CertTempFolder::Files() const
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE listing = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (listing == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(found.cFileName);
    } while (FindNextFileW(listing, &found));
    FindClose(listing);
    return names;
}

std::string LinuxPath(const std::wstring& path)
{
    using Convert = char*(CDECL*)(const wchar_t*);
    auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr)
        return std::string();
    char* converted = convert(path.c_str());
    if (converted == nullptr)
        return std::string();
    std::string text(converted);
    HeapFree(GetProcessHeap(), 0, converted);
    return text;
}

std::string RunLinuxOpenSsl(const std::string& arguments)
{
    // A Linux program started from Wine gives neither a usable exit code
    // nor a handle to wait on: it writes its output to a file and renames
    // the file when done.
    CertTempFolder folder;
    const std::string output = LinuxPath(folder / L"output.txt");
    std::string script = "openssl " + arguments + " > '" + output + ".part' 2>&1; mv '" + output + ".part' '" +
                         output + "'";
    std::wstring command = L"/bin/sh -c \"";
    command += std::wstring(script.begin(), script.end());
    command += L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
            &process))
        return std::string();
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int tries = 0; tries < 300; ++tries) {
        if (GetFileAttributesW((folder / L"output.txt").c_str()) != INVALID_FILE_ATTRIBUTES)
            return ReadWholeFile(folder / L"output.txt");
        Sleep(100);
    }
    return std::string();
}

FakeImport::FakeImport() : store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr)) {}

void FakeImport::Add(const wchar_t* name, const wchar_t* container, const wchar_t* provider, DWORD providerType)
{
    ZCertContext platform = PlatformCertificate(name);
    PCCERT_CONTEXT added = nullptr;
    if (!platform || !CertAddCertificateContextToStore(store.get(), platform.get(), CERT_STORE_ADD_ALWAYS, &added))
        return;
    ZCertContext owned(added);
    if (container == nullptr)
        return;
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<wchar_t*>(container);
    info.pwszProvName = const_cast<wchar_t*>(provider);
    info.dwProvType = providerType;
    info.dwKeySpec = providerType == 0 ? 0 : AT_KEYEXCHANGE;
    CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
}

struct PatchedImport::State {
    static HCERTSTORE WINAPI Import(CRYPT_DATA_BLOB*, LPCWSTR, DWORD) { return current->Share(); }
    static inline const FakeImport* current = nullptr;
    ZImportPatch patch{GetModuleHandleW(L"zutils.dll"), "PFXImportCertStore", reinterpret_cast<void*>(&Import)};
};

PatchedImport::PatchedImport(const FakeImport& fake)
{
    State::current = &fake;
    state = new State();
}

PatchedImport::~PatchedImport()
{
    delete state;
    State::current = nullptr;
}

bool PatchedImport::Valid() const
{
    return state->patch.Valid();
}

TestContainer::TestContainer(const wchar_t* label)
    : name(L"zutils-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + label)
{
    HCRYPTPROV provider = 0;
    if (CryptAcquireContextW(&provider, name.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_NEWKEYSET))
        CryptReleaseContext(provider, 0);
}

TestContainer::~TestContainer()
{
    HCRYPTPROV unused = 0;
    CryptAcquireContextW(&unused, name.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_DELETEKEYSET);
}

bool TestContainer::Exists() const
{
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, name.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, 0))
        return false;
    CryptReleaseContext(provider, 0);
    return true;
}
