/*
 * Runs TLS over a lower socket while acting as a socket itself. A connect below starts the
 * handshake; received buffers are then put in order by a sequencer, and Pump feeds them to the
 * context for the request at the front of the queue. Writes are encrypted and queued under the
 * lock. Code holding the lock leaves reads, writes, traces and dropped references in the outbox,
 * and Flush carries them out once the lock is free. Callouts are made with the lock released, so
 * state has to be looked at again after each one.
 */
#include "zutils/ZSslSocket.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zutils/NullSocketSink.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZCriticalSection.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZSocketDpc.h"
#include "zutils/ZSslPolicy.h"
#include "zutils/ZSslUserContextBase.h"
#include "zutils/ZStatusCodes.h"

#include "ssl/ZReportCopy.h"
#include "ssl/ZSslCredentialsFace.h"

namespace {

constexpr std::uint32_t invalidHandle = 6;           // ERROR_INVALID_HANDLE
constexpr std::uint32_t notSupported = 50;           // ERROR_NOT_SUPPORTED
constexpr std::uint32_t netnameDeleted = 64;         // ERROR_NETNAME_DELETED
constexpr std::uint32_t invalidParameter = 87;       // ERROR_INVALID_PARAMETER
constexpr std::uint32_t ioPending = 997;             // ERROR_IO_PENDING
constexpr std::uint32_t notConnected = 2250;         // ERROR_NOT_CONNECTED
constexpr std::uint32_t operationNotSupported = 10045; // WSAEOPNOTSUPP
constexpr std::uint32_t socketNotConnected = 10057;  // WSAENOTCONN
// With readSize this keeps up to 5 * 4096 = 20480 bytes of room offered to the socket below.
constexpr std::size_t readsOutstanding = 5;
constexpr std::size_t readSize = 4096;
constexpr std::size_t closeNotifyRoom = 128;

using BufferDesc = ZBufferSequencer::BufferDesc;

std::uint64_t LengthOf(const BufferDesc& desc)
{
    return desc.buffer != nullptr ? desc.buffer->GetDataLength() : 0;
}

}

// One write for the wire. Its address is the cookie of the write below, so it stays in
// writesIssued until OnWrite takes it out; kind decides what that completion sets off.
struct ZSslSocket::WriteOp {
    WriteKind kind = WriteKind::Token;
    std::uint64_t cookie = 0;
    // The bytes for the wire.
    ZRef<IBuffer> wire;
    // Data: the caller's plaintext, handed back in its completion.
    ZRef<IBuffer> plain;
    // Shutdown from a socket Shutdown.
    std::unique_ptr<ZSslShutdownRecord> shutdown;
};

// Holds copies of the message and data, because delivery comes after the reporting call has
// returned.
struct ZSslSocket::TraceRecord {
    ZReportMessageParams message;
    std::uint32_t level = 0;
    bool withData = false;
    std::vector<std::uint8_t> data;
};

// One piece of work claimed under the lock and performed without it. The references keep its
// targets alive should another thread close the socket or change the sinks meanwhile; desc and op
// remain owned by the issued lists.
struct ZSslSocket::Work {
    enum class Kind { None, Read, Write, LostWrite, Trace };
    Kind kind = Kind::None;
    ZRef<ISocket> below;
    BufferDesc* desc = nullptr;
    WriteOp* op = nullptr;
    ZRef<IDispatcher> dispatcher;
    std::unique_ptr<TraceRecord> trace;
    ZRef<ISslSocketSink> traceSink;
    std::uint64_t traceCookie = 0;
    ZRef<IUnknown> traceObject;
};

// What was produced under the lock and waits for Flush. Each flag marks a thread that is issuing
// that kind, so calls of one kind go out one at a time and in queue order.
struct ZSslSocket::Outbox {
    // Reads to issue below, in the order they were produced, and those
    // issued; the cookie of an issued read is its descriptor.
    std::deque<std::unique_ptr<BufferDesc>> reads;
    std::vector<std::unique_ptr<BufferDesc>> readsIssued;
    std::deque<std::unique_ptr<WriteOp>> writes;
    // Keyed by address, so a cookie from below is looked up before anything dereferences it.
    std::unordered_map<WriteOp*, std::unique_ptr<WriteOp>> writesIssued;
    std::deque<std::unique_ptr<TraceRecord>> traces;
    // References to drop with the lock released, since a last release can run foreign code that
    // calls back here.
    std::vector<ZRef<IUnknown>> released;
    bool readIssuing = false;
    bool writeIssuing = false;
    bool traceDelivering = false;
};

// argument is the caller's cookie for SslShutdownReport, but for ShutdownReport it is a
// ZSslShutdownRecord that this object now owns.
ZOnShutdownSslSocketDpc::ZOnShutdownSslSocketDpc(IUnknown* target, Method method,
                                                 std::uint64_t argument, std::uint32_t error)
    : target(target, ZAddRef), method(method), argument(argument), error(error)
{
}

ZOnShutdownSslSocketDpc::~ZOnShutdownSslSocketDpc()
{
    FreeRecord();
}

// Swapping argument to 0 lets both Run and the destructor call this while the record is deleted
// once. A procedure dropped without having run frees its record here too.
void ZOnShutdownSslSocketDpc::FreeRecord() noexcept
{
    if (method == ShutdownReport)
        delete ZPointerFromCookie<ZSslShutdownRecord>(std::exchange(argument, 0));
}

void ZOnShutdownSslSocketDpc::Run(std::uint64_t)
{
    if (!target)
        return;
    if (method == SslShutdownReport) {
        // The cast undoes the conversion to IUnknown, so whoever posts this has to pass a pointer
        // of the interface that method stands for.
        static_cast<ISslSocketSink*>(target.get())->OnSslShutdown(argument, error);
        return;
    }
    static_cast<IShutdownSocketSink*>(target.get())->OnShutdown(error);
    FreeRecord();
}

ZSslSocket::ZSslSocket(ISocket* lowerSocket, std::uint32_t kind, bool server,
                       const wchar_t* target, ZCertificateContextBase* clientCertificate,
                       std::uint32_t flags, IDispatcher* ownDispatcher)
    : lower(lowerSocket, ZAddRef), dispatcher(ownDispatcher, ZAddRef),
      sink(ZSinkOrNull(nullptr), ZAddRef), targetName(target), isServer(server),
      lock(new ZCriticalSection, ZAdopt), outbox(new Outbox)
{
    // A failure does not leave the constructor. It is kept in createError, and Open or Negotiate
    // hands it out later.
    IUserContext* made = nullptr;
    createError = CreateSslUserContext(kind, server, clientCertificate, flags, &made);
    // CreateSslUserContext stores ZSslUserContextBase objects, which makes the downcast valid; the
    // creator's reference is adopted, not added to.
    context.reset(static_cast<ZSslUserContextBase*>(made), ZAdopt);
    Attach();
}

