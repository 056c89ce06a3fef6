/*
 * Runs the TLS handshake over two memory BIOs, with no socket of its own. A caller passes the
 * peer's bytes to ServerStep or ClientStep; Step makes the connection when there is none, feeds
 * readBio, runs OpenSSL and hands back what lands in writeBio as a token, with the count of input
 * bytes used. Once established, Step goes to RenegotiationStep instead. During the handshake
 * OpenSSL calls back into VerifyPeer, where a client has Windows judge the server. A handshake
 * that breaks off frees the connection, while the SSL_CTX and the last session stay for the next
 * one.
 */
#include "zutils/ZOpenSslUserContext.h"

#include <windows.h>
#include <ws2tcpip.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>

#include "openssl/ZOpenSsl.h"
#include "openssl/ZOpenSslContextParts.h"
#include "zutils/ZCertificateOpenSsl.h"
#include "zutils/ZHexDump.h"
#include "zutils/ZPunycode.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"
#include "zutils/ZString.h"
#include "zutils/ZUtf8.h"

namespace {

// What one SSL_read gives at most: a record's plaintext.
constexpr int kHandshakeReadBlock = 16384;

}

namespace OpenSSL {

// OpenSSL calls these with no pointer of ours: the connection is found
// through its per-connection data, so one SSL_CTX serves any number of
// connections.
struct ZOpenSslCallbacks {
    static int VerifyCertificate(X509_STORE_CTX* store, void*)
    {
        const ZOpenSslFunctions& api = ZOpenSsl();
        // OpenSSL keeps the SSL being verified in the store context under an index of its own;
        // from there the slot filled by ConfigureConnection leads to our object.
        auto* connection = static_cast<SSL*>(api.X509_STORE_CTX_get_ex_data(store, api.SSL_get_ex_data_X509_STORE_CTX_idx()));
        const int index = ZOpenSslConnectionIndex();
        auto* self = connection != nullptr && index >= 0
            ? static_cast<ZSslUserContext*>(api.SSL_get_ex_data(connection, index))
            : nullptr;
        // A certificate no context can judge is refused.
        return self != nullptr ? self->VerifyPeer(store) : 0;
    }

    static int AcceptAll(int, X509_STORE_CTX*) { return 1; }
};

ZSslUserContext::ZSslUserContext(bool isServer, ZCertificateContextBase* certificate, std::uint32_t flags)
    : ZSslUserContextBase(isServer), flags(flags), token(ZAdoptRef(new ZBasicBuffer(0, false)))
{
    // The downcast holds only for the OpenSSL kind, so a context of another kind is ignored
    // without an error and the connection presents no certificate.
    if (certificate != nullptr && certificate->GetKind() == ZCertificateKindOpenSsl)
        clientCertificate = ZShareRef(static_cast<ZCertificateContext*>(certificate));
}

ZSslUserContext::~ZSslUserContext()
{
    FreeConnection();
}

std::uint32_t ZSslUserContext::GetProviderKind()
{
    return ZSslProviderOpenSsl;
}

// Drops the connection and the flags that describe it, and may be called when there is none.
// handshakeDone, the shutdown flags, sslContext and session are left as they are, so a caller that
// gives up must set handshakeDone itself.
void ZSslUserContext::FreeConnection()
{
    if (ssl && ZOpenSslConnectionIndex() >= 0)
        ZOpenSsl().SSL_set_ex_data(ssl.get(), ZOpenSslConnectionIndex(), nullptr);
    ssl.reset();
    // SSL_free also frees the BIOs given to SSL_set_bio, so these borrowed pointers are only
    // cleared.
    readBio = nullptr;
    writeBio = nullptr;
    renegotiating = false;
    handshakeStarted = false;
    established = false;
}

bool ZSslUserContext::QueryPackageNames(ZArray<ZString>* names)
{
    if (names != nullptr)
        names->RemoveAll();
    return Fail(ERROR_NOT_SUPPORTED);
}

void ZSslUserContext::SetNameTag(ZString) {}

std::uint32_t ZSslUserContext::EnableRequestFlags(std::uint32_t)
{
    return 0;
}

std::uint32_t ZSslUserContext::DisableRequestFlags(std::uint32_t)
{
    return 0;
}

bool ZSslUserContext::MakeSignature(const std::uint8_t*, std::uint64_t, std::uint8_t** signature,
                                    std::uint64_t* signatureLength)
{
    if (signature != nullptr)
        *signature = nullptr;
    if (signatureLength != nullptr)
        *signatureLength = 0;
    return Fail(ssl ? ERROR_NOT_SUPPORTED : static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE));
}

