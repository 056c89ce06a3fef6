#pragma once

#include <cstdint>

// The TLS policy word given to CreateSslUserContext and ZSslSocket: which
// protocol versions a connection may use and who checks certificates.
// Protocols without a bit (PCT 1.0, SSL 2.0, DTLS) are never enabled; a
// word with no protocol bit makes every connection fail with
// ZUTILS_E_NO_PROTOCOL_ALLOWED.
namespace ZSslPolicy {
// Client: the application checks the server certificate itself.
inline constexpr std::uint32_t ApplicationChecksServer = 0x1;
// Server: ask the client for a certificate.
inline constexpr std::uint32_t RequestClientCertificate = 0x2;
inline constexpr std::uint32_t Ssl30 = 0x10;
inline constexpr std::uint32_t Tls10 = 0x20;
inline constexpr std::uint32_t Tls11 = 0x40;
inline constexpr std::uint32_t Tls12 = 0x80;
inline constexpr std::uint32_t Tls13 = 0x100;
inline constexpr std::uint32_t AllProtocols = Ssl30 | Tls10 | Tls11 | Tls12 | Tls13;
}

// Security providers, as CreateSslUserContext's kind: 1 selects Schannel,
// any other value OpenSSL.
inline constexpr std::uint32_t ZSslProviderSchannel = 1;
inline constexpr std::uint32_t ZSslProviderOpenSsl = 2;

// What IUserContext::Decrypt reports on success.
namespace ZSslDecryptState {
// Data (or nothing yet) was produced; more may follow.
inline constexpr std::uint32_t Data = 0;
// The peer's close_notify was decrypted.
inline constexpr std::uint32_t PeerClosed = 1;
// The peer asks for a new handshake.
inline constexpr std::uint32_t Renegotiate = 2;
// An incomplete record, or no input at all and nothing kept.
inline constexpr std::uint32_t NeedMoreData = 3;
// An empty, non-null input with nothing kept and nothing pending.
inline constexpr std::uint32_t EndOfStream = 4;
}

// Trace levels the contexts use.
inline constexpr std::uint32_t ZSslTraceDetail = 9;
inline constexpr std::uint32_t ZSslTraceSummary = 2;