ZSslSocket::ZSslSocket(ISocket* lowerSocket, ZSslUserContextBase* given, const wchar_t* target,
                       IDispatcher* ownDispatcher)
    : lower(lowerSocket, ZAddRef), dispatcher(ownDispatcher, ZAddRef),
      sink(ZSinkOrNull(nullptr), ZAddRef), targetName(target), context(given, ZAddRef),
      lock(new ZCriticalSection, ZAdopt), outbox(new Outbox)
{
    // The side comes from the given context, so the handshake steps called here match what the
    // context was made for.
    isServer = context && context->IsServer();
    if (!context)
        createError = ZUTILS_E_TLS_NOT_ESTABLISHED;
    Attach();
}

// Runs last in both constructors: once a neighbour knows its sink it may call back, and by then
// the lock and the outbox have to exist.
void ZSslSocket::Attach()
{
    if (context)
        context->SetUserSink(static_cast<ISslUserContextSink*>(this));
    if (lower)
        lower->SetSink(static_cast<ISocketSink*>(this));
}

ZSslSocket::~ZSslSocket()
{
    requests.clear();
    current.reset();
    // A context given by the caller can outlive this socket, so it has to forget the sink before
    // the reference is dropped.
    if (context)
        context->SetUserSink(nullptr);
    lower.reset();
    sink.reset();
    sslSink.reset();
    context.reset();
    outbox.reset();
    dispatcher.reset();
    sslSinkObject.reset();
}

HRESULT STDMETHODCALLTYPE ZSslSocket::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (IsEqualGUID(iid, IID_ISslSocket)) {
        AddRef();
        *out = static_cast<ISslSocket*>(this);
        return S_OK;
    }
    if (!IsEqualGUID(iid, IID_ISocketCredentials))
        return E_NOINTERFACE;
    bool hasContext;
    {
        Hold hold(*this);
        hasContext = static_cast<bool>(context);
    }
    // A new face for each query keeps the error record one caller is reading apart from another
    // caller's.
    if (hasContext)
        *out = static_cast<ISocketCredentials*>(new ZSslCredentialsFace(this));
    return S_OK;
}

// The lock and the single issuers

void ZSslSocket::Enter()
{
    lock->Lock();
    // Counts nested entries of the owning thread, so that Leave can tell the outermost one.
    ++lockDepth;
}

// Work is looked for while the lock is held and carried out after it is released. A nested Leave
// does not flush, since its thread still holds the lock; the outermost one does it.
void ZSslSocket::Leave()
{
    const bool flush = --lockDepth == 0 && HasWorkLocked();
    lock->Unlock();
    if (flush)
        Flush();
}

// A queue counts as work only while no thread is issuing its kind. Otherwise that thread finds the
// new entry itself when it comes back to Flush for its next claim.
bool ZSslSocket::HasWorkLocked() const
{
    return !outbox->released.empty() || (!outbox->readIssuing && !outbox->reads.empty())
        || (!outbox->writeIssuing && !outbox->writes.empty())
        || (!outbox->traceDelivering && !outbox->traces.empty());
}

void ZSslSocket::Flush()
{
    // Dropping the released references or a callback may give up the last outside reference, so
    // the loop holds one of its own.
    ZRef<ZSslSocket> self(this, ZAddRef);
    Work::Kind role = Work::Kind::None;
    for (;;) {
        Work work;
        std::vector<ZRef<IUnknown>> released;
        // Entered and left by hand: going through Leave would find the same work and call Flush
        // again from within itself. The flag of the last role is cleared in the same locked
        // stretch that claims the next work, so an entry queued meanwhile is not missed.
        lock->Lock();
        ++lockDepth;
        if (role == Work::Kind::Read)
            outbox->readIssuing = false;
        else if (role == Work::Kind::Write)
            outbox->writeIssuing = false;
        else if (role == Work::Kind::Trace)
            outbox->traceDelivering = false;
        work = ClaimLocked();
        role = work.kind;
        released.swap(outbox->released);
        --lockDepth;
        lock->Unlock();
        // Dropped here because the lock is now free.
        released.clear();
        if (work.kind == Work::Kind::None)
            return;
        Perform(work);
    }
}

// Picks one piece of work, reads before writes before traces, and marks its kind as being issued.
// A result of kind None tells Flush to stop.
ZSslSocket::Work ZSslSocket::ClaimLocked()
{
    Work work;
    while (!outbox->readIssuing && !outbox->reads.empty()) {
        std::unique_ptr<BufferDesc> desc = std::move(outbox->reads.front());
        outbox->reads.pop_front();
        // After the end of the stream or the loss of the lower socket, queued reads are thrown
        // away instead of issued.
        if (!lower || ended)
            continue;
        // The place in the sequence is given in issue order. Completions may arrive on several
        // threads and in another order, and the sequencer uses this to line them up again.
        received.Assign(desc.get());
        work.kind = Work::Kind::Read;
        work.below = lower;
        work.desc = desc.get();
        // Listed as issued before the call below is made, because its completion may arrive on
        // another thread before Read returns.
        outbox->readsIssued.push_back(std::move(desc));
        outbox->readIssuing = true;
        return work;
    }
    if (!outbox->writeIssuing && !outbox->writes.empty()) {
        std::unique_ptr<WriteOp> op = std::move(outbox->writes.front());
        outbox->writes.pop_front();
        work.op = op.get();
        // Moved to the issued writes first, for the same reason as a read.
        outbox->writesIssued.emplace(op.get(), std::move(op));
        if (lower) {
            work.kind = Work::Kind::Write;
            work.below = lower;
            outbox->writeIssuing = true;
        } else {
            // writeIssuing stays clear, as this makes no call below; a completion is posted and
            // comes back through OnWrite like a real one.
            work.kind = Work::Kind::LostWrite;
            work.dispatcher = dispatcher;
        }
        return work;
    }
    if (!outbox->traceDelivering && !outbox->traces.empty()) {
        if (!sslSink) {
            outbox->traces.clear();
            return work;
        }
        work.kind = Work::Kind::Trace;
        work.trace = std::move(outbox->traces.front());
        outbox->traces.pop_front();
        // Sink, cookie and object are taken together, so a SetSslSink in between cannot mix the
        // old sink with the new cookie.
        work.traceSink = sslSink;
        work.traceCookie = sslSinkCookie;
        work.traceObject = sslSinkObject;
        outbox->traceDelivering = true;
    }
    return work;
}

