#include "OpenSslTestSupport.h"

#include <windows.h>

#include "zhost/ZOpenSslLoader.h"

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
