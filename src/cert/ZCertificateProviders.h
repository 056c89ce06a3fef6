#pragma once

class ZCertificateBase;
class ZCertificateContextBase;

// The OpenSSL certificate provider as CreateCertificate reaches it, so the
// CryptoAPI side builds without it: whether OpenSSL's entry points are
// available, and a new OpenSSL certificate object holding context (of kind
// ZCertificateKindOpenSsl, or null) with one reference, or null.
bool ZOpenSslCertificatesAvailable();
ZCertificateBase* ZCreateOpenSslCertificate(ZCertificateContextBase* context);