void ZSslSocket::Perform(Work& work)
{
    switch (work.kind) {
    case Work::Kind::Read:
        work.below->Read(ZCookieFromPointer(work.desc), work.desc->buffer.get());
        break;
    case Work::Kind::Write:
        work.below->Write(ZCookieFromPointer(work.op), work.op->wire.get());
        break;
    case Work::Kind::LostWrite: {
        // Never reached the wire: completed as the socket below would have.
        ZRef<IDeferredProcedure> completion = ZAdoptRef<IDeferredProcedure>(new ZOnWriteSocketDpc(
            static_cast<ISocketSink*>(this), ZCookieFromPointer(work.op), netnameDeleted,
            work.op->wire.get(), 0));
        ZPostDeferredProcedure(work.dispatcher.get(), completion.get(), 0);
        break;
    }
    case Work::Kind::Trace:
        if (work.trace->withData)
            work.traceSink->OnTraceData(work.traceCookie, work.traceObject.get(), &work.trace->message,
                                        static_cast<std::int32_t>(work.trace->level),
                                        work.trace->data.data(), work.trace->data.size());
        else
            work.traceSink->OnTrace(work.traceCookie, work.traceObject.get(), &work.trace->message,
                                    work.trace->level);
        break;
    case Work::Kind::None:
        break;
    }
}

// Helpers under the lock

template <class T, class Call>
void ZSslSocket::CallOut(Hold& hold, ZRef<T> target, Call call)
{
    // target came by value, so a sink or socket replaced meanwhile survives the call, and this
    // reference is dropped before the lock is taken again. Callers take a request off the queue
    // before they come here, because other threads may change the queue during the call.
    hold.Unlock();
    call(target.get());
    target.reset();
    hold.Lock();
}

ZRef<ISocket> ZSslSocket::TakeLower()
{
    return std::move(lower);
}

// Taking the member first makes a second call do nothing and lets other threads see a null lower,
// the sign of a closed connection, while Close still runs.
void ZSslSocket::CloseBelow(Hold& hold)
{
    ZRef<ISocket> below = TakeLower();
    if (below)
        CallOut(hold, std::move(below), [](ISocket* target) { target->Close(); });
}

// Takes over the caller's reference to procedure, so a freshly made object can be passed straight
// in. The report runs from the dispatcher, not from inside the call that asked for it.
void ZSslSocket::PostUnlocked(Hold& hold, IDeferredProcedure* procedure, std::uint64_t argument)
{
    ZRef<IDeferredProcedure> posted = ZAdoptRef(procedure);
    ZRef<IDispatcher> target = dispatcher;
    hold.Unlock();
    ZPostDeferredProcedure(target.get(), posted.get(), argument);
    posted.reset();
    target.reset();
    hold.Lock();
}

void ZSslSocket::PostSelf(Hold& hold, std::uint64_t argument)
{
    // PostUnlocked adopts a reference and releases it after posting; this one balances that.
    AddRef();
    PostUnlocked(hold, static_cast<IDeferredProcedure*>(this), argument);
}

// Never returns 0: a failure for which the context left no code becomes
// ZUTILS_E_TLS_CONTEXT_FAILED, as 0 would read as success to the callers.
std::uint32_t ZSslSocket::ContextError()
{
    IReportMessageParams* error = context ? context->GetLastError() : nullptr;
    const std::uint32_t code = error != nullptr ? error->GetCode() : 0;
    return code != 0 ? code : ZUTILS_E_TLS_CONTEXT_FAILED;
}

// handshakeStopped overrides the context's own view, so a failed or closed session is not stepped
// any further even if its handshake was left unfinished.
bool ZSslSocket::InHandshake()
{
    return context && !handshakeStopped && !context->IsHandshakeDone();
}

// True when a read has to be completed at once, with status as its result. The order matters:
// closing wins over the recorded end. At a clean end status is 0, and with an empty buffer that
// tells the reader that the stream is over.
bool ZSslSocket::ReadRefused(std::uint32_t& status)
{
    if (closing || (!ended && !lower))
        status = netnameDeleted;
    else if (ended)
        status = endStatus;
    else if (!established)
        status = ZUTILS_E_TLS_NOT_ESTABLISHED;
    else
        return false;
    return true;
}

std::uint32_t ZSslSocket::WriteGate()
{
    if (closing || !lower)
        return netnameDeleted;
    // The context needs no null test, since established is set only through one. Asking it again
    // refuses writes while a renegotiation is running.
    if (!established || !context->IsHandshakeDone())
        return ZUTILS_E_TLS_NOT_ESTABLISHED;
    // After a close_notify, writes go on only if the caller's own SslShutdown set passThrough.
    if (sessionClosed && !passThrough)
        return ZUTILS_E_TLS_NOT_ESTABLISHED;
    return 0;
}

void ZSslSocket::EnqueueWrite(std::unique_ptr<WriteOp> op)
{
    outbox->writes.push_back(std::move(op));
}

ZRef<ISocket> ZSslSocket::Below()
{
    Hold hold(*this);
    return lower;
}

// Handshake

std::uint32_t ZSslSocket::HandshakeStep(bool withInput, bool* progressed)
{
    // Runs one step of the handshake with what is left in current, queues the answer and returns 0
    // or the failure. Callers deal with the failure: an overrun ends the connection, other
    // failures concern the front request.
    if (progressed != nullptr)
        *progressed = false;
    if (!lower)
        return notConnected;
    const bool haveInput = withInput && current && current->status == 0;
    // With 300 bytes received and 100 consumed, the context is given the 200 bytes starting at
    // offset 100.
    const std::uint64_t length = haveInput ? LengthOf(*current) - consumed : 0;
    const std::uint8_t* in = length > 0 ? current->buffer->GetBuffer() + consumed : nullptr;
    std::uint8_t* token = nullptr;
    std::uint64_t tokenLength = 0;
    std::uint64_t used = 0;
    const bool ok = isServer ? context->ServerStep(in, length, &token, &tokenLength, &used)
                             : context->ClientStep(in, length, &token, &tokenLength, &used);
    ZRef<ZBasicBuffer> wire;
    if (ok && token != nullptr && tokenLength > 0)
        wire = ZAdoptRef(new ZBasicBuffer(token, static_cast<std::size_t>(tokenLength), false));
    // The token belongs to the context and goes back to it even after a failed step, so the wire
    // buffer has to be made before this.
    if (token != nullptr)
        context->FreeToken(token, tokenLength);
    // A context that claims more than it was given would push consumed past the end of the buffer
    // and make later length subtractions wrap around.
    if (used > length)
        return ZUTILS_E_TLS_CONTEXT_OVERRUN;
    if (!ok) {
        const std::uint32_t status = ContextError();
        // A refusal to start a new handshake leaves everything as it was.
        if (status == ZUTILS_E_RENEGOTIATION_FAILED)
            return status;
        handshakeStopped = true;
        // Marks the rest of the buffer as used, so that Advance can send it below for another
        // read.
        if (haveInput)
            consumed = LengthOf(*current);
        return status;
    }
    consumed += used;
    if (wire) {
        auto op = std::make_unique<WriteOp>();
        op->kind = WriteKind::Token;
        op->wire = std::move(wire);
        EnqueueWrite(std::move(op));
    }
    // Either taken input or an answer counts; HandshakePhase stops asking when there was neither.
    if (progressed != nullptr)
        *progressed = used > 0 || tokenLength > 0;
    NoteHandshakeState();
    return 0;
}

