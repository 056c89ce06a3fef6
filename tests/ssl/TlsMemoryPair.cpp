/*
 * Drives two TLS contexts through handshake, renegotiation, data and closing without a socket, by
 * setting the piece size and read room of one shared pair and running it. Calls that read note how
 * many bytes and states the end already had, clear its failure mark, run the pair, and cut out
 * what was added since. Piece size and room stay in the pair until a later call sets them again;
 * EndOfStream sets neither.
 */
#include "TlsMemoryPair.h"

#include <limits>

#include "zutils/ZSslPolicy.h"

namespace {

// A failed step that left no status of its own.
constexpr std::uint32_t noStatus = 0xFFFFFFFF;

// A failed end whose status is 0 would look like success to a caller that compares with 0, so it
// answers noStatus; any other status comes back unchanged.
std::uint32_t FailureOf(const ZContextEnd& end)
{
    if (!end.failed)
        return 0;
    return end.failure != 0 ? end.failure : noStatus;
}

// 0 becomes the largest size_t, which no input exceeds; 5 stays 5.
std::size_t PieceOrAll(std::size_t piece)
{
    return piece == 0 ? std::numeric_limits<std::size_t>::max() : piece;
}

}

TlsMemoryPair::TlsMemoryPair(ZRef<ZSslUserContextBase> clientEnd, ZRef<ZSslUserContextBase> serverEnd,
                             const wchar_t* targetName)
    : pair(std::move(clientEnd), std::move(serverEnd))
{
    // Asked of pair.client because the parameters have been moved from by now.
    if (pair.client.context && targetName != nullptr)
        pair.client.context->SetTargetName(targetName);
}

TlsMemoryPair::Outcome TlsMemoryPair::OutcomeNow() const
{
    Outcome outcome;
    outcome.clientDone = !pair.client.handshaking && pair.client.context->IsHandshakeDone();
    outcome.serverDone = !pair.server.handshaking && pair.server.context->IsHandshakeDone();
    outcome.clientError = FailureOf(pair.client);
    outcome.serverError = FailureOf(pair.server);
    return outcome;
}

TlsMemoryPair::Outcome TlsMemoryPair::Handshake(std::size_t piece)
{
    pair.piece = PieceOrAll(piece);
    pair.Handshake();
    return OutcomeNow();
}

TlsMemoryPair::Outcome TlsMemoryPair::ServerRenegotiates()
{
    pair.piece = PieceOrAll(0);
    pair.Renegotiate(pair.server);
    return OutcomeNow();
}

TlsMemoryPair::Received TlsMemoryPair::Since(ZContextEnd& end, bool ok, std::size_t bytes, std::size_t states) const
{
    Received received;
    received.data = end.received.substr(bytes);
    received.ok = ok && !end.failed;
    received.error = FailureOf(end);
    // The kept state is replaced only while it is Data or NeedMoreData; once another has been
    // taken, a Data that follows cannot hide it.
    for (std::size_t i = states; i < end.states.size(); ++i) {
        if (received.state == ZSslDecryptState::Data || received.state == ZSslDecryptState::NeedMoreData)
            received.state = end.states[i];
    }
    return received;
}

std::string TlsMemoryPair::Encrypt(bool isClient, const std::string& plain)
{
    ZContextEnd& end = End(isClient);
    end.failed = false;
    return pair.Encrypt(end, plain);
}

TlsMemoryPair::Received TlsMemoryPair::Deliver(bool toClient, const std::string& wire, std::size_t piece,
                                                std::size_t room)
{
    ZContextEnd& end = End(toClient);
    const std::size_t bytes = end.received.size();
    const std::size_t states = end.states.size();
    // Without this, Since would report a failure left by an earlier call as this one's.
    end.failed = false;
    end.inbound += wire;
    pair.piece = PieceOrAll(piece);
    pair.readRoom = room;
    const bool ok = pair.Pump();
    return Since(end, ok, bytes, states);
}

TlsMemoryPair::Received TlsMemoryPair::EndOfStream(bool toClient)
{
    ZContextEnd& end = End(toClient);
    const std::size_t bytes = end.received.size();
    const std::size_t states = end.states.size();
    end.failed = false;
    const bool ok = pair.EndOfStream(end);
    return Since(end, ok, bytes, states);
}

TlsMemoryPair::Received TlsMemoryPair::Send(bool fromClient, const std::string& plain, std::size_t piece,
                                             std::size_t room)
{
    const std::string wire = Encrypt(fromClient, plain);
    // Encrypt cleared the mark first, so a failure here belongs to this call; nothing is delivered
    // then, and the reader is left as it was.
    if (End(fromClient).failed) {
        Received failed;
        failed.ok = false;
        failed.error = FailureOf(End(fromClient));
        return failed;
    }
    return Deliver(!fromClient, wire, piece, room);
}

std::string TlsMemoryPair::ShutdownToken(bool isClient)
{
    ZContextEnd& end = End(isClient);
    end.failed = false;
    return pair.ShutdownToken(end);
}
