#pragma once

#include <cstdint>
#include <string>

#include "support/Json.h"
#include "zutils/ZRef.h"

class ZCertificateBase;
class ZCertificateContextBase;
class ZSslSocket;

// TLS for the commands: the providers, what a connection negotiated and how
// its peer's certificate fared, and trust anchors of the user's choosing.
namespace tool {

struct LoadedCertificate;
struct PasswordOptions;

struct TlsProvider {
    // "schannel" or "openssl", as --provider takes it.
    const char* name;
    // "Schannel", "OpenSSL", for output.
    const char* shown;
    // CreateSslUserContext's kind.
    std::uint32_t kind;
};

// How long a TLS relay waits, after its input has ended, for the traffic to
// settle before it ends the session (RelaySettings::lingerSeconds).
constexpr double tlsLingerSeconds = 1.5;

const TlsProvider& SchannelProvider();
const TlsProvider& OpenSslProvider();
// By --provider's value; empty gives Schannel.
const TlsProvider& ProviderNamed(const std::string& name);

// 0 when the provider can run in this process: OpenSSL is loaded from the
// program's folder on first use.
std::uint32_t PrepareProvider(const TlsProvider& provider);

// What one TLS connection (or its refused handshake) shows.
struct TlsReport {
    std::string provider;
    std::string protocol;
    std::string cipher;
    std::uint32_t cipherBits = 0;
    bool hasPeer = false;
    std::string subject;
    std::string issuer;
    std::string expires;
    // Whether the peer's certificate was checked, and how that came out.
    bool checked = false;
    bool verified = false;
    std::string verdict;
    std::uint32_t verdictCode = 0;
};

// How the peer's certificate is judged.
struct TlsCheck {
    // False: not at all (the report says so).
    bool check = true;
    // The name the certificate must hold; empty checks none.
    std::wstring serverName;
    // ZCertificateChain revocation flags (0: no revocation checking).
    unsigned chainFlags = 0;
};

// Verifies certificate for a server's use with the platform's chain engine
// and the trust anchors in force: the SSL policy, the name (empty checks
// none), chainFlags for revocation. On failure, why is "<text> (0x...)" and
// code the chain's status (0 when it gave none).
bool VerifyServerCertificate(ZCertificateBase& certificate, unsigned chainFlags, const std::wstring& name,
                             std::string& why, std::uint32_t& code);

// Describes the connection of socket and judges the peer's certificate:
// the platform's chain verification with the SSL policy for a server, with
// the trust anchors in force, whichever provider made the connection.
TlsReport DescribeTls(ZSslSocket* socket, const TlsProvider& provider, const TlsCheck& check);
// The report's lines ("protocol: TLS1.2, cipher AES 256 (256 bits)", ...),
// each ending in a line break, with indent before each.
std::string TlsReportText(const TlsReport& report, const std::string& indent);
Json TlsReportJson(const TlsReport& report);

// The certificates of a file as the only trusted roots while the object
// lives (ZInstallTrustAnchors); nothing is written to any store.
class TrustAnchors {
public:
    TrustAnchors() = default;
    ~TrustAnchors();
    TrustAnchors(const TrustAnchors&) = delete;
    TrustAnchors& operator=(const TrustAnchors&) = delete;

    std::uint32_t Install(const std::string& file);

private:
    bool installed = false;
};

// Loads the certificate (with its key) that one end of a connection
// presents, in the provider's form. exitOk, or the exit code after the
// failure was reported.
int LoadPresentedCertificate(const std::string& spec, PasswordOptions& password, const TlsProvider& provider,
                             LoadedCertificate& out);

}  // namespace tool
