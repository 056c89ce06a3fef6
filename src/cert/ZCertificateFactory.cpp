/*
 * Creates certificate objects from an existing context, from encoded bytes or from a file. The
 * encoded and file routes first obtain a platform context, wrap it, and then end in
 * CreateCertificate, which checks that the context's kind fits and makes the object. Only
 * CryptoAPI certificates can be read from files here; other kinds are taken as OpenSSL and depend
 * on whether that provider is available.
 */
#include "zutils/ZCertificateFactory.h"

#include <windows.h>
#include <wincrypt.h>

#include "cert/ZCertificateProviders.h"
#include "cert/ZCertificateReport.h"
#include "cert/ZCryptHandles.h"
#include "zutils/ZCapiCertificate.h"
#include "zutils/ZStatusCodes.h"

namespace {

// The first certificate of a certificate file, read the way companion and
// trust anchor files are; 0 or the platform's error.
unsigned ReadCertificateFile(const wchar_t* path, ZCertContext& out)
{
    const ZCertStore file(CertOpenStore(CERT_STORE_PROV_FILENAME_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
        CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, path));
    if (!file)
        return ZLastErrorOr(ERROR_OPEN_FAILED);
    // The certificate holds its own reference, so it stays usable after file closes on return.
    out.reset(CertEnumCertificatesInStore(file.get(), nullptr));
    return out ? 0 : static_cast<unsigned>(CRYPT_E_NOT_FOUND);
}

unsigned LoadCertificateFile(unsigned kind, const wchar_t* path, ZCertificateBase** out)
{
    // CreateCertificate accepts a null out, but loading a file without anywhere to put the result
    // is refused here.
    if (path == nullptr || out == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (kind != ZCertificateKindCapi)
        return ZOpenSslCertificatesAvailable() ? ERROR_NOT_SUPPORTED : ZUTILS_E_OPENSSL_NOT_AVAILABLE;
    ZCertContext platform;
    if (const unsigned error = ReadCertificateFile(path, platform); error != 0)
        return error;
    ZRef<CAPI::ZCertificateContext> wrapper = ZAdoptRef(new CAPI::ZCertificateContext(platform.get()));
    return CreateCertificate(ZCertificateKindCapi, wrapper.get(), out);
}

}

// Clears *out first, so a failed call leaves null there. With a null out nothing is made and the
// call is only a check: 0 means that the kind is available and the context fits it.
unsigned CreateCertificate(unsigned kind, ZCertificateContextBase* context, ZCertificateBase** out)
{
    if (out != nullptr)
        *out = nullptr;
    if (kind != ZCertificateKindCapi) {
        if (!ZOpenSslCertificatesAvailable())
            return ZUTILS_E_OPENSSL_NOT_AVAILABLE;
        if (context != nullptr && context->GetKind() != ZCertificateKindOpenSsl)
            return ERROR_INVALID_PARAMETER;
        if (out == nullptr)
            return 0;
        ZCertificateBase* made = ZCreateOpenSslCertificate(context);
        if (made == nullptr)
            return ZUTILS_E_OPENSSL_NOT_AVAILABLE;
        *out = made;
        return 0;
    }
    if (context != nullptr && context->GetKind() != ZCertificateKindCapi)
        return ERROR_INVALID_PARAMETER;
    if (out == nullptr)
        return 0;
    *out = new CAPI::ZCertificate(context);
    return 0;
}

// The bytes are parsed even when out is null, so the call can also serve to test whether they
// decode.
unsigned CreateCertificateFromEncoded(unsigned encodingType, const unsigned char* der, unsigned length,
                                      ZCertificateBase** out)
{
    if (out != nullptr)
        *out = nullptr;
    ZCertContext platform(CertCreateCertificateContext(encodingType, der, length));
    if (!platform)
        return ZLastErrorOr(static_cast<unsigned>(CRYPT_E_ASN1_BADTAG));
    ZRef<CAPI::ZCertificateContext> wrapper = ZAdoptRef(new CAPI::ZCertificateContext(platform.get()));
    return CreateCertificate(ZCertificateKindCapi, wrapper.get(), out);
}

unsigned CreateCertificateFromFile(unsigned kind, const wchar_t* path, ZCertificateBase** out,
                                   IReportMessageParams* report)
{
    if (out != nullptr)
        *out = nullptr;
    const unsigned error = LoadCertificateFile(kind, path, out);
    if (report == nullptr)
        return error;
    // A null path has already failed with ERROR_INVALID_PARAMETER; the empty text only gives the
    // report something to insert.
    const wchar_t* shown = path != nullptr ? path : L"";
    if (error == 0) {
        report->Reset(ZUTILS_I_CERTIFICATE_LOADED);
        report->AddInsert(shown);
        return 0;
    }
    ZReportCertificateNotLoaded(report, shown, error);
    return error;
}
