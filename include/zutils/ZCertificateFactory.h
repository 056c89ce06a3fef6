#pragma once

#include "zutils/ZExport.h"

class ZCertificateBase;
class ZCertificateContextBase;

// A new certificate object of kind (ZCertificateKindCapi, or any other
// value for OpenSSL) holding context, which must be of that kind or null.
// Answers 0 and stores the object (one reference) in *out; 87 for a context
// of another kind; ZUTILS_E_OPENSSL_NOT_AVAILABLE for OpenSSL when its entry
// points are missing. A null out only checks the arguments. *out is null
// after a failure.
ZUTILS_API unsigned CreateCertificate(unsigned kind, ZCertificateContextBase* context, ZCertificateBase** out);

// A CryptoAPI certificate object of the encoded certificate (DER with
// encodingType X509_ASN_ENCODING); the platform's error when it cannot be
// decoded.
ZUTILS_API unsigned CreateCertificateFromEncoded(unsigned encodingType, const unsigned char* der, unsigned length,
                                                 ZCertificateBase** out);
