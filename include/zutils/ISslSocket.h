#pragma once

#include <cstdint>

#include <guiddef.h>
#include <unknwn.h>

struct IReportMessageParams;
struct ISslSocketSink;

// {F6366198-4E0D-41DA-BE2D-2ABE6CB06854}: asked of a ZSslSocket, its
// ISslSocket face.
inline constexpr GUID IID_ISslSocket = {
    0xF6366198, 0x4E0D, 0x41DA, {0xBE, 0x2D, 0x2A, 0xBE, 0x6C, 0xB0, 0x68, 0x54}};

// The TLS-level operations of a TLS socket layer.
struct ISslSocket : IUnknown {
    // Starts the handshake; reported as the socket sink's OnConnect(cookie,
    // error).
    virtual void Negotiate(std::uint64_t cookie) = 0;
    // Runs one handshake step again; false when it failed.
    virtual bool Renegotiate() = 0;
    // Ends the TLS session; reported as the TLS sink's OnSslShutdown(cookie,
    // error). Mode 1 sends this end's close_notify; mode 0 only ends the
    // session locally.
    virtual void SslShutdown(std::uint64_t cookie, std::uint32_t mode) = 0;
    // sink (may be null), cookie and object are handed back in every TLS
    // sink call; new ones are referenced before the old ones are released.
    virtual void SetSslSink(ISslSocketSink* sink, std::uint64_t cookie, IUnknown* object) = 0;
    // A security context exists and a cipher with non-zero strength is in
    // use.
    virtual bool IsSecure() = 0;
};

// TLS-level events for a TLS socket's owner. Called with no lock of the
// socket held.
struct ISslSocketSink : IUnknown {
    virtual void OnSslShutdown(std::uint64_t cookie, std::uint32_t error) = 0;
    // The peer's close_notify was decrypted; the socket below stays open.
    virtual void OnPeerClose(std::uint64_t cookie, IUnknown* object) = 0;
    virtual void OnTrace(std::uint64_t cookie, IUnknown* object, IReportMessageParams* message,
                         std::uint32_t level) = 0;
    virtual void OnTraceData(std::uint64_t cookie, IUnknown* object,
                             IReportMessageParams* message, std::int32_t level,
                             const std::uint8_t* data, std::uint64_t length) = 0;
};
