/*
 * Runs a TLS session over SSPI: handshake steps build a provider context, records are encrypted
 * and decrypted through it, and a close_notify ends it, after which bytes can pass in the clear.
 * Input that ends inside a record waits in pendingInput, which Step and DecryptRecords read before
 * new input; plaintext that does not fit waits in the base class. Whether contextHandle is set
 * decides the path in Encrypt, Decrypt and GetShutdownToken, while clearAllowed, clearStarted and
 * peerClosed steer the phase without a context.
 */
#include "zutils/ZSspiSslUserContext.h"

#include <algorithm>
#include <cstring>

#include "zutils/ZStatusCodes.h"

#include "ssl/ZSchannelCredentials.h"
#include "ssl/ZSchannelProtocols.h"
#include "ssl/ZSspiBuffers.h"
#include "ssl/ZSspiProvider.h"

#include <schannel.h>

namespace {

constexpr std::uint32_t serverRequest = ASC_REQ_STREAM | ASC_REQ_ALLOCATE_MEMORY;
constexpr std::uint32_t clientRequest =
    ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_USE_SUPPLIED_CREDS | ISC_REQ_CONFIDENTIALITY;
constexpr std::uint32_t noStatus = static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE);

const SecurityFunctionTableW* Sspi()
{
    return ZSspiProvider::Table();
}

std::uint64_t Room(IBuffer* out)
{
    return out->GetBufferSize() - out->GetDataLength();
}

// The cap at limit keeps the subtractions in TakeRemainder and DecryptSpan from wrapping below
// zero.
std::uint64_t ExtraBytes(const SecBuffer* buffers, std::size_t count, std::uint64_t limit)
{
    std::uint64_t extra = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (buffers[i].BufferType == SECBUFFER_EXTRA)
            extra += buffers[i].cbBuffer;
    }
    return std::min(extra, limit);
}

CtxtHandle* Handle(const std::unique_ptr<_SecHandle>& handle)
{
    return handle.get();
}

// The length of the whole records at the start of data[0, length).
std::uint64_t WholeRecords(const std::uint8_t* data, std::uint64_t length)
{
    // With 200 bytes that hold records of 105 and 55 bytes and the start of a longer third, end
    // goes from 0 to 105 to 160 and stops, because the third does not fit into the remaining 40.
    std::uint64_t end = 0;
    while (ZCheckTlsHeader(data + end, length - end) == ZTlsHeader::Valid
           && ZTlsRecordSize(data + end) <= length - end)
        end += ZTlsRecordSize(data + end);
    return end;
}

}

