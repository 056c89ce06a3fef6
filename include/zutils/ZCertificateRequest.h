#pragma once

#include <cstddef>

#include "zutils/ZExport.h"

class ZString;
class ZCertificateBase;
struct IBuffer;
struct IReportMessageParams;

// BuildPemRequest's one format: PEM text.
inline constexpr unsigned ZCertificateRequestPem = 3;

// Standard Base64 (RFC 4648) with "=" padding, no line breaks, replacing
// out. False when the encoded length cannot be represented.
ZUTILS_API bool Base64Encode(const unsigned char* data, size_t length, ZString& out);

// The PEM form of a DER certificate request: the "NEW CERTIFICATE REQUEST"
// header line, the Base64 text in lines of 64 characters and the footer
// line, each ended by CR LF, in a new[] buffer the caller frees with
// delete[] (zero-terminated; textLength excludes the terminator). Fails with
// 87 for null or empty input, a format other than ZCertificateRequestPem, or
// a text too long to count in 32 bits.
ZUTILS_API bool BuildPemRequest(const unsigned char* der, unsigned length, unsigned format, char** text,
                                unsigned* textLength, IReportMessageParams* report);

// A DER PKCS #10 request for the private key of certificate (a CryptoAPI
// certificate loaded from a key file or a store, with an RSA key), for the
// X.500 subject text (such as "CN=host.example, O=Example"), signed with
// sha256RSA, appended to der.
ZUTILS_API bool BuildCertificateRequest(ZCertificateBase* certificate, const wchar_t* subject, IBuffer* der,
                                        IReportMessageParams* report);

// Writes the PEM form of der to path, replacing an existing file in one
// step: when writing fails the old file stays as it was.
ZUTILS_API bool WriteCertificateRequest(const wchar_t* path, const unsigned char* der, unsigned length,
                                        IReportMessageParams* report);