void ZSslUserContext::FreeSignature(std::uint8_t*, std::uint64_t) {}

bool ZSslUserContext::VerifySignature(const std::uint8_t*, std::uint64_t, const std::uint8_t*, std::uint64_t)
{
    return Fail(ssl ? ERROR_NOT_SUPPORTED : static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE));
}

bool ZSslUserContext::HasIntegrity()
{
    return false;
}

bool ZSslUserContext::IsMutuallyAuthenticated()
{
    return false;
}

bool ZSslUserContext::CanDelegate()
{
    return false;
}

void ZSslUserContext::GetNameTag(ZString* out)
{
    if (out != nullptr)
        out->Empty();
}

// Makes the SSL_CTX once and keeps it, then starts a fresh connection on each call, so a retry
// after a failed handshake reuses the loaded verify paths.
bool ZSslUserContext::AcquireCredentials()
{
    const ZOpenSslFunctions& api = ZOpenSsl();
    if (!sslContext) {
        ZClearOpenSslErrors();
        sslContext.reset(api.SSL_CTX_new(isServer ? api.TLS_server_method() : api.TLS_client_method()));
        if (!sslContext)
            return Fail(ERROR_OUTOFMEMORY);
        if (api.SSL_CTX_set_default_verify_paths(sslContext.get()) != 1) {
            // A context left here would make the next call skip this block and run without the
            // verify paths and the callback.
            sslContext.reset();
            return Fail(ZUTILS_E_VERIFY_PATHS_NOT_SET);
        }
        // Once per SSL_CTX, whatever number of connections share it.
        api.SSL_CTX_set_cert_verify_callback(sslContext.get(), &ZOpenSslCallbacks::VerifyCertificate, nullptr);
        ZClearOpenSslErrors();
    }
    return CreateConnection(sslContext.get());
}

// Asks a throwaway connection which ciphers OpenSSL enables by default, joins their names with
// colons, then bans some by name. If it lists AES128-SHA and AES256-SHA, the result is
// AES128-SHA:AES256-SHA:!DES:!3DES:!RC2:!IDEA. False means the temporary objects could not be made
// or refused the certificate or key.
bool ZSslUserContext::BuildCipherList(ZString& list)
{
    const ZOpenSslFunctions& api = ZOpenSsl();
    list.Empty();
    ZOwnedSslCtx temporaryContext(api.SSL_CTX_new(isServer ? api.TLS_server_method() : api.TLS_client_method()));
    ZOwnedSsl temporary(temporaryContext ? api.SSL_new(temporaryContext.get()) : nullptr);
    if (!temporary)
        return false;
    if (clientCertificate
        && (api.SSL_use_certificate(temporary.get(), clientCertificate->GetCertificate()) != 1
            || api.SSL_use_PrivateKey(temporary.get(), clientCertificate->GetPrivateKey()) != 1))
        return false;
    for (int i = 0;; ++i) {
        const char* name = api.SSL_get_cipher_list(temporary.get(), i);
        if (name == nullptr)
            break;
        if (!list.IsEmpty())
            list += ":";
        list += name;
    }
    if (list.IsEmpty())
        list = "HIGH:!EXPORT:!LOW:!SSLv2:!aNULL:!eNULL";
    // In an OpenSSL cipher string ! removes a cipher for good, so these endings also strike names
    // listed before them.
    list += ":!DES:!3DES:!RC2:!IDEA";
    return true;
}