// established is set once and stays set through later handshakes, so reads are still accepted
// during a renegotiation.
void ZSslSocket::NoteHandshakeState()
{
    if (context->IsHandshakeDone())
        established = true;
}

// Starts TLS once the connection below stands. The caller's cookie is kept in a request without a
// buffer, which is how the pump tells a pending connect from a read.
void ZSslSocket::Negotiate(std::uint64_t cookie)
{
    ZRef<ZSslSocket> self(this, ZAddRef);
    Hold hold(*this);
    if (!context) {
        CloseBelow(hold);
        CallOut(hold, sink, [&](ISocketSink* target) { target->OnConnect(cookie, createError); });
        return;
    }
    // A socket may connect again after a stopped handshake, so both the flag and the context start
    // afresh before the first step.
    handshakeStopped = false;
    context->ResetHandshake();
    if (!isServer)
        context->SetTargetName(targetName);
    if (requests.empty())
        requests.push_back({nullptr, cookie});
    // The client speaks first and needs no input for it; a server waits for the client's bytes.
    if (!isServer) {
        const std::uint32_t status = HandshakeStep(false, nullptr);
        // EndConnection just records the end, and the pump posted below reports it to the pending
        // connect. FailFront reports at once.
        if (status == ZUTILS_E_TLS_CONTEXT_OVERRUN)
            EndConnection(hold, status);
        else if (status != 0)
            FailFront(hold, status);
    }
    // Argument 1 also starts the reads.
    PostSelf(hold, 1);
}

bool ZSslSocket::Renegotiate()
{
    ZRef<ZSslSocket> self(this, ZAddRef);
    Hold hold(*this);
    if (!context)
        return false;
    // Kept so that a context which refuses to start a new handshake leaves the old session as it
    // was.
    const bool wasStopped = handshakeStopped;
    handshakeStopped = false;
    const std::uint32_t status = HandshakeStep(false, nullptr);
    if (status == 0)
        return true;
    if (status == ZUTILS_E_RENEGOTIATION_FAILED)
        handshakeStopped = wasStopped;
    else if (status == ZUTILS_E_TLS_CONTEXT_OVERRUN)
        EndConnection(hold, status);
    else if (!requests.empty())
        FailFront(hold, status);
    return false;
}

// The receive pump

void ZSslSocket::Run(std::uint64_t argument)
{
    // Argument 0 pumps, 1 starts the reads as well, and other values are ignored.
    if (argument > 1)
        return;
    ZRef<ZSslSocket> self(this, ZAddRef);
    Hold hold(*this);
    // Reads are started once per socket; from then on Advance keeps them going by sending used
    // buffers below again.
    if (argument == 1 && !readsStarted) {
        readsStarted = true;
        for (std::size_t i = 0; lower && i < readsOutstanding; ++i) {
            ZRef<ZBasicBuffer> buffer = ZAdoptRef(new ZBasicBuffer(readSize, true));
            outbox->reads.push_back(std::make_unique<BufferDesc>(buffer.get()));
        }
    }
    Pump(hold);
}

// Finds the descriptor through the cookie, notes the result and pumps. An unknown cookie is
// ignored, and the buffer argument is not needed because the descriptor holds it.
void ZSslSocket::OnRead(std::uint64_t cookie, std::uint32_t error, IBuffer*)
{
    ZRef<ZSslSocket> self(this, ZAddRef);
    Hold hold(*this);
    auto& issued = outbox->readsIssued;
    auto found = std::find_if(issued.begin(), issued.end(), [&](const auto& desc) {
        return ZCookieFromPointer(desc.get()) == cookie;
    });
    if (found == issued.end())
        return;
    // Ownership passes from readsIssued to the sequencer, and from there to current in
    // TakeNextReceived.
    BufferDesc* desc = found->release();
    issued.erase(found);
    desc->status = error;
    received.Insert(desc);
    Pump(hold);
}

// Callbacks made by a step release the lock and may lead back here through OnRead. The flag keeps
// such a call from starting a second pump; the running loop looks at requests and received data
// again on its next round. The lock is held from a step's false to the clearing of the flag, so
// nothing slips in between.
void ZSslSocket::Pump(Hold& hold)
{
    if (pumping)
        return;
    pumping = true;
    while (!requests.empty() && PumpOnce(hold)) {
    }
    pumping = false;
}

// One step of the pump; false when it must wait for data.
bool ZSslSocket::PumpOnce(Hold& hold)
{
    if (!context) {
        FailFront(hold, createError);
        return true;
    }
    // Once the stream has ended each request is completed from the recorded status, and nothing
    // more is given to the context.
    if (ended) {
        CompleteWithEnd(hold);
        return true;
    }
    // A buffer that was only partly used stays in current and is carried on at consumed.
    if (!current)
        TakeNextReceived();
    return InHandshake() ? HandshakePhase(hold) : DataPhase(hold);
}

void ZSslSocket::TakeNextReceived()
{
    current.reset(received.PopNext());
    consumed = 0;
    // A successful read of no bytes means the peer closed. During the handshake that is a failure,
    // so it gets a status here; in the data phase the empty buffer is judged by DataPhase.
    if (current && InHandshake() && current->status == 0 && (!lower || LengthOf(*current) == 0))
        current->status = ZUTILS_E_CLOSED_DURING_HANDSHAKE;
}

bool ZSslSocket::HandshakePhase(Hold& hold)
{
    if (!current)
        return false;
    if (current->status != 0) {
        // Only records the end; the next round of the pump completes the request with it.
        EndStream(hold, current->status, false);
        return true;
    }
    if (consumed < LengthOf(*current)) {
        bool progressed = false;
        const std::uint32_t status = HandshakeStep(true, &progressed);
        if (status == ZUTILS_E_TLS_CONTEXT_OVERRUN) {
            EndConnection(hold, status);
            return true;
        }
        if (status != 0) {
            FailFront(hold, status);
            Advance();
            return true;
        }
        if (context->IsHandshakeDone()) {
            // The request is taken off before the report, as the callback may already queue reads.
            // In a renegotiation the front is a read, and there is nothing to report.
            if (!requests.empty() && !requests.front().buffer) {
                const std::uint64_t cookie = requests.front().cookie;
                requests.pop_front();
                ReportConnect(hold, cookie, 0);
            }
        } else if (!progressed) {
            // A context that takes nothing and says nothing would be asked
            // the same again and again.
            return false;
        }
    }
    // Bytes after the last handshake message keep the buffer in current. If 250 of 300 were used,
    // the data phase decrypts the other 50.
    Advance();
    return true;
}

