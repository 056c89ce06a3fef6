/*
 * Moves application data through a TLS session over memory BIOs: received records go into readBio
 * and come out of SSL_read, and what SSL_write and SSL_shutdown produce is copied from writeBio to
 * the caller. Decrypt hands out plaintext kept from an earlier call first, then reads records, and
 * turns to PassThrough once there is no connection. A close_notify from the peer drops the
 * connection and stores this end's answer for GetShutdownToken. Until that answer is handed out
 * Encrypt refuses data; afterwards it copies data unencrypted.
 */
#include "zutils/ZOpenSslUserContext.h"

#include <windows.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "openssl/ZOpenSsl.h"
#include "openssl/ZOpenSslContextParts.h"
#include "zutils/ZStatusCodes.h"

namespace {

// What one SSL_read gives at most: a record's plaintext.
constexpr int kRecordPlaintext = 16384;
// OpenSSL takes int lengths: larger writes and inputs go in pieces.
constexpr std::uint64_t kLargestPiece = 1u << 30;

// Relies on the data length never exceeding the buffer size: the subtraction is unsigned and would
// wrap.
std::uint64_t Room(IBuffer* out)
{
    return out->GetBufferSize() - out->GetDataLength();
}

}

namespace OpenSSL {

std::uint64_t ZSslUserContext::ReadBioPending() const
{
    const long pending = readBio != nullptr ? ZOpenSsl().BIO_ctrl(readBio, BIO_CTRL_PENDING, 0, nullptr) : 0;
    return pending > 0 ? static_cast<std::uint64_t>(pending) : 0;
}

bool ZSslUserContext::FeedReadBio(const std::uint8_t* in, std::uint64_t length)
{
    while (length > 0) {
        // 3000000000 bytes go in as 1073741824, 1073741824 and 852516352.
        const int piece = static_cast<int>(std::min(length, kLargestPiece));
        if (ZOpenSsl().BIO_write(readBio, in, piece) != piece)
            return false;
        in += piece;
        length -= static_cast<std::uint64_t>(piece);
    }
    return true;
}

bool ZSslUserContext::Encrypt(IBuffer* plain, IBuffer* out)
{
    const ZOpenSslFunctions& api = ZOpenSsl();
    // plain and out must be different buffers, since plain's length is read only after out has
    // been emptied.
    out->SetDataLength(0);
    const std::uint8_t* data = plain->GetData();
    const std::uint64_t length = plain->GetDataLength();
    if (!ssl) {
        if (!ownShutdown)
            return Fail(static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE));
        if (length > 0)
            out->Append(data, static_cast<std::size_t>(length), 0);
        Record(0);
        return true;
    }
    // An empty write sends nothing (OpenSSL would report it as a failure).
    ZClearOpenSslErrors();
    // SSL_get_error also looks at the thread's error queue, so the queue has to be empty before
    // SSL_write and is cleared only after the error has been read.
    for (std::uint64_t done = 0; done < length;) {
        const int piece = static_cast<int>(std::min(length - done, kLargestPiece));
        const int written = api.SSL_write(ssl.get(), data + done, piece);
        if (written <= 0) {
            const int error = api.SSL_get_error(ssl.get(), written);
            ZClearOpenSslErrors();
            if (error != SSL_ERROR_ZERO_RETURN)
                return Fail(static_cast<std::uint32_t>(SEC_E_ENCRYPT_FAILURE));
            // The peer ended the session: nothing of this write reaches it.
            FreeConnection();
            // Records made from earlier pieces of this call are dropped as well.
            out->SetDataLength(0);
            return Fail(static_cast<std::uint32_t>(SEC_E_CONTEXT_EXPIRED));
        }
        done += static_cast<std::uint64_t>(written);
        ZAppendBio(writeBio, *out);
    }
    Record(0);
    return true;
}

bool ZSslUserContext::Decrypt(const std::uint8_t* in, std::uint64_t length, IBuffer* out, std::uint64_t* consumed,
                              std::uint32_t* state)
{
    *consumed = 0;
    *state = ZSslDecryptState::Data;
    // Kept plaintext is older than the new input, so it goes out first. *consumed stays 0, and the
    // caller has to offer the same input again.
    if (HandOutPlainRest(out)) {
        Record(0);
        return true;
    }
    if (!ssl)
        return PassThrough(in, length, out, consumed, state);
    return ReadRecords(in, length, out, consumed, state);
}