// Replaces an earlier connection with a new one. A failed cipher list is remembered in listed and
// reported only after the protocol check, so a policy without protocols is named first.
bool ZSslUserContext::CreateConnection(SSL_CTX* context)
{
    const ZOpenSslFunctions& api = ZOpenSsl();
    FreeConnection();
    ZClearOpenSslErrors();
    ZString ciphers;
    const bool listed = BuildCipherList(ciphers);
    ZClearOpenSslErrors();
    if (userSink != nullptr) {
        ZReportMessageParams message(ZUTILS_I_TLS_CREDENTIALS_READY, ZLibraryModule());
        const char* version = api.OpenSSL_version(0);
        message.AddInsert(version != nullptr && *version != '\0' ? version : "OpenSSL");
        message.AddFormattedInsert(L"%1!u!", static_cast<unsigned long>(flags));
        Trace(message, ZSslTraceDetail);
    }
    const int index = ZOpenSslConnectionIndex();
    ssl.reset(api.SSL_new(context));
    // Without a slot index the verify callback could not find this object and would refuse the
    // peer, so a negative index fails here.
    if (!ssl || index < 0) {
        FreeConnection();
        return Fail(ERROR_OUTOFMEMORY);
    }
    // FreeConnection does not touch these two, so a reused object would otherwise carry the last
    // connection's shutdown over.
    shutdownSent = false;
    ownShutdown = false;
    if ((flags & ZSslPolicy::AllProtocols) == 0) {
        FreeConnection();
        return Fail(ZUTILS_E_NO_PROTOCOL_ALLOWED);
    }
    if (!listed || api.SSL_set_cipher_list(ssl.get(), ciphers) != 1) {
        FreeConnection();
        return Fail(ZUTILS_E_CIPHERS_NOT_AVAILABLE);
    }
    return ConfigureConnection();
}

// Applies the policy word to the new SSL, gives it its BIOs and certificate, and links it to this
// object. The failures handled here free the connection, so a caller is not left with a
// half-configured one.
bool ZSslUserContext::ConfigureConnection()
{
    const ZOpenSslFunctions& api = ZOpenSsl();
    SSL* connection = ssl.get();
    std::uint64_t options = SSL_OP_CLEANSE_PLAINTEXT;
    const struct {
        std::uint32_t bit;
        std::uint64_t option;
    } protocols[] = {
        {ZSslPolicy::Ssl30, SSL_OP_NO_SSLv3},   {ZSslPolicy::Tls10, SSL_OP_NO_TLSv1},
        {ZSslPolicy::Tls11, SSL_OP_NO_TLSv1_1}, {ZSslPolicy::Tls12, SSL_OP_NO_TLSv1_2},
        {ZSslPolicy::Tls13, SSL_OP_NO_TLSv1_3},
    };
    // OpenSSL's options switch versions off, so each missing policy bit adds one. Flags with just
    // Tls12 and Tls13 add the options against SSLv3, TLS 1.0 and TLS 1.1.
    for (const auto& protocol : protocols) {
        if ((flags & protocol.bit) == 0)
            options |= protocol.option;
    }
    // A peer's renegotiation is served as on the Schannel side; OpenSSL's
    // server refuses one started by the client unless told otherwise.
    if (isServer)
        options |= SSL_OP_ALLOW_CLIENT_RENEGOTIATION;
    api.SSL_set_options(connection, 0);
    api.SSL_set_options(connection, options);
    // OpenSSL's default security level refuses TLS 1.0 and 1.1; a policy
    // that asks for them lowers it for this connection alone.
    if ((flags & (ZSslPolicy::Ssl30 | ZSslPolicy::Tls10 | ZSslPolicy::Tls11)) != 0)
        api.SSL_set_security_level(connection, 0);

    ZOwnedBio input(api.BIO_new(api.BIO_s_mem()));
    ZOwnedBio output(api.BIO_new(api.BIO_s_mem()));
    if (!input || !output) {
        FreeConnection();
        return Fail(ERROR_OUTOFMEMORY);
    }
    // SSL_set_bio takes over both BIOs, so the owners let go first; until here they free the BIOs
    // on an early return.
    readBio = input.detach();
    writeBio = output.detach();
    api.SSL_set_bio(connection, readBio, writeBio);

    if (clientCertificate
        && (api.SSL_use_certificate(connection, clientCertificate->GetCertificate()) != 1
            || api.SSL_use_PrivateKey(connection, clientCertificate->GetPrivateKey()) != 1)) {
        FreeConnection();
        ZClearOpenSslErrors();
        return Fail(ZUTILS_E_CLIENT_CERTIFICATE_REFUSED);
    }
    api.SSL_set_ex_data(connection, ZOpenSslConnectionIndex(), this);
    // A server resumes (or renegotiates on) only sessions made under the same
    // policy word: one that asked for a client certificate is never resumed
    // where none was asked for, or the other way round. OpenSSL refuses such
    // sessions outright without a context when it asks for certificates.
    if (isServer) {
        // OpenSSL allows 32 bytes for this context: the 11 characters of the prefix and at most 10
        // digits of a 32-bit word make 21.
        const std::string sessionContext = "ZUtils TLS " + std::to_string(flags);
        api.SSL_set_session_id_context(connection, reinterpret_cast<const unsigned char*>(sessionContext.data()),
                                       static_cast<unsigned int>(sessionContext.size()));
    }
    int mode = SSL_VERIFY_NONE;
    SSL_verify_cb callback = nullptr;
    if (isServer && (flags & ZSslPolicy::RequestClientCertificate) != 0) {
        mode = SSL_VERIFY_PEER;
        callback = &ZOpenSslCallbacks::AcceptAll;
    } else if (!isServer && (flags & ZSslPolicy::ApplicationChecksServer) == 0) {
        // On a client this mode ends the handshake when VerifyPeer returns 0; with
        // ApplicationChecksServer the mode stays SSL_VERIFY_NONE.
        mode = SSL_VERIFY_PEER;
    }
    api.SSL_set_verify(connection, mode, callback);
    Record(0);
    return true;
}

