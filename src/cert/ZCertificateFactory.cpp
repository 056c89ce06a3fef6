#include "zutils/ZCertificateFactory.h"

#include <windows.h>
#include <wincrypt.h>

#include "cert/ZCertificateProviders.h"
#include "cert/ZCryptHandles.h"
#include "zutils/ZCapiCertificate.h"
#include "zutils/ZStatusCodes.h"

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
