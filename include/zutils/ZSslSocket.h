#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "zutils/IBuffer.h"
#include "zutils/IDeferredProcedure.h"
#include "zutils/IDispatcher.h"
#include "zutils/ISocket.h"
#include "zutils/ISocketSink.h"
#include "zutils/ISslSocket.h"
#include "zutils/ISslUserContextSink.h"
#include "zutils/ISynchObject.h"
#include "zutils/ZBufferSequencer.h"
#include "zutils/ZExport.h"
#include "zutils/ZRef.h"
#include "zutils/ZUnicodeString.h"
#include "zutils/ZUnknown.h"

class ZCertificateContextBase;
class ZSslUserContextBase;

namespace Interface {
struct ZSslSocketI : ISocket, ISocketSink, IDeferredProcedure, ISslSocket, ISslUserContextSink {};
}

// A socket Shutdown waiting for its close_notify to be written: the sink
// that hears the outcome and the how to pass below.
struct ZSslShutdownRecord {
    ZRef<IShutdownSocketSink> sink;
    std::uint32_t how = 0;
};

// A deferred shutdown report of a TLS socket. Method SslShutdownReport
// calls OnSslShutdown(argument, error) on target, an ISslSocketSink;
// ShutdownReport calls OnShutdown(error) on target, an IShutdownSocketSink,
// where argument is a ZSslShutdownRecord* that the procedure owns and frees
// (also when it never runs).
class ZUTILS_API ZOnShutdownSslSocketDpc : public ZUnknown<IDeferredProcedure> {
public:
    enum Method : std::uint32_t { SslShutdownReport = 0, ShutdownReport = 1 };

    ZOnShutdownSslSocketDpc(IUnknown* target, Method method, std::uint64_t argument,
                            std::uint32_t error);
    ~ZOnShutdownSslSocketDpc() override;
    ZOnShutdownSslSocketDpc(const ZOnShutdownSslSocketDpc&) = delete;
    ZOnShutdownSslSocketDpc& operator=(const ZOnShutdownSslSocketDpc&) = delete;

    void Run(std::uint64_t argument) override;

private:
    void FreeRecord() noexcept;

    ZRef<IUnknown> target;
    Method method;
    std::uint64_t argument;
    std::uint32_t error;
};

// The TLS layer of a socket stack: an ISocket on a lower ISocket, whose
// sink it is. Application data written to it is encrypted by a security
// context (IUserContext) and written below; bytes read from below are fed
// to the context as handshake messages or decrypted into the reader's
// buffers. The layer knows nothing of the provider behind the context.
//
// Below it keeps five reads of 4096 bytes outstanding (the same buffers
// re-issued, wiped when freed) and puts their completions back in issue
// order. It follows the threading rules of ISocket: one recursive lock,
// nothing called while it is held, a single issuer for the reads below and
// one for the writes below (so records, handshake tokens and close_notify
// reach the wire in the order they were produced, close_notify last), and
// the context's traces delivered in order after the outermost unlock. The
// context is called only under the lock.
//
// Reads. Before the first handshake has finished a Read completes with
// ZUTILS_E_TLS_NOT_ESTABLISHED; afterwards reads queue, also while the
// peer renegotiates, and are served in order. A read completes when its
// buffer is full, when the context reports a boundary (close_notify,
// renegotiation, end of stream), or with what it holds when no more input
// is at hand. After a Decrypt that filled the reader's buffer the context
// is asked again without input before it is fed more, so that a slow
// reader never makes the layer pull the stream into memory: what is kept
// stays within one record plus one read. When the stream below ends, later
// reads complete (through the dispatcher) with how it ended: 0 and no data
// for a close at a record boundary (many peers omit close_notify; a real
// one is told apart by ISslSocketSink::OnPeerClose),
// ZUTILS_E_TLS_TRUNCATED for a close in the middle of a record (after the
// data read before it), or the failure below. Reads after Close complete
// with 64 (ERROR_NETNAME_DELETED).
//
// Writes. Only while a handshake is done and the session is open; during a
// renegotiation, after the peer's close_notify, after a socket Shutdown and
// until the close_notify of Close is written they fail with
// ZUTILS_E_TLS_NOT_ESTABLISHED (64 after Close): nothing ever goes out
// unencrypted by accident. Only after the program's own SslShutdown does
// the context pass data through in the clear.
//
// Close sends close_notify and closes the socket below only once that
// write has completed (a close_notify is never cut off); before the
// handshake it closes at once and lets its own dispatcher go, so that later
// reports use the process's. A security context
// that claims to have consumed more than it was given ends the connection
// with ZUTILS_E_TLS_CONTEXT_OVERRUN.
class ZUTILS_API ZSslSocket : public ZUnknown<Interface::ZSslSocketI> {
public:
    // lower and dispatcher (null: the process's default) are referenced;
    // targetName is the server name of a client handshake. It may be null
    // or empty: the provider then checks no name at all (only the chain),
    // which suits a program that checks the certificate itself. The context
    // comes from CreateSslUserContext(kind, isServer, clientCertificate,
    // flags); when it cannot be made, Open returns that status and
    // Negotiate reports it.
    ZSslSocket(ISocket* lower, std::uint32_t kind, bool isServer, const wchar_t* targetName,
               ZCertificateContextBase* clientCertificate, std::uint32_t flags,
               IDispatcher* dispatcher);
    // The same over a context the caller made (referenced; its side decides
    // the socket's). A null context reports ZUTILS_E_TLS_NOT_ESTABLISHED as
    // the creation status.
    ZSslSocket(ISocket* lower, ZSslUserContextBase* context, const wchar_t* targetName,
               IDispatcher* dispatcher);
    ~ZSslSocket() override;
    ZSslSocket(const ZSslSocket&) = delete;
    ZSslSocket& operator=(const ZSslSocket&) = delete;

