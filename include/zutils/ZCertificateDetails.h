#pragma once

#include "zutils/ZArray.h"
#include "zutils/ZExport.h"
#include "zutils/ZUnicodeString.h"

class ZCertificateBase;

// One extended key usage a certificate lists.
struct ZCertificateUsage {
    // The object identifier, "1.3.6.1.5.5.7.3.1".
    ZUnicodeString identifier;
    // The platform's name for it ("Server Authentication"); empty when the
    // platform has none.
    ZUnicodeString name;
};

// The extended key usages of certificate, the ones HasExtendedKeyUsage
// looks through, in the order they are listed, in out (emptied first). A
// certificate that lists none gives an empty list, which the platform takes
// as valid for every use. Answers 0; 87 for a null certificate;
// ZUTILS_E_NO_CERTIFICATE when it holds none; the platform's error when
// the usages cannot be read; and for an OpenSSL certificate, whose form
// does not list them yet, ERROR_NOT_SUPPORTED (50).
ZUTILS_API unsigned ZGetExtendedKeyUsages(ZCertificateBase* certificate, ZArray<ZCertificateUsage>& out);

// Whether the private key of certificate can be opened, silently (with no
// user interface): false for a null or empty certificate, a certificate
// without a key, and for now an OpenSSL certificate.
ZUTILS_API bool ZHasPrivateKey(ZCertificateBase* certificate);
