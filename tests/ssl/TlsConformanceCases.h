#pragma once

#include <cstdint>

#include "zutils/ZSslPolicy.h"
#include "zutils/ZStatusCodes.h"

// The TLS cases every provider is held to, one row per case: how the two
// ends are set up, and per provider what must happen (or "same" as the
// Schannel column). Rows the providers must differ on say why in
// `differs`; a provider that cannot run a case under Wine names the gap,
// which becomes the case's skip message there.
//
// TlsConformanceTest.cpp runs every row for every provider over an
// in-memory pair and over loopback through the CONNECT proxy.

namespace TlsConformance {

inline constexpr std::uint32_t tls12 = ZSslPolicy::Tls12;
inline constexpr std::uint32_t noCheck = ZSslPolicy::ApplicationChecksServer;
inline constexpr std::uint32_t askClient = ZSslPolicy::RequestClientCertificate;
// SEC_E_UNTRUSTED_ROOT: Schannel's answer to a refused server certificate.
inline constexpr std::uint32_t untrustedRoot = 0x80090325;

// Which root the client trusts.
enum class Trust { TestCa, OtherCa };

// What happens once the handshake is over.
enum class After {
    // Data both ways, then close_notify both ways.
    Exchange,
    // The server sends half a record and ends the connection: the client's
    // reader hears that the stream was cut short.
    CutMidRecord,
    // The server asks for a new handshake, then data both ways.
    Renegotiate,
};

struct Config {
    std::uint32_t clientPolicy = tls12;
    std::uint32_t serverPolicy = tls12;
    // Test PKI key files; null: none. The server's certificate by default
    // names a revocation list that can be read, so that a client checking
    // revocation in the handshake accepts it too.
    const wchar_t* serverKey = L"checked.pfx";
    const wchar_t* clientKey = nullptr;
    Trust trust = Trust::TestCa;
    const wchar_t* target = L"localhost";
    After after = After::Exchange;
};

// What one provider must do in a case.
struct Expected {
    enum class Kind {
        // As given below.
        Outcome,
        // As the Schannel column says.
        Same,
        // The provider's column has not been filled: the case does not run
        // for it.
        Unfilled,
    };
    Kind kind = Kind::Unfilled;
    // 0: the client connects and the case's After runs to its end;
    // otherwise the client's handshake (or, for CutMidRecord, read) status;
    // anyFailure accepts any failure.
    std::uint32_t clientStatus = 0;
    // The connection's protocol name (GetConnectionInfo), checked when the
    // client connects; null: not checked.
    const wchar_t* protocol = nullptr;
    // Non-null: under Wine the provider cannot run this case, for this
    // reason (the skip message).
    const char* wineGap = nullptr;
    // The server sees the client's certificate.
    bool clientAuthenticated = false;
};

inline constexpr std::uint32_t anyFailure = 0xFFFFFFFF;

constexpr Expected Connects(const wchar_t* protocol = L"TLS1.2", const char* wineGap = nullptr)
{
    return {Expected::Kind::Outcome, 0, protocol, wineGap};
}
constexpr Expected Fails(std::uint32_t status, const char* wineGap = nullptr)
{
    return {Expected::Kind::Outcome, status, nullptr, wineGap};
}
constexpr Expected ConnectsAuthenticated(const wchar_t* protocol = L"TLS1.2", const char* wineGap = nullptr)
{
    return {Expected::Kind::Outcome, 0, protocol, wineGap, true};
}
constexpr Expected Same()
{
    return {Expected::Kind::Same};
}
constexpr Expected Unfilled()
{
    return {Expected::Kind::Unfilled};
}

struct Case {
    const char* name;
    Config setup;
    Expected schannel;
    Expected openssl;
    // Non-null: the providers differ here by design, for this reason.
    const char* differs = nullptr;
};

inline constexpr const char* wineIgnoresProtocolLimits =
    "Wine's Schannel ignores the protocol limits of SCH_CREDENTIALS and negotiates TLS 1.2, which the "
    "library then refuses (0xE10400B1)";
inline constexpr const char* wineHasNoTls13 = "Wine's Schannel has no TLS 1.3";
inline constexpr const char* wineAsksNoClientCertificate =
    "Wine's Schannel server ignores ASC_REQ_MUTUAL_AUTH: it never asks for a client certificate";
inline constexpr const char* wineMatchesNoIpAddress =
    "Wine's SSL chain policy does not match IP addresses in the subject alternative name";
inline constexpr const char* wineCannotRenegotiate = "Wine's Schannel cannot renegotiate in either direction";
// The Schannel client's handshake check leaves revocation to the
// application; the OpenSSL client checks the chain's revocation there, so a
// certificate that names no revocation list fails it.
inline constexpr const char* revocationCheckedInTheHandshake =
    "an OpenSSL client checks revocation in the handshake, and this certificate names no revocation list";

inline constexpr Case cases[] = {
    {"Tls12", {}, Connects(), Connects(L"TLSv1.2")},
    {"ClientAllowsTls11And12", {.clientPolicy = ZSslPolicy::Tls11 | tls12}, Connects(), Connects(L"TLSv1.2")},
    {"Tls11Only", {.clientPolicy = ZSslPolicy::Tls11, .serverPolicy = ZSslPolicy::Tls11},
     Connects(L"TLS1.1", wineIgnoresProtocolLimits), Connects(L"TLSv1.1")},
    {"Tls10Only", {.clientPolicy = ZSslPolicy::Tls10, .serverPolicy = ZSslPolicy::Tls10},
     Connects(L"TLS1", wineIgnoresProtocolLimits), Connects(L"TLSv1.0")},
    {"Tls13Only", {.clientPolicy = ZSslPolicy::Tls13, .serverPolicy = ZSslPolicy::Tls13},
     Connects(L"TLS1.3", wineHasNoTls13), Connects(L"TLSv1.3")},
    {"NoCommonProtocol", {.clientPolicy = tls12, .serverPolicy = ZSslPolicy::Tls11}, Fails(anyFailure),
     Same()},
    {"ClientWithoutProtocols", {.clientPolicy = noCheck}, Fails(ZUTILS_E_NO_PROTOCOL_ALLOWED), Same()},
    {"ServerWithoutProtocols", {.serverPolicy = askClient}, Fails(anyFailure), Same()},
    {"UntrustedRoot", {.trust = Trust::OtherCa}, Fails(untrustedRoot), Same()},
    {"WrongName", {.serverKey = L"wrong.pfx"}, Fails(untrustedRoot), Same()},
    {"Expired", {.serverKey = L"expired.pfx"}, Fails(untrustedRoot), Same()},
    {"PartialChain", {.serverKey = L"int-leaf.pfx"}, Fails(untrustedRoot), Same()},
    {"NoCheckAcceptsAnUntrustedRoot", {.clientPolicy = tls12 | noCheck, .trust = Trust::OtherCa}, Connects(),
     Connects(L"TLSv1.2")},
    {"NoCheckAcceptsAWrongName", {.clientPolicy = tls12 | noCheck, .serverKey = L"wrong.pfx"}, Connects(),
     Connects(L"TLSv1.2")},
    {"NoTargetNameChecksNoName", {.serverKey = L"wrong.pfx", .target = nullptr}, Connects(), Fails(untrustedRoot),
     revocationCheckedInTheHandshake},
    {"IpAddressTarget", {.serverKey = L"localhost.pfx", .target = L"127.0.0.1"},
     Connects(L"TLS1.2", wineMatchesNoIpAddress), Fails(untrustedRoot), revocationCheckedInTheHandshake},
    // The same refusals and names with certificates whose revocation can be
    // checked, so that each provider's own check of the name, the date and
    // the address is what decides. Both clients judge the server through the
    // platform's chain engine, so Wine's gap in address names hits both.
    {"WrongNameWithRevocationList", {.serverKey = L"checked-wrong.pfx"}, Fails(untrustedRoot), Same()},
    {"ExpiredWithRevocationList", {.serverKey = L"checked-expired.pfx"}, Fails(untrustedRoot), Same()},
    {"NoTargetNameWithRevocationList", {.serverKey = L"checked-wrong.pfx", .target = nullptr}, Connects(),
     Connects(L"TLSv1.2")},
    {"IpAddressTargetWithRevocationList", {.serverKey = L"checked-ip.pfx", .target = L"127.0.0.1"},
     Connects(L"TLS1.2", wineMatchesNoIpAddress), Connects(L"TLSv1.2", wineMatchesNoIpAddress)},
    {"ClientCertificateAskedAndGiven", {.serverPolicy = tls12 | askClient, .clientKey = L"client.pfx"},
     ConnectsAuthenticated(L"TLS1.2", wineAsksNoClientCertificate), ConnectsAuthenticated(L"TLSv1.2")},
    {"ClientCertificateAskedAndMissing", {.serverPolicy = tls12 | askClient},
     Fails(ZUTILS_E_CLIENT_CERTIFICATE_REQUIRED, wineAsksNoClientCertificate), Connects(L"TLSv1.2"),
     "Schannel's client refuses to go on without a certificate; an OpenSSL client sends none and the server "
     "decides"},
    {"CutMidRecord", {.after = After::CutMidRecord}, Fails(ZUTILS_E_TLS_TRUNCATED), Same()},
    {"ServerRenegotiates", {.after = After::Renegotiate}, Connects(L"TLS1.2", wineCannotRenegotiate),
     Connects(L"TLSv1.2")},
};

// A row the providers differ on by design gives the OpenSSL column its own
// outcome.
constexpr bool DifferencesHaveOutcomes()
{
    for (const Case& row : cases) {
        if (row.differs != nullptr && row.openssl.kind != Expected::Kind::Outcome)
            return false;
    }
    return true;
}
static_assert(DifferencesHaveOutcomes());

}