// Chooses the next step for the read at the front. contextDrained says whether the context may
// still hold plaintext from an earlier call; that has to go up before new input or an end of the
// stream is looked at.
bool ZSslSocket::DataPhase(Hold& hold)
{
    if (!requests.front().buffer)
        return NegotiationOutsideHandshake(hold);
    if (current && current->status == 0 && LengthOf(*current) > 0
        && consumed >= LengthOf(*current)) {
        Advance();
        return true;
    }
    // A failed read or an empty one marks the end. An empty one still goes to the context, whose
    // answer tells a clean end from a cut record.
    const bool atEnd = current && (current->status != 0 || LengthOf(*current) == 0);
    if (atEnd && contextDrained && current->status != 0) {
        EndStream(hold, current->status, false);
        return true;
    }
    if (!current && contextDrained) {
        // Nothing to feed and nothing kept: what the read holds goes up.
        if (requests.front().buffer->GetDataLength() == 0)
            return false;
        CompleteFront(hold, closing ? netnameDeleted : 0);
        return true;
    }
    // A context that may still hold output is asked without input first.
    return DecryptIntoFront(hold, current && contextDrained && current->status == 0, atEnd);
}

// The negotiation record while no handshake runs: done at once, or it
// cannot succeed any more.
bool ZSslSocket::NegotiationOutsideHandshake(Hold& hold)
{
    // handshakeStopped has to be looked at as well, since a session closed after its handshake
    // still reports that handshake as done.
    if (!established || handshakeStopped || !context->IsHandshakeDone()) {
        FailFront(hold, ZUTILS_E_TLS_NOT_ESTABLISHED);
        return true;
    }
    const std::uint64_t cookie = requests.front().cookie;
    requests.pop_front();
    ReportConnect(hold, cookie, 0);
    return true;
}

bool ZSslSocket::DecryptIntoFront(Hold& hold, bool feed, bool atEnd)
{
    // Decrypts into the read at the front, then completes it, reacts to what the context reported,
    // or leaves it waiting. Without feed the context gets no input and can only hand out what it
    // kept.
    IBuffer* out = requests.front().buffer.get();
    const std::uint64_t length = feed ? LengthOf(*current) - consumed : 0;
    const std::uint8_t* in = feed ? current->buffer->GetBuffer() + consumed : nullptr;
    // The data length on entry tells the bytes of this call from those gathered by earlier ones.
    const std::uint64_t before = out->GetDataLength();
    std::uint64_t used = 0;
    std::uint32_t state = ZSslDecryptState::NeedMoreData;
    if (!context->Decrypt(in, length, out, &used, &state)) {
        CompleteFront(hold, ContextError());
        return true;
    }
    if (used > length) {
        // What such a context wrote is not trusted either.
        out->SetDataLength(static_cast<std::size_t>(before));
        EndConnection(hold, ZUTILS_E_TLS_CONTEXT_OVERRUN);
        return true;
    }
    consumed += used;
    const std::uint64_t filled = out->GetDataLength();
    const bool produced = filled > before;
    const bool full = filled >= out->GetBufferSize();
    // A full buffer may have left plaintext in the context, so the next round asks again without
    // input. Example: a 1000-byte read filled from a 4000-byte record leaves contextDrained false.
    contextDrained = !full
        && (state == ZSslDecryptState::Data || state == ZSslDecryptState::NeedMoreData
            || state == ZSslDecryptState::EndOfStream);
    // State Data with room left does not complete the read yet, so that further received buffers
    // can be added. When none is there, DataPhase sends up what has gathered. With NeedMoreData,
    // 1000 bytes in a 4096-byte buffer go up at once.
    const bool complete = full || (filled > 0 && state != ZSslDecryptState::Data)
        || state == ZSslDecryptState::EndOfStream;
    if (complete)
        CompleteFront(hold, closing ? netnameDeleted : 0);
    // The read may have been completed and the lock released by now, so from here on only local
    // values and the members are used, not out.
    if (state == ZSslDecryptState::PeerClosed) {
        PeerClosed(hold);
    } else if (state == ZSslDecryptState::Renegotiate) {
        if (!PeerRenegotiates(hold))
            return true;
    } else if (feed && atEnd && !produced) {
        // The peer closed the connection: at a record boundary the stream
        // simply ends; with part of a record kept it was cut short.
        EndStream(hold,
                  state == ZSslDecryptState::NeedMoreData ? ZUTILS_E_TLS_TRUNCATED : 0, false);
        return true;
    } else if (feed && !produced && !complete && used == 0 && length > 0) {
        // No input taken and nothing produced: another round would repeat the same call, so the
        // pump waits.
        return false;
    }
    Advance();
    return true;
}

// The peer asked for a new handshake: its answer goes out now. False when
// the connection ended.
bool ZSslSocket::PeerRenegotiates(Hold& hold)
{
    // The context is reset and the stop flag cleared, so that the rest of current is stepped as
    // handshake input.
    context->ResetHandshake();
    handshakeStopped = false;
    const std::uint32_t status = HandshakeStep(true, nullptr);
    if (status == ZUTILS_E_TLS_CONTEXT_OVERRUN) {
        EndConnection(hold, status);
        return false;
    }
    if (status != 0)
        FailFront(hold, status);
    return true;
}

// A consumed buffer goes below again as the next read.
void ZSslSocket::Advance()
{
    if (!current || consumed < LengthOf(*current))
        return;
    // A failed or empty buffer stays in current, because DataPhase still has to see it as the end
    // of the stream.
    if (current->status != 0 || LengthOf(*current) == 0)
        return;
    consumed = 0;
    // The old length is cleared before reuse. The descriptor gets a new place in the sequence when
    // it is issued again.
    current->buffer->SetDataLength(0);
    outbox->reads.push_back(std::move(current));
}

void ZSslSocket::PeerClosed(Hold& hold)
{
    handshakeStopped = true;
    sessionClosed = true;
    // Without a TLS sink nobody could decide what to do, so the connection is closed here. With
    // one, the decision is left to it and the socket below stays open.
    if (!sslSink) {
        if (!closing)
            CloseLocked(hold);
        return;
    }
    const std::uint64_t cookie = sslSinkCookie;
    ZRef<IUnknown> object = sslSinkObject;
    CallOut(hold, sslSink, [&](ISslSocketSink* target) { target->OnPeerClose(cookie, object.get()); });
    // The copied reference is dropped later, with the lock released.
    outbox->released.push_back(std::move(object));
}

// The stream below has ended with status; every request from now on is
// completed with it.
void ZSslSocket::EndStream(Hold& hold, std::uint32_t status, bool closeAlways)
{
    ended = true;
    endStatus = status;
    current.reset();
    consumed = 0;
    // A clean end leaves the socket below open, so writing can go on. A failure closes it only
    // when no TLS sink is there to do so, unless closeAlways is set.
    if (closeAlways || (status != 0 && !sslSink))
        CloseBelow(hold);
}

