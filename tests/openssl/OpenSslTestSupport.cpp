#include "OpenSslTestSupport.h"

#include <windows.h>

#include "zhost/ZOpenSslLoader.h"
#include "zutils/ZReportMessageParams.h"

void OpenSslTest::SetUp()
{
    ASSERT_EQ(ZLoadOpenSsl(), 0u);
    ASSERT_TRUE(ZIsOpenSslAvailable());
}

const ZOpenSslFunctions& OpenSslTest::Ssl()
{
    static ZOpenSslFunctions table;
    ZGetOpenSslFunctions(&table);
    return table;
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

ZRef<OpenSSL::ZCertificate> PkiCertificateFile(const wchar_t* name)
{
    const std::string text = ZReadFileBytes(ZTestPkiFile(name));
    const ZOpenSslFunctions& ssl = OpenSslTest::Ssl();
    BIO* bio = ssl.BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* certificate = ssl.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    ssl.BIO_free(bio);
    if (certificate == nullptr) {
        ADD_FAILURE() << "cannot read a PKI certificate";
        return nullptr;
    }
    auto context = ZAdoptRef(new OpenSSL::ZCertificateContext(certificate, nullptr));
    return ZAdoptRef(new OpenSSL::ZCertificate(context.get()));
}

void* OpenSslEntryPoint(const char* name)
{
    for (const wchar_t* module : {L"libssl-3-x64.dll", L"libcrypto-3-x64.dll"}) {
        HMODULE handle = GetModuleHandleW(module);
        FARPROC found = handle != nullptr ? GetProcAddress(handle, name) : nullptr;
        if (found != nullptr)
            return reinterpret_cast<void*>(found);
    }
    ADD_FAILURE() << "no OpenSSL entry point " << name;
    return nullptr;
}

ZRef<ZCertificateContextBase> PkiCertificateContext(const wchar_t* name)
{
    ZRef<OpenSSL::ZCertificate> certificate = LoadPkiCertificate(name);
    return certificate ? ZShareRef(certificate->GetContext()) : nullptr;
}
