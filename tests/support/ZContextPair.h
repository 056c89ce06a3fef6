#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "zutils/ZRef.h"
#include "zutils/ZSslUserContextBase.h"

// One end of an in-memory TLS connection: a security context and the bytes
// its peer sent that it has not consumed yet.
struct ZContextEnd {
    ZRef<ZSslUserContextBase> context;
    bool server = false;
    // Bytes from the peer, not yet consumed.
    std::string inbound;
    // What Decrypt produced.
    std::string received;
    bool handshaking = true;
    bool started = false;
    bool peerClosed = false;
    bool failed = false;
    std::uint32_t failure = 0;
    // Every state Decrypt answered, in order.
    std::vector<std::uint32_t> states;
};

// Drives a client and a server context against each other as two TLS
// sockets would, passing tokens and records through memory: each handshake
// flight and each read may be cut into pieces.
class ZContextPair {
public:
    ZContextPair(ZRef<ZSslUserContextBase> client, ZRef<ZSslUserContextBase> server);

    ZContextEnd client;
    ZContextEnd server;
    // The largest piece of the peer's bytes handed to a step or a Decrypt.
    std::size_t piece = std::numeric_limits<std::size_t>::max();
    // The room of each Decrypt's output buffer.
    std::size_t readRoom = 4096;

    // Runs both ends until neither makes progress; false when an end
    // failed (its failure is kept).
    bool Pump();
    // Starts the client's handshake and pumps; true when both ends are done.
    bool Handshake();
    // Encrypts text at one end for the other (not yet pumped).
    bool Send(ZContextEnd& from, const std::string& text);
    // The records from's Encrypt made of text; empty (and from failed) when
    // it failed.
    std::string Encrypt(ZContextEnd& from, const std::string& text);
    // Sends and pumps; the other end's received text grows by text.
    bool Exchange(ZContextEnd& from, const std::string& text);
    // A locally started renegotiation at end, then pumps.
    bool Renegotiate(ZContextEnd& end);
    // end's close_notify goes to the peer.
    bool Shutdown(ZContextEnd& end);
    // end's close_notify; empty (and end failed) when it gave none.
    std::string ShutdownToken(ZContextEnd& end);
    // Tells end the stream ended (an empty, non-null input) after what it
    // was given before; false when its Decrypt failed.
    bool EndOfStream(ZContextEnd& end);
    ZContextEnd& PeerOf(ZContextEnd& end) { return &end == &client ? server : client; }

    // Runs before every call into either context (a test leaves something
    // behind there, such as an error on OpenSSL's queue).
    std::function<void()> beforeCall;

    // The bytes of every handshake step's input, to check consumption.
    std::uint64_t stepsGiven = 0;
    std::uint64_t stepsConsumed = 0;

private:
    bool StepEnd(ZContextEnd& end, bool& progress);
    bool DecryptEnd(ZContextEnd& end, bool& progress);
    bool Fail(ZContextEnd& end);
};