void ZSslSocket::CompleteWithEnd(Hold& hold)
{
    Request request = std::move(requests.front());
    requests.pop_front();
    // A connect has to fail even if the stream ended with 0, since reporting 0 would tell the
    // caller that the handshake had succeeded.
    if (!request.buffer) {
        ReportConnect(hold, request.cookie,
                      endStatus != 0 ? endStatus : ZUTILS_E_CLOSED_DURING_HANDSHAKE);
        return;
    }
    // Data read before the end goes up first, as a complete read.
    std::uint32_t status = request.buffer->GetDataLength() > 0 ? 0 : endStatus;
    if (closing)
        status = netnameDeleted;
    ReportRead(hold, std::move(request), status);
}

void ZSslSocket::EndConnection(Hold& hold, std::uint32_t status)
{
    handshakeStopped = true;
    EndStream(hold, status, true);
}

// Completes only the front request; later ones are judged by the pump on their own. The request is
// taken off first because CloseBelow releases the lock.
void ZSslSocket::FailFront(Hold& hold, std::uint32_t status)
{
    if (requests.empty())
        return;
    Request request = std::move(requests.front());
    requests.pop_front();
    if (!sslSink)
        CloseBelow(hold);
    if (request.buffer)
        ReportRead(hold, std::move(request), closing ? netnameDeleted : status);
    else
        ReportConnect(hold, request.cookie, status);
}

// request comes by value and keeps the buffer alive through the callback. Its reference then goes
// to released, so the last release does not happen under the lock.
void ZSslSocket::ReportRead(Hold& hold, Request request, std::uint32_t status)
{
    IBuffer* buffer = request.buffer.get();
    CallOut(hold, sink, [&](ISocketSink* target) { target->OnRead(request.cookie, status, buffer); });
    outbox->released.push_back(std::move(request.buffer));
}

void ZSslSocket::ReportConnect(Hold& hold, std::uint64_t cookie, std::uint32_t status)
{
    CallOut(hold, sink, [&](ISocketSink* target) { target->OnConnect(cookie, status); });
}

void ZSslSocket::CompleteFront(Hold& hold, std::uint32_t status)
{
    Request request = std::move(requests.front());
    requests.pop_front();
    ReportRead(hold, std::move(request), status);
}

// Application data

void ZSslSocket::Read(std::uint64_t cookie, IBuffer* buffer)
{
    // The data length counts as decrypted bytes later on, so a length left from earlier use would
    // be sent up as data.
    if (buffer != nullptr)
        buffer->SetDataLength(0);
    ZRef<ZSslSocket> self(this, ZAddRef);
    Hold hold(*this);
    std::uint32_t status = invalidParameter;
    // A refusal is posted, so the sink does not hear of it from inside Read. Its status can be 0,
    // which reports a clean end.
    if (buffer == nullptr || ReadRefused(status)) {
        PostUnlocked(hold, new ZOnReadSocketDpc(sink.get(), cookie, status, buffer), 0);
        return;
    }
    requests.push_back({ZRef<IBuffer>(buffer, ZAddRef), cookie});
    // The running pump checks the queue again after its callback and finds this request.
    if (pumping)
        return;
    // Nothing is there to decrypt, so the next OnRead will start the pump.
    if (!current && !received.IsNextReady() && !handshakeStopped && contextDrained)
        return;
    // Posted rather than run here, so that OnRead is not called from within Read.
    PostSelf(hold, 0);
}

void ZSslSocket::Write(std::uint64_t cookie, IBuffer* buffer)
{
    ZRef<ZSslSocket> self(this, ZAddRef);
    Hold hold(*this);
    const std::uint32_t status = buffer != nullptr ? WriteGate() : invalidParameter;
    if (status != 0) {
        PostUnlocked(hold, new ZOnWriteSocketDpc(sink.get(), cookie, status, buffer, 0), 0);
        return;
    }
    // Encrypting and queueing happen in one locked stretch: TLS records are numbered, so they have
    // to reach the wire in the order they were encrypted.
    ZRef<IBuffer> wire = ZAdoptRef<IBuffer>(new ZBasicBuffer(std::size_t{0}, false));
    if (!context->Encrypt(buffer, wire.get())) {
        // Read before CloseBelow, which releases the lock and lets other calls change the
        // context's last error.
        const std::uint32_t error = ContextError();
        CloseBelow(hold);
        PostUnlocked(hold, new ZOnWriteSocketDpc(sink.get(), cookie, error, buffer, 0), 0);
        return;
    }
    auto op = std::make_unique<WriteOp>();
    op->kind = WriteKind::Data;
    op->cookie = cookie;
    op->wire = std::move(wire);
    op->plain = ZRef<IBuffer>(buffer, ZAddRef);
    EnqueueWrite(std::move(op));
}

void ZSslSocket::OnWrite(std::uint64_t cookie, std::uint32_t error, IBuffer*, std::uint64_t bytes)
{
    ZRef<ZSslSocket> self(this, ZAddRef);
    Hold hold(*this);
    // The cookie serves as a plain key here, so an unknown or repeated completion is ignored
    // without touching its memory.
    auto found = outbox->writesIssued.find(ZPointerFromCookie<WriteOp>(cookie));
    if (found == outbox->writesIssued.end())
        return;
    std::unique_ptr<WriteOp> op = std::move(found->second);
    outbox->writesIssued.erase(found);
    switch (op->kind) {
    case WriteKind::Token: {
        // A handshake message that did not get out fails the connect waiting at the front. If a
        // read is at the front, or nothing is, the failure is left for the receiving side to show.
        const std::uint32_t status = error != 0 ? error : (lower ? 0 : ZUTILS_E_CLOSED_DURING_HANDSHAKE);
        if (status != 0 && !requests.empty() && !requests.front().buffer) {
            const std::uint64_t connectCookie = requests.front().cookie;
            requests.pop_front();
            CloseBelow(hold);
            ReportConnect(hold, connectCookie, status);
        }
        break;
    }
    case WriteKind::Data: {
        std::uint32_t status = error;
        // The caller is told the plaintext length, not the bytes on the wire. If 100 bytes became
        // 129, a completion of 129 reports 100, while one of 128 reports ZUTILS_E_SHORT_WRITE and
        // 0.
        std::uint64_t count = error == 0 ? op->plain->GetDataLength() : 0;
        if (error == 0 && op->wire->GetDataLength() != bytes) {
            status = ZUTILS_E_SHORT_WRITE;
            count = 0;
        }
        IBuffer* plain = op->plain.get();
        CallOut(hold, sink,
                [&](ISocketSink* target) { target->OnWrite(op->cookie, status, plain, count); });
        break;
    }
    case WriteKind::Shutdown:
        if (op->shutdown) {
            socketShutdown = false;
            // The close_notify has been dealt with, so now the direction below can be shut down.
            // The targets are copied out first, as both calls run with the lock released.
            ZRef<ISocket> below = lower;
            const std::uint32_t how = op->shutdown->how;
            ZRef<IShutdownSocketSink> target = op->shutdown->sink;
            hold.Unlock();
            const std::uint32_t status = below ? below->Shutdown(how) : socketNotConnected;
            below.reset();
            target->OnShutdown(status);
            target.reset();
            // Deleted before the lock is taken again, because the record holds a reference to the
            // sink; op is null from here on.
            op.reset();
            hold.Lock();
        } else if (sslSink) {
            CallOut(hold, sslSink,
                    [&](ISslSocketSink* target) { target->OnSslShutdown(op->cookie, error); });
        }
        break;
    case WriteKind::Close:
        // Close waited for this completion so that the close_notify could go out before the socket
        // below is closed.
        CloseBelow(hold);
        break;
    }
    if (op) {
        outbox->released.push_back(std::move(op->plain));
        outbox->released.push_back(std::move(op->wire));
    }
}