namespace SSPI {

// What one DecryptMessage call made of the records it was given.
struct ZSslUserContext::Decrypted {
    SECURITY_STATUS status = SEC_E_OK;
    std::uint64_t processed = 0;
    bool producedData = false;
};

ZSslUserContext::ZSslUserContext(bool server, ZCertificateContextBase* certificate, std::uint32_t policy)
    : ZSslUserContextBase(server), lastStatus(noStatus), flags(policy)
{
    // Only a CAPI context that holds a certificate is used; otherwise the member stays null and
    // credentials are acquired without one. A server's certificate takes the same way to Acquire,
    // despite the member's name.
    if (auto* capi = dynamic_cast<CAPI::ZCertificateContext*>(certificate);
        capi != nullptr && capi->GetCertificate() != nullptr)
        clientCertificate = ZAdoptRef(new CAPI::ZCertificateContext(capi->GetCertificate()));
    // CallProvider passes these flags on handshake and shutdown calls alike. Manual validation
    // leaves the server's certificate to the application, and CheckServerCertificate skips its own
    // check under the same policy bit.
    if (server)
        requestFlags = serverRequest | ((policy & ZSslPolicy::RequestClientCertificate) ? ASC_REQ_MUTUAL_AUTH : 0);
    else
        requestFlags = clientRequest
            | ((policy & ZSslPolicy::ApplicationChecksServer) ? ISC_REQ_MANUAL_CRED_VALIDATION : 0);
}

ZSslUserContext::~ZSslUserContext()
{
    DeleteContext();
}

std::uint32_t ZSslUserContext::GetProviderKind()
{
    return ZSslProviderSchannel;
}

bool ZSslUserContext::Unavailable()
{
    return Fail(ZSspiProvider::LoadError());
}

bool ZSslUserContext::ProviderFail(long status)
{
    return Fail(static_cast<std::uint32_t>(status), ZSspiProvider::Module());
}

// Does nothing to the provider when there is no context. The cached stream sizes go too, because
// they describe that one context; credentials and pendingInput stay, so callers that give up the
// input clear it themselves.
void ZSslUserContext::DeleteContext() noexcept
{
    streamSizes.reset();
    if (!contextHandle)
        return;
    if (const SecurityFunctionTableW* sspi = Sspi())
        sspi->DeleteSecurityContext(Handle(contextHandle));
    contextHandle.reset();
}

// Credentials

bool ZSslUserContext::AcquireCredentials()
{
    if (userSink != nullptr) {
        ZReportMessageParams message(ZUTILS_I_TLS_CREDENTIALS_READY, ZLibraryModule());
        message.AddInsert(L"Schannel");
        message.AddFormattedInsert(L"%1!u!", static_cast<unsigned long>(flags));
        Trace(message, ZSslTraceDetail);
    }
    CredHandle handle{};
    TimeStamp expiry{};
    const ZSchannelCredentials::Result result = ZSchannelCredentials::Acquire(
        isServer, flags, clientCertificate ? clientCertificate->GetCertificate() : nullptr, &handle, &expiry);
    if (result.status != 0)
        return Fail(result.status, result.module);
    // The session cache object now owns the handle and frees it when it is destroyed, so contexts
    // that share it through GetSessionCache and SetSessionCache keep it alive together.
    credentials = ZAdoptRef(new ZSslSessionCache(isServer, &handle));
    credentialsExpiry = expiry.QuadPart;
    Record(0);
    return true;
}

bool ZSslUserContext::GetSessionCache(IUnknown** out)
{
    if (out == nullptr)
        return Fail(87);
    *out = nullptr;
    if (!credentials)
        return ProviderFail(SEC_E_INVALID_HANDLE);
    credentials->AddRef();
    *out = static_cast<IUnknown*>(credentials.get());
    return true;
}

// AcceptSessionCache has compared provider kind and side, which the static_cast depends on. When
// it returns null, the current credentials stay in use.
void ZSslUserContext::SetSessionCache(IUnknown* holder)
{
    ZRef<ZSslSessionCacheBase> accepted = AcceptSessionCache(holder);
    if (accepted)
        credentials = ZRef<ZSslSessionCache>(static_cast<ZSslSessionCache*>(accepted.get()), ZAddRef);
}

// Handshake

bool ZSslUserContext::ServerStep(const std::uint8_t* in, std::uint64_t inLength, std::uint8_t** token,
                                 std::uint64_t* tokenLength, std::uint64_t* consumed)
{
    return Step(in, inLength, token, tokenLength, consumed);
}

bool ZSslUserContext::ClientStep(const std::uint8_t* in, std::uint64_t inLength, std::uint8_t** token,
                                 std::uint64_t* tokenLength, std::uint64_t* consumed)
{
    return Step(in, inLength, token, tokenLength, consumed);
}

// Advances the handshake by one provider call. True means that the step worked, not that the
// handshake is finished: handshakeDone tells that, and it is set on failure too, so a caller that
// loops on it stops. The token becomes the caller's and goes back through FreeToken. Input beyond
// consumed must be offered again.
bool ZSslUserContext::Step(const std::uint8_t* in, std::uint64_t inLength, std::uint8_t** token,
                           std::uint64_t* tokenLength, std::uint64_t* consumed)
{
    *token = nullptr;
    *tokenLength = 0;
    *consumed = 0;
    if (in == nullptr)
        inLength = 0;
    if (inLength > 0)
        TraceData(ZUTILS_I_TLS_HANDSHAKE_RECEIVED, in, inLength);
    if (Sspi() == nullptr || (!credentials && !AcquireCredentials())) {
        handshakeDone = true;
        return Sspi() == nullptr ? Unavailable() : false;
    }
    // A step on a context whose handshake was done starts a new one.
    renegotiating = established && contextHandle;
    established = false;
    handshakeDone = false;

    // Kept bytes come first; only new input is counted as consumed.
    const std::uint64_t kept = pendingInput ? pendingInput->GetDataLength() : 0;
    // The provider needs kept and new bytes in one piece, so new input is appended to what was
    // kept; with nothing kept, the caller's memory is passed directly.
    if (kept > 0 && inLength > 0)
        pendingInput->Append(in, static_cast<std::size_t>(inLength), 0);
    std::uint8_t* data = kept > 0 ? pendingInput->GetData() : const_cast<std::uint8_t*>(in);
    const std::uint64_t dataLength = kept + inLength;
    if (dataLength > 0 && ZCheckTlsHeader(data, dataLength) == ZTlsHeader::NotTls)
        return RefuseNonTls();

    SecBuffer input[2] = {{static_cast<unsigned long>(dataLength), SECBUFFER_TOKEN, data},
                          {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inputDescription = {SECBUFFER_VERSION, 2, input};
    ZProviderBuffers<2> output({SECBUFFER_TOKEN, SECBUFFER_ALERT});
    const bool first = !contextHandle;
    if (first)
        StartSession();
    // On a first call the provider fills made, which becomes contextHandle only after a status
    // that leaves a usable context. After a failed or incomplete first call the next step
    // therefore starts afresh.
    auto made = std::make_unique<_SecHandle>();
    unsigned long attributes = 0;
    const SECURITY_STATUS status = CallProvider(dataLength > 0 ? &inputDescription : nullptr, output.Description(),
                                                first ? made.get() : Handle(contextHandle), &attributes);
    lastStatus = static_cast<std::uint32_t>(status);
    contextAttributes = attributes;
    // Recorded before the branches, so lastError holds the provider's status even when an
    // incomplete message returns true; RefuseRenegotiation and AcceptHandshake replace it when
    // they refuse. A missing client certificate is the library's own status and so goes with the
    // library's module.
    Record(lastStatus, lastStatus == ZUTILS_E_CLIENT_CERTIFICATE_REQUIRED ? nullptr : ZSspiProvider::Module());

    if (status == SEC_E_INCOMPLETE_MESSAGE) {
        if (renegotiating && output[0].cbBuffer == 0)
            return RefuseRenegotiation(consumed);
        // If bytes were kept before, the new input has already been appended to them, and keeping
        // it again would double it. Either way pendingInput now holds everything, so all of it
        // counts as consumed.
        if (kept == 0 && inLength > 0)
            KeepIncomplete(in, inLength);
        *consumed = inLength;
        return true;
    }
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
        if (!first)
            DeleteContext();
        if (pendingInput)
            pendingInput->SetDataLength(0);
        handshakeDone = true;
        return false;
    }
    if (first)
        contextHandle = std::move(made);
    *consumed = TakeRemainder(kept, inLength, ExtraBytes(&input[1], 1, dataLength));
    if (status == SEC_E_OK) {
        handshakeDone = true;
        established = true;
        // A refused handshake returns before Detach: the token stays with output, whose destructor
        // frees it, and the caller gets none to send.
        if (!AcceptHandshake())
            return false;
    }
    *token = output.Detach(0, tokenLength);
    if (*token != nullptr)
        TraceData(ZUTILS_I_TLS_HANDSHAKE_SENT, *token, *tokenLength);
    if (status == SEC_E_OK)
        TraceSession();
    return true;
}

// AcceptSecurityContext or InitializeSecurityContextW on context (the new
// one on a first call); a server's request for a certificate the client
// does not have becomes the library's status.
long ZSslUserContext::CallProvider(_SecBufferDesc* input, _SecBufferDesc* output, _SecHandle* context,
                                   unsigned long* attributes)
{
    const SecurityFunctionTableW* sspi = Sspi();
    CtxtHandle* existing = contextHandle ? Handle(contextHandle) : nullptr;
    TimeStamp expiry{};
    SECURITY_STATUS status;
    if (isServer) {
        status = sspi->AcceptSecurityContext(credentials->GetHandle(), existing, input, requestFlags, 0, context,
                                             output, attributes, &expiry);
    } else {
        wchar_t* name = targetName.IsEmpty() ? nullptr : const_cast<wchar_t*>(static_cast<const wchar_t*>(targetName));
        status = sspi->InitializeSecurityContextW(credentials->GetHandle(), existing, name, requestFlags, 0, 0, input,
                                                  0, context, output, attributes, &expiry);
        if (status == SEC_I_INCOMPLETE_CREDENTIALS)
            status = static_cast<SECURITY_STATUS>(ZUTILS_E_CLIENT_CERTIFICATE_REQUIRED);
    }
    contextExpiry = expiry.QuadPart;
    return status;
}

// The new input consumed by a step that left extra bytes. When they reach
// back into what was kept from the step before, that part stays kept and
// the new input is offered again.
std::uint64_t ZSslUserContext::TakeRemainder(std::uint64_t kept, std::uint64_t inLength, std::uint64_t extra)
{
    // With 10 bytes kept, 4 new and 6 left over, from is 8: kept bytes 8 and 9 move to the front,
    // the result is 0, and the 4 new bytes come again to make up the 6. With 20 new bytes and 5
    // left over, the kept bytes are used up and the result is 15.
    if (kept > 0 && extra > inLength) {
        const std::uint64_t from = kept + inLength - extra;
        std::memmove(pendingInput->GetBuffer(), pendingInput->GetData() + from, static_cast<std::size_t>(kept - from));
        pendingInput->SetDataLength(static_cast<std::size_t>(kept - from));
        return 0;
    }
    if (pendingInput)
        pendingInput->SetDataLength(0);
    return inLength - extra;
}

// A new provider context: nothing of an earlier session carries over.
void ZSslUserContext::StartSession()
{
    shutdownSent = false;
    peerClosed = false;
    clearAllowed = false;
    clearStarted = false;
    lastRecords.Reset();
    splitHeaderLength = 0;
    refusedPeer.reset();
    refusedStatus.Reset();
}

// The peer sent what no TLS peer sends. Wine's provider would wait for the
// rest of such a "record" forever.
bool ZSslUserContext::RefuseNonTls()
{
    DeleteContext();
    established = false;
    if (pendingInput)
        pendingInput->SetDataLength(0);
    handshakeDone = true;
    lastStatus = ZUTILS_E_TLS_NOT_A_RECORD;
    return Fail(ZUTILS_E_TLS_NOT_A_RECORD);
}

// The provider could not start a new handshake on the established context:
// the session goes on as it was, and the input is left for decryption.
bool ZSslUserContext::RefuseRenegotiation(std::uint64_t* consumed)
{
    if (pendingInput)
        pendingInput->SetDataLength(0);
    *consumed = 0;
    // With established set again, the next Step on this context counts as a renegotiation once
    // more.
    renegotiating = false;
    established = true;
    handshakeDone = true;
    return Fail(ZUTILS_E_RENEGOTIATION_FAILED);
}

// The token must come from a handshake step, whose Detach gave away memory that the provider
// allocated; its length is not needed to free it.
void ZSslUserContext::FreeToken(std::uint8_t* token, std::uint64_t)
{
    if (token == nullptr)
        return;
    if (const SecurityFunctionTableW* sspi = Sspi())
        sspi->FreeContextBuffer(token);
}

bool ZSslUserContext::AcceptHandshake()
{
    // A renegotiation can change the cipher and with it the record sizes, so the cached sizes are
    // dropped and the next Encrypt asks for them again.
    streamSizes.reset();
    if (CheckNegotiatedProtocol() && CheckServerCertificate())
        return true;
    DeleteContext();
    established = false;
    lastStatus = lastError.GetCode();
    return false;
}

bool ZSslUserContext::CheckNegotiatedProtocol()
{
    // A provider that cannot say which protocol it negotiated is not
    // second-guessed.
    SecPkgContext_ConnectionInfo info{};
    if (Sspi()->QueryContextAttributesW(Handle(contextHandle), SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK)
        return true;
    if ((ZSchannelProtocols::PolicyOf(info.dwProtocol) & flags) != 0)
        return true;
    return Fail(ZUTILS_E_NO_PROTOCOL_ALLOWED);
}

// Verifies the server's chain and name only for a client whose provider does not do so and whose
// application has not taken the check over. If the certificate cannot be fetched, that error is
// reported in place of a chain error and the session is refused as well.
bool ZSslUserContext::CheckServerCertificate()
{
    if (isServer || (flags & ZSslPolicy::ApplicationChecksServer) != 0
        || ZSspiProvider::ChecksServerCertificates())
        return true;
    ZRef<ZCertificateBase> peer;
    ZReportMessageParams error;
    ZCertificateStatus status;
    bool verified = false;
    if (GetPeerCertificate(peer.put(), &error)) {
        verified = peer->VerifyChain(0, ZCertificateChain::PolicySsl, ZCertificateChain::AuthServer,
                                     targetName.IsEmpty() ? nullptr : static_cast<const wchar_t*>(targetName),
                                     &status);
    } else {
        status.Record(error.GetCode());
    }
    ZReportMessageParams result(ZUTILS_I_CERTIFICATE_VERIFICATION_RESULT, ZLibraryModule());
    result.AddInsert(verified ? std::wstring(L"passed") : status.text);
    result.AddFormattedInsert(L"0x%1!08X!", static_cast<unsigned long>(status.code));
    Trace(result, ZSslTraceSummary);
    if (verified)
        return true;
    // AcceptHandshake deletes the context next, so the certificate and the detailed status are
    // kept here. The recorded error is SEC_E_UNTRUSTED_ROOT whatever the reason; refusedStatus has
    // the precise one.
    refusedPeer = std::move(peer);
    refusedStatus = status;
    return ProviderFail(SEC_E_UNTRUSTED_ROOT);
}

void ZSslUserContext::TraceSession()
{
    if (userSink == nullptr)
        return;
    SecPkgContext_SessionInfo session{};
    if (!contextHandle
        || Sspi()->QueryContextAttributesW(Handle(contextHandle), SECPKG_ATTR_SESSION_INFO, &session) != SEC_E_OK)
        return;
    const std::uint32_t length = std::min<std::uint32_t>(session.cbSessionId, sizeof session.rgbSessionId);
    ZUnicodeString identifier;
    for (std::uint32_t i = 0; i < length; ++i) {
        ZUnicodeString digits;
        digits.Format(L"%1!02x!", static_cast<unsigned long>(session.rgbSessionId[i]));
        identifier.Append(digits);
    }
    ZReportMessageParams message(ZUTILS_I_TLS_SESSION_ESTABLISHED, ZLibraryModule());
    message.AddInsert(static_cast<const wchar_t*>(identifier));
    message.AddFormattedInsert(L"%1!u!", static_cast<unsigned long>(length));
    message.AddInsert((session.dwFlags & SSL_SESSION_RECONNECT) != 0 ? L"1" : L"0");
    Trace(message, ZSslTraceSummary);
}

// Records

bool ZSslUserContext::QueryStreamSizes(StreamSizes& sizes)
{
    if (streamSizes) {
        sizes = *streamSizes;
        return true;
    }
    SecPkgContext_StreamSizes provided{};
    if (!QueryContext(SECPKG_ATTR_STREAM_SIZES, &provided))
        return false;
    sizes = {provided.cbHeader, provided.cbTrailer, provided.cbMaximumMessage};
    // Encrypt divides by this value and steps through the plaintext by it, so a zero must not get
    // further.
    if (sizes.maximumMessage == 0)
        return ProviderFail(SEC_E_INTERNAL_ERROR);
    streamSizes = std::make_unique<StreamSizes>(sizes);
    return true;
}

// Replaces the content of out with the records for plain. Without a context the bytes pass
// unchanged, but only once GetShutdownToken has handed out this end's close_notify; before that
// the call fails.
bool ZSslUserContext::Encrypt(IBuffer* plain, IBuffer* out)
{
    if (plain == nullptr || out == nullptr)
        return Fail(87);
    // out is emptied before plain is read, so the two must be different buffers.
    out->SetDataLength(0);
    const std::uint8_t* data = plain->GetData();
    const std::uint64_t length = plain->GetDataLength();
    if (!contextHandle) {
        if (!clearAllowed)
            return ProviderFail(SEC_E_INVALID_HANDLE);
        if (length > 0)
            out->Append(data, static_cast<std::size_t>(length), 0);
        Record(0);
        return true;
    }
    StreamSizes sizes;
    if (!QueryStreamSizes(sizes))
        return false;
    if (length == 0) {
        Record(0);
        return true;
    }
    // Rounds up: 40000 bytes with a maximum of 16384 make (40000 + 16383) / 16384 = 3 chunks, of
    // 16384, 16384 and 7232 bytes. Each chunk adds its own header and trailer to the total.
    const std::uint64_t chunks = (length + sizes.maximumMessage - 1) / sizes.maximumMessage;
    out->Append(nullptr, 0, static_cast<std::size_t>(length + (sizes.header + sizes.trailer) * chunks));
    for (std::uint64_t offset = 0; offset < length; offset += sizes.maximumMessage) {
        const std::uint64_t count = std::min<std::uint64_t>(sizes.maximumMessage, length - offset);
        if (!EncryptChunk(data + offset, count, sizes, out)) {
            // EncryptChunk copies plaintext into out before it is encrypted, so a failure can
            // leave readable data there. The whole buffer is wiped, not only its used part.
            SecureZeroMemory(out->GetBuffer(), out->GetBufferSize());
            out->SetDataLength(0);
            return false;
        }
    }
    Record(0);
    return true;
}

// Appends one record: the chunk is copied behind room for the header and
// encrypted there, and the record is closed up to the sizes the provider
// reports.
bool ZSslUserContext::EncryptChunk(const std::uint8_t* chunk, std::uint64_t length, const StreamSizes& sizes,
                                   IBuffer* out)
{
    const std::size_t start = out->GetDataLength();
    std::uint8_t* record =
        out->Append(nullptr, static_cast<std::size_t>(sizes.header + length + sizes.trailer), 0);
    std::memcpy(record + sizes.header, chunk, static_cast<std::size_t>(length));
    // Each part has a slot of the largest size it can need; the provider encrypts in place and
    // writes the sizes it really used back into cbBuffer.
    SecBuffer buffers[4] = {
        {sizes.header, SECBUFFER_STREAM_HEADER, record},
        {static_cast<unsigned long>(length), SECBUFFER_DATA, record + sizes.header},
        {sizes.trailer, SECBUFFER_STREAM_TRAILER, record + sizes.header + length},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc description = {SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = Sspi()->EncryptMessage(Handle(contextHandle), 0, &description, 0);
    if (status != SEC_E_OK)
        return ProviderFail(status);
    const std::size_t header = std::min<std::size_t>(buffers[0].cbBuffer, sizes.header);
    const std::size_t body = std::min<std::size_t>(buffers[1].cbBuffer, static_cast<std::size_t>(length));
    const std::size_t trailer = std::min<std::size_t>(buffers[2].cbBuffer, sizes.trailer);
    // Closes the gaps. With slots of 13, 100 and 48 bytes and reported sizes of 5, 100 and 30, the
    // body moves from 13 to 5, the trailer from 113 to 105, and the record is 135 bytes long. The
    // body goes first because the trailer's new place can overlap the body's old one.
    if (header < sizes.header)
        std::memmove(record + header, record + sizes.header, body);
    if (header + body < sizes.header + length)
        std::memmove(record + header + body, record + sizes.header + length, trailer);
    out->SetDataLength(start + header + body + trailer);
    return true;
}

// Appends plaintext to out as far as it has room and tells through state what the caller should do
// next. Records are decrypted inside the caller's memory, so in must be writable despite its const
// and its content changes. Input beyond consumed must be offered again.
bool ZSslUserContext::Decrypt(const std::uint8_t* in, std::uint64_t length, IBuffer* out,
                              std::uint64_t* consumed, std::uint32_t* state)
{
    *consumed = 0;
    *state = ZSslDecryptState::Data;
    if (out == nullptr)
        return Fail(87);
    if (in == nullptr)
        length = 0;
    // Older plaintext goes first. If some of it remains, out is full, so DecryptRecords does not
    // enter its loop and new input stays with the caller.
    HandOutPlainRest(out);
    if (!contextHandle)
        return DecryptWithoutContext(in, length, out, consumed, state);
    if (!DecryptRecords(in, length, out, consumed, state))
        return false;
    if (*state != ZSslDecryptState::Data || HasPlainRest())
        return true;
    // A record cut short asks for more input. With nothing kept, a zero length means the end of
    // the stream if in is not null, while a null in only asks for what is left.
    const bool kept = pendingInput && pendingInput->GetDataLength() > 0;
    if (kept && *consumed == length)
        *state = ZSslDecryptState::NeedMoreData;
    else if (length == 0 && !kept)
        *state = in != nullptr ? ZSslDecryptState::EndOfStream : ZSslDecryptState::NeedMoreData;
    return true;
}

bool ZSslUserContext::PendingIsComplete() const
{
    const std::uint64_t kept = pendingInput ? pendingInput->GetDataLength() : 0;
    return kept >= ZTlsRecord::HeaderSize && ZCheckTlsHeader(pendingInput->GetData(), kept) == ZTlsHeader::Valid
        && ZTlsRecordSize(pendingInput->GetData()) <= kept;
}

// Adds to the kept record only the bytes it still lacks; returns how many
// of in were taken.
std::uint64_t ZSslUserContext::TopUpPending(const std::uint8_t* in, std::uint64_t length)
{
    std::uint64_t taken = 0;
    // With 3 bytes kept of a 105-byte record and 200 new ones, the first pass takes 2 to complete
    // the 5-byte header, the second takes 100 now that the size can be read, and 102 is returned.
    // After an invalid header nothing more is taken, and DecryptRecords judges it.
    for (;;) {
        const std::uint64_t kept = pendingInput->GetDataLength();
        std::uint64_t wanted = ZTlsRecord::HeaderSize;
        if (kept >= ZTlsRecord::HeaderSize) {
            if (ZCheckTlsHeader(pendingInput->GetData(), kept) != ZTlsHeader::Valid)
                return taken;
            wanted = ZTlsRecordSize(pendingInput->GetData());
        }
        if (kept >= wanted || taken == length)
            return taken;
        const std::uint64_t count = std::min(wanted - kept, length - taken);
        pendingInput->Append(in + taken, static_cast<std::size_t>(count), 0);
        taken += count;
    }
}

void ZSslUserContext::KeepIncomplete(const std::uint8_t* data, std::uint64_t length)
{
    if (!pendingInput)
        pendingInput = ZAdoptRef(new ZBasicBuffer(std::size_t{ZTlsRecord::HeaderSize + ZTlsRecord::MaxLength}, true));
    pendingInput->Append(data, static_cast<std::size_t>(length), 0);
}

bool ZSslUserContext::DecryptRecords(const std::uint8_t* in, std::uint64_t length, IBuffer* out,
                                     std::uint64_t* consumed, std::uint32_t* state)
{
    std::uint64_t used = 0;
    while (Room(out) > 0) {
        const bool fromPending = pendingInput && pendingInput->GetDataLength() > 0;
        std::uint8_t* data;
        std::uint64_t span;
        if (fromPending) {
            // These bytes count as used at once because they now live in pendingInput; used is
            // therefore not advanced again after they are decrypted.
            used += TopUpPending(in + used, length - used);
            data = pendingInput->GetBuffer();
            span = pendingInput->GetDataLength();
        } else {
            if (used == length)
                break;
            data = const_cast<std::uint8_t*>(in) + used;
            span = length - used;
        }
        const ZTlsHeader header = ZCheckTlsHeader(data, span);
        if (header == ZTlsHeader::NotTls) {
            // No TLS peer sends this, and no more input makes it a record.
            if (pendingInput)
                pendingInput->SetDataLength(0);
            *consumed = used;
            return ProviderFail(SEC_E_DECRYPT_FAILURE);
        }
        // For a kept record TopUpPending has already taken all the input there was, so only bytes
        // still in the caller's memory need keeping.
        if (header == ZTlsHeader::Incomplete || ZTlsRecordSize(data) > span) {
            if (!fromPending) {
                KeepIncomplete(data, span);
                used = length;
            }
            *state = ZSslDecryptState::NeedMoreData;
            break;
        }
        // The whole records that follow go to the provider together; what
        // it leaves comes back as extra bytes.
        Decrypted record;
        // Read before the call, because decryption works in place and may change these bytes.
        const std::uint8_t type = data[0];
        if (!DecryptSpan(data, WholeRecords(data, span), out, record)) {
            *consumed = used;
            return false;
        }
        if (fromPending) {
            const std::uint64_t rest = span - record.processed;
            std::memmove(pendingInput->GetBuffer(), data + record.processed, static_cast<std::size_t>(rest));
            pendingInput->SetDataLength(static_cast<std::size_t>(rest));
        } else {
            used += record.processed;
        }
        // Besides the provider's own end status, an alert record that decrypts without producing
        // data counts as the close.
        const bool closed = record.status == SEC_I_CONTEXT_EXPIRED
            || (record.status == SEC_E_OK && !record.producedData && type == ZTlsRecord::Alert);
        if (closed) {
            // Bytes after the close keep their order: first the rest of pendingInput, then the
            // rest of in. All of them are kept, so the whole input counts as consumed.
            const std::uint8_t* rest = fromPending ? pendingInput->GetData() : in + used;
            const std::uint64_t restLength = fromPending ? pendingInput->GetDataLength() : length - used;
            PeerSentCloseNotify(rest, restLength);
            if (fromPending)
                KeepPlainRest(in + used, length - used);
            *consumed = length;
            *state = ZSslDecryptState::PeerClosed;
            return true;
        }
        // A Step called now finds an established context and treats the call as a renegotiation;
        // it reads what is left in pendingInput first.
        if (record.status == SEC_I_RENEGOTIATE) {
            *state = ZSslDecryptState::Renegotiate;
            break;
        }
    }
    *consumed = used;
    Record(0);
    return true;
}

// One DecryptMessage over data[0, length), which starts with a whole
// record; its plaintext goes to out (what does not fit is kept).
bool ZSslUserContext::DecryptSpan(std::uint8_t* data, std::uint64_t length, IBuffer* out, Decrypted& record)
{
    SecBuffer buffers[4] = {
        {static_cast<unsigned long>(length), SECBUFFER_DATA, data},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc description = {SECBUFFER_VERSION, 4, buffers};
    // Whole records only: a provider that still finds them incomplete
    // fails like any other.
    record.status = Sspi()->DecryptMessage(Handle(contextHandle), &description, 0, nullptr);
    if (record.status != SEC_E_OK && record.status != SEC_I_CONTEXT_EXPIRED && record.status != SEC_I_RENEGOTIATE) {
        if (pendingInput)
            pendingInput->SetDataLength(0);
        return ProviderFail(record.status);
    }
    // The provider has rewritten the buffers to show where plaintext and unused input lie inside
    // data. Plaintext must be copied or kept now, since a record cannot be decrypted a second
    // time.
    for (const SecBuffer& buffer : buffers) {
        if (buffer.BufferType != SECBUFFER_DATA || buffer.cbBuffer == 0 || buffer.pvBuffer == nullptr)
            continue;
        record.producedData = true;
        DeliverPlain(static_cast<const std::uint8_t*>(buffer.pvBuffer), buffer.cbBuffer, out);
    }
    // Given two records of 105 and 55 bytes, a provider that handles only the first marks 55 bytes
    // as extra and processed becomes 105; DecryptRecords then offers the second in its next pass.
    record.processed = length - ExtraBytes(buffers, 4, length);
    return true;
}

// The peer's close_notify: this end's own is produced now (which ends the
// provider context) and waits for the next shutdown request; bytes after
// the peer's records are clear data.
void ZSslUserContext::PeerSentCloseNotify(const std::uint8_t* rest, std::uint64_t restLength)
{
    peerClosed = true;
    clearStarted = true;
    ZRef<IBuffer> token = ZAdoptRef<IBuffer>(new ZBasicBuffer(std::size_t{64}, false));
    // Must come before DeleteContext, because the token is made with the context. The deletion
    // below matters when this fails, since only a success deletes the context by itself.
    if (ProduceCloseNotify(token.get()))
        pendingShutdownToken = std::move(token);
    DeleteContext();
    // rest may point into pendingInput, so it is copied before that buffer is emptied.
    KeepPlainRest(rest, restLength);
    if (pendingInput)
        pendingInput->SetDataLength(0);
}

bool ZSslUserContext::DecryptWithoutContext(const std::uint8_t* in, std::uint64_t length, IBuffer* out,
                                            std::uint64_t* consumed, std::uint32_t* state)
{
    const bool atEnd = in != nullptr && length == 0;
    if (!clearAllowed) {
        // The peer ended the session, this end has not yet: whatever comes
        // now waits until this end's close_notify has been handed out.
        if (!peerClosed)
            return ProviderFail(SEC_E_INVALID_HANDLE);
        // consumed stays 0 here, so the caller keeps its input and offers it again later.
        if (!HasPlainRest())
            *state = atEnd ? ZSslDecryptState::EndOfStream : ZSslDecryptState::NeedMoreData;
        Record(0);
        return true;
    }
    std::uint64_t used = 0;
    // StepOverLastRecords sets clearStarted when it meets the first byte outside a record, so the
    // clear bytes behind the records are delivered in this same call.
    if (!clearStarted && length > 0)
        used = StepOverLastRecords(in, length, out);
    if (clearStarted && used < length && Room(out) > 0) {
        const std::uint64_t count = std::min(Room(out), length - used);
        DeliverPlain(in + used, count, out);
        used += count;
    }
    *consumed = used;
    if (length == 0 && !HasPlainRest()) {
        if (splitHeaderLength > 0 && atEnd) {
            // The stream ended inside what looked like a header: clear bytes.
            DeliverPlain(splitHeader, splitHeaderLength, out);
            splitHeaderLength = 0;
            clearStarted = true;
        } else {
            *state = atEnd ? ZSslDecryptState::EndOfStream : ZSslDecryptState::NeedMoreData;
        }
    }
    Record(0);
    return true;
}

// After this end's close_notify the peer may still send TLS records (its
// own close_notify, data it sent before it saw ours): they are stepped
// over, also when they continue over several inputs, until the first byte
// that does not belong to one. Returns the bytes of in used.
std::uint64_t ZSslUserContext::StepOverLastRecords(const std::uint8_t* in, std::uint64_t length, IBuffer* out)
{
    std::uint64_t used = 0;
    if (splitHeaderLength > 0) {
        // A header cut by the last input: judged with the bytes that
        // complete it.
        std::uint8_t header[ZTlsRecord::HeaderSize];
        const std::uint64_t taken = std::min<std::uint64_t>(ZTlsRecord::HeaderSize - splitHeaderLength, length);
        // Joined in a copy, so splitHeader still holds only the earlier bytes. With 3 held and 200
        // new, taken is 2; if the 5 bytes are no header, the 3 are delivered as clear data and 0
        // is returned, because none of in has been used.
        std::memcpy(header, splitHeader, splitHeaderLength);
        std::memcpy(header + splitHeaderLength, in, static_cast<std::size_t>(taken));
        const std::uint64_t have = splitHeaderLength + taken;
        const ZTlsHeader verdict = ZCheckTlsHeader(header, have);
        if (verdict == ZTlsHeader::Incomplete) {
            std::memcpy(splitHeader + splitHeaderLength, in, static_cast<std::size_t>(taken));
            splitHeaderLength = static_cast<std::uint32_t>(have);
            return length;
        }
        if (verdict == ZTlsHeader::NotTls) {
            DeliverPlain(splitHeader, splitHeaderLength, out);
            splitHeaderLength = 0;
            clearStarted = true;
            return 0;
        }
        lastRecords.Scan(header, have);
        splitHeaderLength = 0;
        used = taken;
    }
    const ZTlsRecordScan::Result records = lastRecords.Scan(in + used, length - used);
    if (records.found) {
        peerClosed = true;
        used += std::min(records.end, length - used);
    }
    if (used == length)
        return used;
    const std::uint64_t rest = length - used;
    // Too few bytes for a header, but not yet ruled out as one: they are held back and count as
    // used. The next input or the end of the stream decides what they are.
    if (!records.notTls && rest < ZTlsRecord::HeaderSize) {
        std::memcpy(splitHeader, in + used, static_cast<std::size_t>(rest));
        splitHeaderLength = static_cast<std::uint32_t>(rest);
        return length;
    }
    clearStarted = true;
    return used;
}

// Shutdown

bool ZSslUserContext::ProduceCloseNotify(IBuffer* out)
{
    // Needs a context. On success the context is deleted, so nothing can be encrypted with it
    // afterwards; on failure it stays.
    const SecurityFunctionTableW* sspi = Sspi();
    out->SetDataLength(0);
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control = {sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc controlDescription = {SECBUFFER_VERSION, 1, &control};
    // This only tells the context to shut down; the token to send comes from the handshake
    // function called in the loop.
    SECURITY_STATUS status = sspi->ApplyControlToken(Handle(contextHandle), &controlDescription);
    if (status != SEC_E_OK)
        return ProviderFail(status);
    // The provider may want more than one call for it.
    for (int calls = 0; calls < 4; ++calls) {
        SecBuffer input[2] = {{0, SECBUFFER_EMPTY, nullptr}, {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inputDescription = {SECBUFFER_VERSION, 2, input};
        ZProviderBuffers<1> output({SECBUFFER_TOKEN});
        unsigned long attributes = 0;
        status = CallProvider(&inputDescription, output.Description(), Handle(contextHandle), &attributes);
        if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED && status != SEC_I_CONTINUE_NEEDED)
            return ProviderFail(status);
        std::uint64_t length = 0;
        if (std::uint8_t* token = output.Detach(0, &length)) {
            out->Append(token, static_cast<std::size_t>(length), 0);
            sspi->FreeContextBuffer(token);
        }
        if (status != SEC_I_CONTINUE_NEEDED)
            break;
    }
    shutdownSent = true;
    DeleteContext();
    Record(0);
    return true;
}

bool ZSslUserContext::GetShutdownToken(IBuffer* out)
{
    // Moved out before the checks, so a token kept from the peer's close is handed out at most
    // once.
    ZRef<IBuffer> pending = std::move(pendingShutdownToken);
    if (out == nullptr)
        return Fail(87);
    if (!handshakeDone)
        return ProviderFail(SEC_E_INVALID_HANDLE);
    if (contextHandle) {
        // ProduceCloseNotify empties the buffer it is given, so it gets one of its own and out
        // keeps what it already holds.
        ZRef<ZBasicBuffer> token = ZAdoptRef(new ZBasicBuffer(std::size_t{64}, false));
        if (!ProduceCloseNotify(token.get()))
            return false;
        out->Append(token->GetData(), token->GetDataLength(), 0);
        // From here on Encrypt passes bytes unchanged, and Decrypt looks for clear data behind the
        // peer's last records.
        clearAllowed = true;
        return true;
    }
    // Without a context, only a token made when the peer closed first can still be handed out; a
    // further call finds neither and fails.
    if (pending) {
        out->Append(pending->GetData(), pending->GetDataLength(), 0);
        clearAllowed = true;
        Record(0);
        return true;
    }
    return ProviderFail(SEC_E_INVALID_HANDLE);
}

}