// The client's target-dependent settings, made when its handshake starts
// (the target may be set after the connection object was made): the host
// OpenSSL expects, the server name sent, and the session offered.
bool ZSslUserContext::ApplyTarget()
{
    const ZOpenSslFunctions& api = ZOpenSsl();
    std::string ascii;
    const bool hasAscii = !targetName.IsEmpty() && HostNameToAscii(targetName, targetName.GetLength(), ascii);
    if (!targetName.IsEmpty() && (flags & ZSslPolicy::ApplicationChecksServer) == 0) {
        std::string expected = ascii;
        // A name without an ASCII form is expected as UTF-8 instead; only when that fails too is
        // the target refused.
        if (!hasAscii && !ZEncodeUTF8(targetName, targetName.GetLength(), expected))
            return Fail(ZUTILS_E_SERVER_NAME_NOT_CONVERTIBLE);
        X509_VERIFY_PARAM* parameters = api.SSL_get0_param(ssl.get());
        api.X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (api.X509_VERIFY_PARAM_set1_host(parameters, expected.c_str(), expected.size()) != 1) {
            ZClearOpenSslErrors();
            return Fail(ZUTILS_E_SERVER_NAME_NOT_CONVERTIBLE);
        }
    }
    if (hasAscii && !ZIsIpLiteral(targetName))
        api.SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, ascii.data());
    // A resumed server sends no certificate, so a session is offered only to
    // the host whose certificate it was checked for.
    if (session && !targetName.IsEmpty() && targetName.CompareNoCase(sessionTarget) == 0)
        api.SSL_set_session(ssl.get(), session.get());
    // The server name and session calls are not checked: if one is refused the handshake goes on
    // without it, and its errors are dropped here.
    ZClearOpenSslErrors();
    return true;
}

bool ZSslUserContext::ServerStep(const std::uint8_t* in, std::uint64_t inLength, std::uint8_t** tokenOut,
                                 std::uint64_t* tokenLength, std::uint64_t* consumed)
{
    return Step(in, inLength, tokenOut, tokenLength, consumed);
}

bool ZSslUserContext::ClientStep(const std::uint8_t* in, std::uint64_t inLength, std::uint8_t** tokenOut,
                                 std::uint64_t* tokenLength, std::uint64_t* consumed)
{
    return Step(in, inLength, tokenOut, tokenLength, consumed);
}