// Closing

ZSslSocket::Notify ZSslSocket::ProduceCloseNotify(CloseNotify use, std::uint64_t cookie,
                                                  std::unique_ptr<ZSslShutdownRecord>& record)
{
    // Has the context write its close_notify and queues it behind the writes already waiting, so
    // data accepted earlier goes out first. Until the token exists nothing is changed, and record
    // stays with the caller unless sent is true.
    if (!lower || !context)
        return {false, ZUTILS_E_TLS_NOT_ESTABLISHED};
    ZRef<IBuffer> token = ZAdoptRef<IBuffer>(new ZBasicBuffer(closeNotifyRoom, false));
    if (!context->GetShutdownToken(token.get()) || token->GetDataLength() == 0)
        return {false, ZUTILS_E_TLS_NOT_ESTABLISHED};
    // From here on the session counts as closed, even with Keep, where the token is dropped.
    handshakeStopped = true;
    sessionClosed = true;
    if (use == CloseNotify::Keep)
        return {false, 0};
    // The kind decides what OnWrite does next: Close closes the socket below, Shutdown reports.
    auto op = std::make_unique<WriteOp>();
    op->kind = use == CloseNotify::ForClose ? WriteKind::Close : WriteKind::Shutdown;
    op->cookie = cookie;
    op->wire = std::move(token);
    op->shutdown = std::move(record);
    EnqueueWrite(std::move(op));
    return {true, 0};
}

void ZSslSocket::Close()
{
    ZRef<ZSslSocket> self(this, ZAddRef);
    Hold hold(*this);
    // closing is set on the first call, so repeating Close does nothing.
    if (!closing)
        CloseLocked(hold);
}

void ZSslSocket::CloseLocked(Hold& hold)
{
    // Set before anything can release the lock, so that calls from other threads are already
    // refused.
    closing = true;
    std::unique_ptr<ZSslShutdownRecord> none;
    // With a close_notify on its way the socket below stays open until OnWrite completes it.
    if (ProduceCloseNotify(CloseNotify::ForClose, 0, none).sent)
        return;
    // Later reports use the process's dispatcher.
    outbox->released.push_back(std::move(dispatcher));
    CloseBelow(hold);
}

void ZSslSocket::SslShutdown(std::uint64_t cookie, std::uint32_t mode)
{
    ZRef<ZSslSocket> self(this, ZAddRef);
    Hold hold(*this);
    SslShutdownLocked(hold, cookie, mode, nullptr, true);
}

void ZSslSocket::SslShutdownLocked(Hold& hold, std::uint64_t cookie, std::uint32_t mode,
                                   std::unique_ptr<ZSslShutdownRecord> record, bool own)
{
    // Mode 0 produces the close_notify without sending it.
    const Notify notify =
        ProduceCloseNotify(mode == 1 ? CloseNotify::ForShutdown : CloseNotify::Keep, cookie, record);
    // Only a caller's own SslShutdown opens the way for later writes; one made on behalf of
    // Shutdown does not.
    if (own && notify.status == 0)
        passThrough = true;
    // OnWrite reports once the close_notify has been written.
    if (notify.sent)
        return;
    socketShutdown = false;
    IDeferredProcedure* report = nullptr;
    if (record) {
        // Taken out beforehand, because record.release() in the call below empties record. The
        // procedure then owns the record.
        IUnknown* target = record->sink.get();
        report = new ZOnShutdownSslSocketDpc(target, ZOnShutdownSslSocketDpc::ShutdownReport,
                                             ZCookieFromPointer(record.release()), notify.status);
    } else if (sslSink) {
        report = new ZOnShutdownSslSocketDpc(sslSink.get(),
                                             ZOnShutdownSslSocketDpc::SslShutdownReport, cookie,
                                             notify.status);
    }
    if (report != nullptr)
        PostUnlocked(hold, report, 0);
}

// Sends a close_notify before the socket below is shut down. ioPending means the result comes
// through OnShutdown of the sink; other values are final.
std::uint32_t ZSslSocket::Shutdown(std::uint32_t how)
{
    ZRef<ZSslSocket> self(this, ZAddRef);
    Hold hold(*this);
    if (!lower)
        return 0;
    // The session is stopped already, so no close_notify is due and the call goes straight below,
    // with the lock released.
    if (handshakeStopped) {
        ZRef<ISocket> below = lower;
        hold.Unlock();
        return below->Shutdown(how);
    }
    auto* shutdownSink = dynamic_cast<IShutdownSocketSink*>(sink.get());
    if (shutdownSink == nullptr)
        return invalidParameter;
    socketShutdown = true;
    auto record = std::make_unique<ZSslShutdownRecord>();
    record->sink = ZShareRef(shutdownSink);
    record->how = how;
    SslShutdownLocked(hold, 0, 1, std::move(record), false);
    return ioPending;
}

// The rest of ISocket

void ZSslSocket::SetSink(ISocketSink* newSink)
{
    // The new sink's reference is taken before the lock, and the old sink's is dropped after it
    // through released.
    ZRef<ISocketSink> next(ZSinkOrNull(newSink), ZAddRef);
    Hold hold(*this);
    sink.swap(next);
    outbox->released.push_back(std::move(next));
}

void ZSslSocket::SetExtensionSink(ISocketExtensionSink* newSink)
{
    ZRef<ISocket> below;
    {
        Hold hold(*this);
        // Remembered here as well as passed on, since ExtensionRequest has to answer by itself
        // once the socket below is gone.
        extensionSink = newSink;
        below = lower;
    }
    if (below)
        below->SetExtensionSink(newSink);
}

std::uint32_t ZSslSocket::Open(IInternetAddress* addressHint)
{
    ZRef<ISocket> below;
    {
        Hold hold(*this);
        // This is where a failed creation of the context first becomes visible to a caller, before
        // any connection is tried.
        if (!context)
            return createError;
        below = lower;
    }
    return below ? below->Open(addressHint) : invalidHandle;
}

std::uint32_t ZSslSocket::ExtensionA(std::uint32_t request, std::uint64_t value, void* data)
{
    ZRef<ISocket> below = Below();
    return below ? below->ExtensionA(request, value, data) : invalidHandle;
}

