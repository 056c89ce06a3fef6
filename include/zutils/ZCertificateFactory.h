#pragma once

#include "zutils/ZExport.h"

class ZCertificateBase;
class ZCertificateContextBase;
struct IReportMessageParams;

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

// A certificate object of kind holding the first certificate of the
// certificate file path (PEM or DER, such as a ".crt" or ".cer" file; a key
// file is not one, see ZCertificateBase::Load). Answers 0 and stores the
// object (one reference) in *out, with report (may be null) at
// ZUTILS_I_CERTIFICATE_LOADED and the path as its insert. Otherwise *out is
// null and report is at ZUTILS_E_CERTIFICATE_NOT_LOADED with the path and
// the cause's text; the result is that cause: the platform's error, 87 for
// a null path or out, ZUTILS_E_OPENSSL_NOT_AVAILABLE, or for OpenSSL, whose
// certificate form does not read such files yet, ERROR_NOT_SUPPORTED (50).
ZUTILS_API unsigned CreateCertificateFromFile(unsigned kind, const wchar_t* path, ZCertificateBase** out,
                                              IReportMessageParams* report);