    // IID_ISslSocket: this socket's ISslSocket face. IID_ISocketCredentials:
    // the context's credentials face, each call made under this socket's
    // lock (null with S_OK when there is no context). Nothing else, IUnknown
    // included.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;

    // ISocket
    void Read(std::uint64_t cookie, IBuffer* buffer) override;
    void Write(std::uint64_t cookie, IBuffer* buffer) override;
    void Close() override;
    // Null installs NullSocketSink's instance.
    void SetSink(ISocketSink* sink) override;
    void SetExtensionSink(ISocketExtensionSink* sink) override;
    // Without a context the creation status, the socket below untouched.
    std::uint32_t Open(IInternetAddress* addressHint) override;
    std::uint32_t ExtensionA(std::uint32_t request, std::uint64_t value, void* data) override;
    std::uint32_t ExtensionB(std::uint32_t request, std::uint64_t value, void* data) override;
    void ExtensionRequest(std::uint64_t cookie) override;
    void ConnectByNameEx(std::uint64_t cookie, const char* host, std::uint16_t port,
                         std::uint64_t flags) override;
    void Connect(std::uint64_t cookie, IInternetAddress* address) override;
    void ConnectByName(std::uint64_t cookie, const char* host, std::uint16_t port,
                       std::uint64_t flags) override;
    // Before the session ends: sends close_notify, then shuts the socket
    // below down and reports OnShutdown to the sink, which must be an
    // IShutdownSocketSink (else 87); returns 997. Once the session has
    // ended: passed below.
    std::uint32_t Shutdown(std::uint32_t how) override;
    std::uint32_t ControlFlag(bool value) override;
    std::uint32_t ControlQuery(std::uint32_t control, std::uint64_t value, std::uint32_t size,
                               std::uint32_t flags) override;
    std::uint32_t ControlSet(std::uint32_t control, std::uint64_t value1, std::uint64_t value2,
                             std::uint32_t flags) override;
    std::uint32_t GetPeerAddress(IInternetAddress** out) override;
    std::uint32_t GetLocalAddress(IInternetAddress** out) override;
    // Not supported: 10045 through the dispatcher.
    void ReadOob(std::uint64_t cookie, IBuffer* buffer) override;
    void WriteOob(std::uint64_t cookie, IBuffer* buffer) override;
    // Not supported: 50 through the dispatcher.
    void WriteTo(std::uint64_t cookie, IInternetAddress* to, IBuffer* buffer) override;
    void ReadFrom(std::uint64_t cookie, IBuffer* buffer) override;

    // ISocketSink, as the socket below calls it
    void OnRead(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer) override;
    void OnWrite(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer,
                 std::uint64_t bytes) override;
    void OnReadOob(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer) override;
    void OnWriteOob(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer,
                    std::uint64_t bytes) override;
    // Success starts the handshake (Negotiate); a failure is passed up.
    void OnConnect(std::uint64_t cookie, std::uint32_t error) override;

    // IDeferredProcedure: 0 runs the receive pump; 1 issues the reads below
    // (once) and runs it.
    void Run(std::uint64_t argument) override;

    // ISslSocket. Negotiate reports OnConnect(cookie, error) once the
    // handshake has finished or failed. Renegotiate runs one handshake step
    // on this end's initiative: it takes none of the data already received,
    // and a refusal (ZUTILS_E_RENEGOTIATION_FAILED) changes nothing.
    void Negotiate(std::uint64_t cookie) override;
    bool Renegotiate() override;
    void SslShutdown(std::uint64_t cookie, std::uint32_t mode) override;
    void SetSslSink(ISslSocketSink* sink, std::uint64_t cookie, IUnknown* object) override;
    bool IsSecure() override;

    // ISslUserContextSink: the context's traces, queued for the TLS sink.
    void OnTrace(IReportMessageParams* message, std::uint32_t level) override;
    void OnTraceData(IReportMessageParams* message, std::int32_t level, const std::uint8_t* data,
                     std::uint64_t length) override;

private:
    friend class ZSslCredentialsFace;
    struct Request {
        ZRef<IBuffer> buffer;
        std::uint64_t cookie = 0;
    };
    struct WriteOp;
    struct TraceRecord;
    struct Work;
    struct Outbox;
    enum class WriteKind : std::uint32_t { Token = 0, Data = 1, Shutdown = 2, Close = 3 };
    // What becomes of a close_notify: kept unsent (SslShutdown mode 0), or
    // written for Close or for SslShutdown and Shutdown.
    enum class CloseNotify { Keep, ForClose, ForShutdown };
    struct Notify {
        bool sent = false;
        std::uint32_t status = 0;
    };