// Takes one round of the handshake. The outputs start as null and 0, so a caller sees no token
// unless HandToken ran; the token points into this object's buffer, which the next Step empties.
bool ZSslUserContext::Step(const std::uint8_t* in, std::uint64_t inLength, std::uint8_t** tokenOut,
                           std::uint64_t* tokenLength, std::uint64_t* consumed)
{
    const ZOpenSslFunctions& api = ZOpenSsl();
    if (in != nullptr && inLength > 0)
        TraceData(ZUTILS_I_TLS_HANDSHAKE_RECEIVED, in, inLength);
    *tokenOut = nullptr;
    *tokenLength = 0;
    *consumed = 0;
    token->SetDataLength(0);
    if (!ssl && !AcquireCredentials()) {
        handshakeDone = true;
        return false;
    }
    if (established)
        return RenegotiationStep(in, inLength, tokenOut, tokenLength, consumed);
    if (!handshakeStarted && !isServer && !ApplyTarget()) {
        FreeConnection();
        handshakeDone = true;
        return false;
    }
    handshakeStarted = true;
    // BIO_number_read counts all bytes read from the BIO so far, so only its growth over this step
    // is the input used.
    const std::uint64_t readBefore = api.BIO_number_read(readBio);
    if (!FeedReadBio(in, inLength)) {
        FreeConnection();
        handshakeDone = true;
        return Fail(ERROR_OUTOFMEMORY);
    }
    // SSL_get_error also looks at the thread's error queue, so a leftover error would turn a plain
    // want-read into a failure.
    ZClearOpenSslErrors();
    const int result = isServer ? api.SSL_accept(ssl.get()) : api.SSL_connect(ssl.get());
    return HandshakeResult(result, readBefore, tokenOut, tokenLength, consumed);
}

// A handshake on an established connection. One this end starts takes no
// input: it begins before anything is read, so a refusal leaves everything
// as it was. The peer's handshake messages are read with SSL_read, which
// also takes the application data the peer may send in between (OpenSSL
// refuses it inside a handshake call); that data is kept for the next
// Decrypt.
bool ZSslUserContext::RenegotiationStep(const std::uint8_t* in, std::uint64_t inLength, std::uint8_t** tokenOut,
                                        std::uint64_t* tokenLength, std::uint64_t* consumed)
{
    const ZOpenSslFunctions& api = ZOpenSsl();
    const std::uint64_t readBefore = api.BIO_number_read(readBio);
    // handshakeDone still set means no handshake is running, so this end starts one. OpenSSL
    // refuses that under TLS 1.3, and the connection then stays as it was.
    if (handshakeDone) {
        ZClearOpenSslErrors();
        if (api.SSL_renegotiate(ssl.get()) != 1) {
            ZClearOpenSslErrors();
            return Fail(ZUTILS_E_RENEGOTIATION_FAILED);
        }
        handshakeDone = false;
        renegotiating = true;
        return HandshakeResult(api.SSL_do_handshake(ssl.get()), readBefore, tokenOut, tokenLength, consumed);
    }
    if (!FeedReadBio(in, inLength)) {
        FreeConnection();
        handshakeDone = true;
        return Fail(ERROR_OUTOFMEMORY);
    }
    std::uint8_t block[kHandshakeReadBlock];
    for (;;) {
        ZClearOpenSslErrors();
        const int read = api.SSL_read(ssl.get(), block, sizeof block);
        if (read > 0) {
            KeepPlainRest(block, static_cast<std::uint64_t>(read));
            // Decrypted application data must not stay on the stack; SecureZeroMemory is not
            // optimised away as a memset could be.
            SecureZeroMemory(block, static_cast<std::size_t>(read));
            continue;
        }
        const int error = api.SSL_get_error(ssl.get(), read);
        if (error == SSL_ERROR_WANT_READ)
            break;
        *consumed = api.BIO_number_read(readBio) - readBefore;
        return HandshakeFailed();
    }
    *consumed = api.BIO_number_read(readBio) - readBefore;
    // A handshake still open either has a reply to send or waits for more input; both return true
    // and differ in the recorded code.
    if (api.SSL_in_init(ssl.get()) != 0) {
        if (!ZDrainBio(writeBio, *token)) {
            Record(static_cast<std::uint32_t>(SEC_E_INCOMPLETE_MESSAGE));
            return true;
        }
        Record(static_cast<std::uint32_t>(SEC_I_CONTINUE_NEEDED));
        return HandToken(tokenOut, tokenLength);
    }
    // The current count is passed as readBefore because consumed is already set; the older value
    // would add the same bytes twice.
    return HandshakeResult(1, api.BIO_number_read(readBio), tokenOut, tokenLength, consumed);
}