bool ZSslUserContext::ReadRecords(const std::uint8_t* in, std::uint64_t length, IBuffer* out,
                                  std::uint64_t* consumed, std::uint32_t* state)
{
    const ZOpenSslFunctions& api = ZOpenSsl();
    // A non-null in with length 0 announces the end of the stream, while a null in only asks
    // whether something is left.
    if (length == 0 && ReadBioPending() == 0) {
        // A stream that ends inside a record was cut short, which only
        // "more input needed" tells apart from a clean end.
        const bool cut = api.SSL_has_pending(ssl.get()) != 0;
        *state = in != nullptr && !cut ? ZSslDecryptState::EndOfStream : ZSslDecryptState::NeedMoreData;
        Record(0);
        return true;
    }
    std::uint8_t block[kRecordPlaintext];
    // Decrypted bytes in the stack block are wiped before it goes.
    struct Wipe {
        std::uint8_t* block;
        bool used = false;
        ~Wipe()
        {
            if (used)
                SecureZeroMemory(block, kRecordPlaintext);
        }
    } wipe{block};
    bool taken = false;
    // Emptied once: after a successful call it stays empty.
    ZClearOpenSslErrors();
    for (;;) {
        // A full buffer ends the loop with *state still Data. If *consumed is 0 then, the input
        // was not touched and must be passed again.
        const std::uint64_t room = Room(out);
        if (room == 0)
            break;
        // At most one input is kept inside: new input goes in only once the
        // last one has been read, and only while there is room to give out.
        std::uint64_t pending = ReadBioPending();
        if (!taken && length > 0 && pending == 0) {
            if (!FeedReadBio(in, length))
                return Fail(ERROR_OUTOFMEMORY);
            *consumed = length;
            taken = true;
            pending = length;
        }
        // Reached only after a successful read that drained the BIO with all input taken, so
        // *state stays Data.
        if (pending == 0)
            break;
        // SSL_read is given space for a whole record each time: directly in out while 16384 bytes
        // are free there, otherwise in the stack block.
        const bool direct = room >= kRecordPlaintext;
        std::uint8_t* target = direct ? out->GetBuffer() + out->GetDataLength() : block;
        wipe.used = wipe.used || !direct;
        const int read = api.SSL_read(ssl.get(), target, kRecordPlaintext);
        if (read > 0) {
            if (direct)
                out->SetDataLength(out->GetDataLength() + static_cast<std::size_t>(read));
            else
                DeliverPlain(block, static_cast<std::uint64_t>(read), out);
            continue;
        }
        const int error = api.SSL_get_error(ssl.get(), read);
        ZClearOpenSslErrors();
        if (error == SSL_ERROR_ZERO_RETURN)
            return PeerClosed(in, length, taken, consumed, state);
        // A read of 0 without a close_notify is a broken stream, not an end.
        if (read == 0 || (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE))
            return Fail(static_cast<std::uint32_t>(SEC_E_DECRYPT_FAILURE));
        // The bytes kept inside ran out in the middle of a record; the next round feeds the new
        // input, which may complete it.
        if (!taken && length > 0)
            continue;
        // OpenSSL waits for input; output it holds is a handshake the peer
        // asked for.
        const long toSend = api.BIO_ctrl(writeBio, BIO_CTRL_PENDING, 0, nullptr);
        *state = error == SSL_ERROR_WANT_WRITE || toSend > 0 ? ZSslDecryptState::Renegotiate
                                                             : ZSslDecryptState::NeedMoreData;
        break;
    }
    Record(0);
    return true;
}

// The peer's close_notify: what follows it is clear data; this end's own
// close_notify waits for the next shutdown request.
bool ZSslUserContext::PeerClosed(const std::uint8_t* in, std::uint64_t length, bool taken, std::uint64_t* consumed,
                                 std::uint32_t* state)
{
    // Has to be read before ProduceCloseNotify, which drops the connection. With 700 bytes left
    // here and 300 bytes of input not yet taken, 1000 bytes are kept, in that order, and *consumed
    // becomes 300.
    const std::uint64_t rest = ReadBioPending();
    if (rest > 0) {
        ZRef<ZBasicBuffer> clear = ZAdoptRef(new ZBasicBuffer(static_cast<std::size_t>(rest), true));
        ZAppendBio(readBio, *clear);
        KeepPlainRest(clear->GetData(), clear->GetDataLength());
    }
    // Input already fed has its tail among the bytes read above, so keeping it here too would
    // duplicate it.
    if (!taken)
        KeepPlainRest(in, length);
    peerClosed = true;
    ZRef<ZBasicBuffer> closeNotify = ZAdoptRef(new ZBasicBuffer(0, false));
    // Failing to build the answer does not fail the call; there is just no token to hand out
    // later.
    if (ProduceCloseNotify(closeNotify.get()))
        pendingShutdownToken = closeNotify;
    ZClearOpenSslErrors();
    *consumed = length;
    *state = ZSslDecryptState::PeerClosed;
    Record(0);
    return true;
}

bool ZSslUserContext::ProduceCloseNotify(IBuffer* out)
{
    const ZOpenSslFunctions& api = ZOpenSsl();
    ZClearOpenSslErrors();
    const int result = api.SSL_shutdown(ssl.get());
    const int error = result == 1 ? SSL_ERROR_NONE : api.SSL_get_error(ssl.get(), result);
    ZClearOpenSslErrors();
    // SSL_shutdown returns 0 when the close_notify was written but the peer's has not arrived, and
    // SSL_get_error may then report SSL_ERROR_SYSCALL without a real error.
    const bool sent = error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE
        || error == SSL_ERROR_ZERO_RETURN || (result == 0 && error == SSL_ERROR_SYSCALL);
    if (!sent) {
        FreeConnection();
        return Fail(static_cast<std::uint32_t>(SEC_E_INVALID_TOKEN));
    }
    ZAppendBio(writeBio, *out);
    shutdownSent = true;
    FreeConnection();
    Record(0);
    return true;
}

bool ZSslUserContext::GetShutdownToken(IBuffer* out)
{
    // Moved out at once, so the stored token is handed out at most once and a repeated request
    // finds neither token nor connection.
    ZRef<IBuffer> pending = std::move(pendingShutdownToken);
    if (!handshakeDone)
        return Fail(static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE));
    if (ssl) {
        if (!ProduceCloseNotify(out))
            return false;
        ownShutdown = true;
        return true;
    }
    if (!pending)
        return Fail(static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE));
    out->Append(pending->GetData(), pending->GetDataLength(), 0);
    // From here on Encrypt passes data through in clear.
    ownShutdown = true;
    Record(0);
    return true;
}

}
