#pragma once

#include <cstdint>

#include <unknwn.h>

#include "zutils/ZArray.h"
#include "zutils/ZString.h"
#include "zutils/ZUnicodeString.h"

struct IBuffer;
struct IReportMessageParams;

// A security context: performs TLS for one connection. It consumes and
// produces handshake messages, encrypts and decrypts records and produces
// the close_notify; it does no I/O of its own and has no lock: it belongs to
// one TLS socket and is called only under that socket's lock. Every failing
// operation returns false and leaves its failure in GetLastError().
struct IUserContext : IUnknown {
    // Empties names, checks that the provider can give credentials, then
    // appends "SSL".
    virtual bool QueryPackageNames(ZArray<ZString>* names) = 0;
    virtual void SetNameTag(ZString tag) = 0;
    // The server name for the client handshake; "host@" becomes "host/".
    virtual bool SetTargetName(ZUnicodeString name) = 0;
    // Generic request bits: 0x1 delegate, 0x2 mutual authentication,
    // 0x4 replay detection, 0x8 sequence detection, 0x10 confidentiality,
    // 0x20 integrity. Both return the provider request flags now in use.
    virtual std::uint32_t EnableRequestFlags(std::uint32_t flags) = 0;
    virtual std::uint32_t DisableRequestFlags(std::uint32_t flags) = 0;
    virtual bool AcquireCredentials() = 0;
    // One handshake step over in[0, inLength): consumed says how much of it
    // was used (never more than inLength); a token to send may come back,
    // to be released with FreeToken.
    virtual bool ServerStep(const std::uint8_t* in, std::uint64_t inLength, std::uint8_t** token,
                            std::uint64_t* tokenLength, std::uint64_t* consumed) = 0;
    virtual bool ClientStep(const std::uint8_t* in, std::uint64_t inLength, std::uint8_t** token,
                            std::uint64_t* tokenLength, std::uint64_t* consumed) = 0;
    virtual void FreeToken(std::uint8_t* token, std::uint64_t length) = 0;
    virtual bool MakeSignature(const std::uint8_t* data, std::uint64_t length,
                               std::uint8_t** signature, std::uint64_t* signatureLength) = 0;
    virtual void FreeSignature(std::uint8_t* signature, std::uint64_t length) = 0;
    virtual bool VerifySignature(const std::uint8_t* data, std::uint64_t length,
                                 const std::uint8_t* signature,
                                 std::uint64_t signatureLength) = 0;
    // Replaces out's contents with the records for all of plain; plain is
    // not changed.
    virtual bool Encrypt(IBuffer* plain, IBuffer* out) = 0;
    // Decrypts from in[0, length) (in may be null: nothing received) into
    // out's free space; incomplete records are kept inside the context.
    // state: a ZSslDecryptState value. The TLS socket relies on three
    // answers. Asked without input (in null, after a Decrypt that filled its
    // reader's buffer), the context hands out what it kept (plaintext, and
    // records it can decrypt now) and answers NeedMoreData once it has
    // nothing more. Asked with an empty, non-null input (the peer closed the
    // connection), it answers EndOfStream when nothing is kept and
    // NeedMoreData when part of a record is (the stream was cut short).
    // consumed never exceeds length.
    virtual bool Decrypt(const std::uint8_t* in, std::uint64_t length, IBuffer* out,
                         std::uint64_t* consumed, std::uint32_t* state) = 0;
    // Appends this end's close_notify to out.
    virtual bool GetShutdownToken(IBuffer* out) = 0;
    // The last failure (status 0 after a success); owned by the context.
    virtual IReportMessageParams* GetLastError() = 0;
    virtual bool IsHandshakeDone() = 0;
    virtual bool ReservedQuery() = 0;
    virtual bool HasIntegrity() = 0;
    virtual bool IsMutuallyAuthenticated() = 0;
    virtual bool CanDelegate() = 0;
    virtual void GetNameTag(ZString* out) = 0;
    virtual void GetReservedNameA(ZUnicodeString* out) = 0;
    virtual void GetReservedNameB(ZUnicodeString* out) = 0;
    virtual ~IUserContext() = default;
    virtual void DeleteThis() = 0;
    // A cipher with non-zero strength is in use on the connection.
    virtual bool IsSecure() = 0;
};