// Turns OpenSSL's result into a status code, a token and a consumed count. If 500 bytes were fed
// and the count rose from 1200 to 1500, consumed grows by 300 and, on success, the other 200 are
// dropped from readBio for the caller to pass on.
bool ZSslUserContext::HandshakeResult(int result, std::uint64_t readBefore, std::uint8_t** tokenOut,
                                      std::uint64_t* tokenLength, std::uint64_t* consumed)
{
    const ZOpenSslFunctions& api = ZOpenSsl();
    const int error = result == 1 ? SSL_ERROR_NONE : api.SSL_get_error(ssl.get(), result);
    *consumed += api.BIO_number_read(readBio) - readBefore;
    if (error == SSL_ERROR_WANT_READ) {
        if (!ZDrainBio(writeBio, *token)) {
            Record(static_cast<std::uint32_t>(SEC_E_INCOMPLETE_MESSAGE));
            return true;
        }
        Record(static_cast<std::uint32_t>(SEC_I_CONTINUE_NEEDED));
        return HandToken(tokenOut, tokenLength);
    }
    if (error != SSL_ERROR_NONE)
        return HandshakeFailed();
    renegotiating = false;
    ZDrainBio(writeBio, *token);
    // What OpenSSL did not read goes back to the caller, who hands it to
    // Decrypt.
    api.BIO_ctrl(readBio, BIO_CTRL_RESET, 0, nullptr);
    // A resumed session brings its verify result along without a new callback, so the stored
    // result is checked as well.
    if (!isServer && (flags & ZSslPolicy::ApplicationChecksServer) == 0
        && api.SSL_get_verify_result(ssl.get()) != X509_V_OK) {
        FreeConnection();
        handshakeDone = true;
        return Fail(static_cast<std::uint32_t>(SEC_E_UNTRUSTED_ROOT));
    }
    return HandshakeDone(tokenOut, tokenLength);
}

// Ends a handshake that cannot go on. The earliest queued error picks the code: a refused
// certificate gives SEC_E_UNTRUSTED_ROOT, while another reason or an empty queue gives
// SEC_E_INVALID_TOKEN.
bool ZSslUserContext::HandshakeFailed()
{
    std::string text;
    const unsigned long error = ZTakeOpenSslError(text);
    if (userSink != nullptr) {
        ZReportMessageParams message(ZUTILS_I_TLS_PROVIDER_ERROR, ZLibraryModule());
        message.AddInsert(text.empty() ? "OpenSSL reported no error" : text.c_str());
        Trace(message, ZSslTraceDetail);
    }
    FreeConnection();
    handshakeDone = true;
    const bool verification = ERR_GET_REASON(error) == SSL_R_CERTIFICATE_VERIFY_FAILED;
    return Fail(static_cast<std::uint32_t>(verification ? SEC_E_UNTRUSTED_ROOT : SEC_E_INVALID_TOKEN));
}

bool ZSslUserContext::HandshakeDone(std::uint8_t** tokenOut, std::uint64_t* tokenLength)
{
    // SSL_get1_session adds a reference that session owns, so it outlives the SSL. sessionTarget
    // must change with it, since ApplyTarget offers the session only to that name.
    session.reset(ZOpenSsl().SSL_get1_session(ssl.get()));
    sessionTarget = targetName;
    handshakeDone = true;
    established = true;
    Record(0);
    TraceSession();
    if (token->GetDataLength() > 0)
        HandToken(tokenOut, tokenLength);
    return true;
}

// Gives out a pointer into token, not a copy; it holds until the next Step or FreeToken empties
// the buffer.
bool ZSslUserContext::HandToken(std::uint8_t** tokenOut, std::uint64_t* tokenLength)
{
    *tokenOut = token->GetData();
    *tokenLength = token->GetDataLength();
    TraceData(ZUTILS_I_TLS_HANDSHAKE_SENT, *tokenOut, *tokenLength);
    return true;
}