std::uint32_t ZSslSocket::ExtensionB(std::uint32_t request, std::uint64_t value, void* data)
{
    ZRef<ISocket> below = Below();
    return below ? below->ExtensionB(request, value, data) : invalidHandle;
}

void ZSslSocket::ExtensionRequest(std::uint64_t cookie)
{
    ZRef<ISocket> below;
    ISocketExtensionSink* target;
    {
        Hold hold(*this);
        below = lower;
        // A plain pointer is used for the call after the lock is released, so the extension sink
        // has to stay alive through it.
        target = extensionSink;
    }
    if (below)
        below->ExtensionRequest(cookie);
    else if (target != nullptr)
        target->OnExtensionComplete(cookie, invalidHandle, 0, 0, 0);
}

// Passes a connect below with the caller's cookie. The socket below reports to this object, so
// success arrives in OnConnect here and starts the handshake. Without a socket below, the failure
// takes the same way and reaches the sink.
template <class Call>
void ZSslSocket::ForwardConnect(std::uint64_t cookie, Call call)
{
    if (ZRef<ISocket> below = Below())
        call(below.get());
    else
        OnConnect(cookie, invalidHandle);
}

void ZSslSocket::ConnectByNameEx(std::uint64_t cookie, const char* host, std::uint16_t port,
                                 std::uint64_t flags)
{
    ForwardConnect(cookie, [&](ISocket* below) { below->ConnectByNameEx(cookie, host, port, flags); });
}

void ZSslSocket::Connect(std::uint64_t cookie, IInternetAddress* address)
{
    ForwardConnect(cookie, [&](ISocket* below) { below->Connect(cookie, address); });
}

void ZSslSocket::ConnectByName(std::uint64_t cookie, const char* host, std::uint16_t port,
                               std::uint64_t flags)
{
    ForwardConnect(cookie, [&](ISocket* below) { below->ConnectByName(cookie, host, port, flags); });
}

std::uint32_t ZSslSocket::ControlFlag(bool value)
{
    ZRef<ISocket> below = Below();
    return below ? below->ControlFlag(value) : invalidHandle;
}

std::uint32_t ZSslSocket::ControlQuery(std::uint32_t control, std::uint64_t value,
                                       std::uint32_t size, std::uint32_t flags)
{
    ZRef<ISocket> below = Below();
    return below ? below->ControlQuery(control, value, size, flags) : invalidHandle;
}

std::uint32_t ZSslSocket::ControlSet(std::uint32_t control, std::uint64_t value1,
                                     std::uint64_t value2, std::uint32_t flags)
{
    ZRef<ISocket> below = Below();
    return below ? below->ControlSet(control, value1, value2, flags) : invalidHandle;
}

std::uint32_t ZSslSocket::GetPeerAddress(IInternetAddress** out)
{
    ZRef<ISocket> below = Below();
    // The socket below is not there to set out, so the caller gets null along with the error.
    if (!below && out != nullptr)
        *out = nullptr;
    return below ? below->GetPeerAddress(out) : invalidHandle;
}

std::uint32_t ZSslSocket::GetLocalAddress(IInternetAddress** out)
{
    ZRef<ISocket> below = Below();
    if (!below && out != nullptr)
        *out = nullptr;
    return below ? below->GetLocalAddress(out) : invalidHandle;
}

void ZSslSocket::ReadOob(std::uint64_t cookie, IBuffer* buffer)
{
    // Out-of-band data has no place in a TLS stream. The refusal is posted like any other
    // completion, so the caller gets its cookie and buffer back in the usual way.
    Hold hold(*this);
    PostUnlocked(hold, new ZOnReadOobSocketDpc(sink.get(), cookie, operationNotSupported, buffer), 0);
}

void ZSslSocket::WriteOob(std::uint64_t cookie, IBuffer* buffer)
{
    Hold hold(*this);
    PostUnlocked(hold,
                 new ZOnWriteOobSocketDpc(sink.get(), cookie, operationNotSupported, buffer, 0), 0);
}

void ZSslSocket::WriteTo(std::uint64_t cookie, IInternetAddress*, IBuffer* buffer)
{
    // Datagram calls do not fit a stream either and are completed with an error.
    Hold hold(*this);
    PostUnlocked(hold, new ZOnWriteSocketDpc(sink.get(), cookie, notSupported, buffer, 0), 0);
}

void ZSslSocket::ReadFrom(std::uint64_t cookie, IBuffer* buffer)
{
    Hold hold(*this);
    PostUnlocked(hold,
                 new ZOnReadFromSocketDpc(sink.get(), cookie, notSupported, buffer, nullptr, 0), 0);
}

// Out-of-band calls are refused above and not passed below, so no completion is due here.
void ZSslSocket::OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) {}

void ZSslSocket::OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) {}

void ZSslSocket::OnConnect(std::uint64_t cookie, std::uint32_t error)
{
    // The caller does not hear of a successful connect yet; the same cookie is reported when the
    // handshake has finished or failed.
    if (error == 0) {
        Negotiate(cookie);
        return;
    }
    ZRef<ISocketSink> target;
    {
        Hold hold(*this);
        target = sink;
    }
    target->OnConnect(cookie, error);
}

// The TLS sink

void ZSslSocket::SetSslSink(ISslSocketSink* newSink, std::uint64_t cookie, IUnknown* object)
{
    // Sink, cookie and object change together under the lock, and the old references are dropped
    // after it. A null sink is allowed; failures then close the socket below by themselves.
    ZRef<ISslSocketSink> nextSink(newSink, ZAddRef);
    ZRef<IUnknown> nextObject(object, ZAddRef);
    Hold hold(*this);
    sslSink.swap(nextSink);
    sslSinkObject.swap(nextObject);
    sslSinkCookie = cookie;
    outbox->released.push_back(std::move(nextSink));
    outbox->released.push_back(std::move(nextObject));
}

bool ZSslSocket::IsSecure()
{
    Hold hold(*this);
    return context && context->IsSecure();
}

// The context may report while the lock is held, so the message is only copied and queued here,
// and Flush delivers it later. Without a TLS sink it is dropped.
void ZSslSocket::OnTrace(IReportMessageParams* message, std::uint32_t level)
{
    if (message == nullptr)
        return;
    Hold hold(*this);
    if (sslSink)
        outbox->traces.push_back(
            std::make_unique<TraceRecord>(TraceRecord{ZCopyOfReport(message), level, false, {}}));
}

void ZSslSocket::OnTraceData(IReportMessageParams* message, std::int32_t level,
                             const std::uint8_t* data, std::uint64_t length)
{
    if (message == nullptr)
        return;
    Hold hold(*this);
    if (!sslSink)
        return;
    auto record = std::make_unique<TraceRecord>(
        TraceRecord{ZCopyOfReport(message), static_cast<std::uint32_t>(level), true, {}});
    // The bytes are copied because data belongs to the caller and delivery comes later.
    if (data != nullptr && length > 0)
        record->data.assign(data, data + length);
    outbox->traces.push_back(std::move(record));
}
