/*
 * Answers availability from the installed function table and makes certificates of the OpenSSL
 * kind.
 */
#include "cert/ZCertificateProviders.h"
#include "zutils/ZCertificateOpenSsl.h"
#include "zutils/ZOpenSslFunctions.h"

bool ZOpenSslCertificatesAvailable()
{
    return ZIsOpenSslAvailable();
}

ZCertificateBase* ZCreateOpenSslCertificate(ZCertificateContextBase* context)
{
    return new OpenSSL::ZCertificate(context);
}
