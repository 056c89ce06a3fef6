#pragma once

#include <cstdint>
#include <string>

#include "zutils/ZCertificateBase.h"
#include "zutils/ZCertificateContextBase.h"
#include "zutils/ZRef.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZUnicodeString.h"

// Certificates for the cert commands: where a SPEC argument points, the
// key file's password, and loading.
namespace tool {

enum class CertificateSource {
    // "capi::STORE::COMMON NAME": the user's system store.
    SystemStore,
    // A PKCS #12 file (.pfx, .p12), with a companion .crt or .cer beside it.
    KeyFile,
    // Any other file: one certificate, PEM or DER.
    CertificateFile,
};

CertificateSource SourceOf(const std::string& spec);
// "system store", "key file", "certificate file".
const char* SourceName(CertificateSource source);

// Where a key file's password comes from: --password, else the first line
// of --password-file (UTF-8), else the environment variable
// ZUTILS_PASSWORD, else none (an empty password).
struct PasswordOptions {
    std::string text;
    std::string file;
};

// The password in out, a sensitive string; the option's own copy of the
// text is wiped. 0, or the failure's code with the failed step in what.
std::uint32_t ObtainPassword(PasswordOptions& options, ZUnicodeString& out, std::string& what);

struct LoadedCertificate {
    ZRef<ZCertificateBase> certificate;
    CertificateSource source = CertificateSource::CertificateFile;
    // What the load reported, on success too ("was loaded and paired with
    // the certificate file ...").
    ZReportMessageParams record;
};

// Loads spec (UTF-8) through the library, into a certificate object of the
// provider kind (ZCertificateKindCapi or ZCertificateKindOpenSsl): system
// stores and key files with the certificate object's Load, certificate
// files with CreateCertificateFromFile. False with the failure in
// out.record.
bool LoadCertificate(const std::string& spec, const ZUnicodeString& password, LoadedCertificate& out,
                     std::uint32_t kind = ZCertificateKindCapi);

}  // namespace tool
