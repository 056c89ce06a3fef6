#include "ZPkiTestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "ZTestPki.h"
#include "zutils/ZCertificateTrust.h"
#include "zutils/ZReportMessageParams.h"

bool RunningOnWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TrustTestCa::TrustTestCa(const wchar_t* root) : status(ZInstallTrustAnchors(ZTestPkiFile(root).c_str()))
{
    EXPECT_EQ(status, 0u) << "the test root was not installed";
}

TrustTestCa::~TrustTestCa()
{
    ZRemoveTrustAnchors();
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
    ZTestFolder folder;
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
            return ZReadFileBytes(folder / L"output.txt");
        Sleep(100);
    }
    return std::string();
}

ZRef<OpenSSL::ZCertificate> LoadPkiCertificate(const wchar_t* name, const wchar_t* password)
{
    auto certificate = ZAdoptRef(new OpenSSL::ZCertificate(nullptr));
    ZReportMessageParams report;
    if (!certificate->Load(ZTestPkiFile(name).c_str(), password, &report)) {
        ADD_FAILURE() << "cannot load " << name << ": " << report.GetMessageSingleLineTrimmed();
        return nullptr;
    }
    return certificate;
}

ZRef<ZCertificateContextBase> PkiCertificateContext(const wchar_t* name)
{
    ZRef<OpenSSL::ZCertificate> certificate = LoadPkiCertificate(name);
    return certificate ? ZShareRef(certificate->GetContext()) : nullptr;
}