void ZSslUserContext::TraceSession()
{
    if (userSink == nullptr)
        return;
    const ZOpenSslFunctions& api = ZOpenSsl();
    unsigned int length = 0;
    const SSL_SESSION* current = api.SSL_get_session(ssl.get());
    const unsigned char* id = current != nullptr ? api.SSL_SESSION_get_id(current, &length) : nullptr;
    ZReportMessageParams message(ZUTILS_I_TLS_SESSION_ESTABLISHED, ZLibraryModule());
    message.AddInsert(static_cast<const wchar_t*>(FormatHex(id, id != nullptr ? length : 0, FormatHexNoSeparator)));
    message.AddFormattedInsert(L"%1!u!", static_cast<unsigned long>(length));
    message.AddInsert(api.SSL_session_reused(ssl.get()) != 0 ? L"1" : L"0");
    Trace(message, ZSslTraceSummary);
}

// The caller's pointer leads into token, so nothing is freed and the arguments are not needed.
void ZSslUserContext::FreeToken(std::uint8_t*, std::uint64_t)
{
    token->SetDataLength(0);
}

// Judges the peer's certificate inside the handshake, and VerifyCertificate passes the answer on
// to OpenSSL. A server uses X509_verify_cert; a client asks Windows, adding the certificates the
// peer sent along.
int ZSslUserContext::VerifyPeer(X509_STORE_CTX* store)
{
    const ZOpenSslFunctions& api = ZOpenSsl();
    // Cleared first, so an earlier handshake's verdict does not show through; only the client
    // branch fills them.
    verifyRecorded = false;
    verifyStatus = 0;
    verifyText.Empty();
    X509* certificate = api.X509_STORE_CTX_get0_cert(store);
    int status = 0;
    bool verified = false;
    if (isServer) {
        verified = api.X509_verify_cert(store) == 1;
        status = verified ? 0 : api.X509_STORE_CTX_get_error(store);
    } else {
        ZPlatformVerifyResult result;
        // Without a target only the chain is checked, no name.
        const wchar_t* name = targetName.IsEmpty() ? nullptr : static_cast<const wchar_t*>(targetName);
        verified = VerifyWithPlatform(certificate, false, name, &result, api.X509_STORE_CTX_get0_untrusted(store));
        verifyRecorded = result.status.kind == 1;
        verifyStatus = result.status.code;
        verifyText = result.status.text.c_str();
        status = static_cast<int>(verified ? 0 : (verifyRecorded ? verifyStatus : X509_V_ERR_UNSPECIFIED));
        // OpenSSL copies the store's error into the verify result that HandshakeResult reads, so
        // the refusal has to be stored there.
        if (!verified)
            api.X509_STORE_CTX_set_error(store, status);
    }
    if (userSink != nullptr) {
        unsigned char digest[20] = {};
        unsigned int digestLength = 0;
        char name[256] = {};
        if (certificate != nullptr) {
            api.X509_digest(certificate, api.EVP_sha1(), digest, &digestLength);
            api.X509_NAME_oneline(api.X509_get_subject_name(certificate), name, sizeof name);
        }
        ZReportMessageParams message(ZUTILS_I_TLS_CERTIFICATE_CHECK, ZLibraryModule());
        message.AddFormattedInsert(L"%1!d!", static_cast<unsigned long>(status));
        // The first four digest bytes become one number, high byte first: ab, cd, 01, 02 shows as
        // abcd0102.
        message.AddFormattedInsert(L"%1!08x!", static_cast<unsigned long>(digest[0] << 24 | digest[1] << 16
                                                                          | digest[2] << 8 | digest[3]));
        message.AddInsert(static_cast<const wchar_t*>(ZDecodeUTF8(name, std::strlen(name), nullptr)));
        Trace(message, ZSslTraceDetail);
    }
    ZClearOpenSslErrors();
    // With ApplicationChecksServer the verdict does not stop the handshake; on a client it is kept
    // in the verify fields.
    if ((flags & ZSslPolicy::ApplicationChecksServer) != 0)
        return 1;
    return verified ? 1 : 0;
}

}