    // The lock, counted: leaving the outermost hold runs the issuers.
    class Hold {
    public:
        explicit Hold(ZSslSocket& socket) : socket(socket) { Lock(); }
        ~Hold() { Unlock(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        void Lock()
        {
            if (!held) {
                socket.Enter();
                held = true;
            }
        }
        void Unlock()
        {
            if (held) {
                held = false;
                socket.Leave();
            }
        }

    private:
        ZSslSocket& socket;
        bool held = false;
    };

    void Attach();
    void Enter();
    void Leave();
    // The single issuers: reads and writes below, traces to the TLS sink.
    void Flush();
    bool HasWorkLocked() const;
    Work ClaimLocked();
    void Perform(Work& work);

    // Everything below runs under the lock; a Hold& parameter means the
    // function may let it go to call out.
    template <class T, class Call>
    void CallOut(Hold& hold, ZRef<T> target, Call call);
    ZRef<ISocket> TakeLower();
    void CloseBelow(Hold& hold);
    void PostUnlocked(Hold& hold, IDeferredProcedure* procedure, std::uint64_t argument);
    void PostSelf(Hold& hold, std::uint64_t argument);
    std::uint32_t ContextError();
    bool InHandshake();
    // True, with the status to complete with, when a read cannot queue.
    bool ReadRefused(std::uint32_t& status);
    std::uint32_t WriteGate();
    void EnqueueWrite(std::unique_ptr<WriteOp> op);

    std::uint32_t HandshakeStep(bool withInput, bool* progressed);
    void NoteHandshakeState();
    void Pump(Hold& hold);
    bool PumpOnce(Hold& hold);
    bool HandshakePhase(Hold& hold);
    bool DataPhase(Hold& hold);
    bool NegotiationOutsideHandshake(Hold& hold);
    bool DecryptIntoFront(Hold& hold, bool feed, bool atEnd);
    bool PeerRenegotiates(Hold& hold);
    void TakeNextReceived();
    void Advance();
    void PeerClosed(Hold& hold);
    void EndStream(Hold& hold, std::uint32_t status, bool closeAlways);
    void CompleteWithEnd(Hold& hold);
    void EndConnection(Hold& hold, std::uint32_t status);
    void FailFront(Hold& hold, std::uint32_t status);
    void ReportRead(Hold& hold, Request request, std::uint32_t status);
    void ReportConnect(Hold& hold, std::uint64_t cookie, std::uint32_t status);
    // Removes the front read and reports it with status.
    void CompleteFront(Hold& hold, std::uint32_t status);

    Notify ProduceCloseNotify(CloseNotify use, std::uint64_t cookie,
                              std::unique_ptr<ZSslShutdownRecord>& record);
    void CloseLocked(Hold& hold);
    void SslShutdownLocked(Hold& hold, std::uint64_t cookie, std::uint32_t mode,
                           std::unique_ptr<ZSslShutdownRecord> record, bool own);
    ZRef<ISocket> Below();
    // A connect passed below; without a socket below, OnConnect with 6.
    template <class Call>
    void ForwardConnect(std::uint64_t cookie, Call call);

    ZRef<ISocket> lower;
    ZRef<IDispatcher> dispatcher;
    ZRef<ISocketSink> sink;
    ZRef<ISslSocketSink> sslSink;
    ZUnicodeString targetName;
    ZRef<ZSslUserContextBase> context;
    std::uint32_t createError = 0;
    bool isServer = false;
    // No more handshake processing: a step failed, or close_notify was
    // produced or received.
    bool handshakeStopped = false;
    bool pumping = false;
    ZRef<ISynchObject> lock;
    std::deque<Request> requests;
    ZBufferSequencer received;
    std::unique_ptr<ZBufferSequencer::BufferDesc> current;
    std::uint64_t consumed = 0;
    bool closing = false;
    bool readsStarted = false;
    bool socketShutdown = false;
    std::uint64_t sslSinkCookie = 0;
    ZRef<IUnknown> sslSinkObject;
    ISocketExtensionSink* extensionSink = nullptr;

    // The issuers' queues, the traces waiting for delivery, and references
    // to release once the lock is let go.
    std::unique_ptr<Outbox> outbox;
    unsigned lockDepth = 0;
    // The first handshake finished: reads queue from then on.
    bool established = false;
    // A close_notify was produced or received.
    bool sessionClosed = false;
    // The program's own SslShutdown ended the session: writes pass through.
    bool passThrough = false;
    // The stream below has ended, and how.
    bool ended = false;
    std::uint32_t endStatus = 0;
    // The context has given out all it could; it may be fed again.
    bool contextDrained = true;
};
