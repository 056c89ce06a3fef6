#include "cert/ZCertificateProviders.h"

// The library built without the OpenSSL certificate provider.

bool ZOpenSslCertificatesAvailable()
{
    return false;
}

ZCertificateBase* ZCreateOpenSslCertificate(ZCertificateContextBase*)
{
    return nullptr;
}
