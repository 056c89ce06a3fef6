#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "OpenSslTestSupport.h"
#include "zutils/ZOpenSslUserContext.h"
#include "zutils/ZRef.h"
#include "zutils/ZSslPolicy.h"
#include "zutils/ZSslUserContextBase.h"

// One end of an in-memory TLS connection: a security context and the bytes
// its peer sent that it has not consumed yet.
struct ContextEnd {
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

    // The OpenSSL context behind context (the ends here are all OpenSSL).
    OpenSSL::ZSslUserContext* OpenSsl() const { return static_cast<OpenSSL::ZSslUserContext*>(context.get()); }
};

// Drives a client and a server context against each other as two TLS
// sockets would, passing tokens and records through memory: each handshake
// flight and each read may be cut into pieces.
class ContextPair {
public:
    ContextPair(ZRef<ZSslUserContextBase> client, ZRef<ZSslUserContextBase> server);

    ContextEnd client;
    ContextEnd server;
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
    bool Send(ContextEnd& from, const std::string& text);
    // Sends and pumps; the other end's received text grows by text.
    bool Exchange(ContextEnd& from, const std::string& text);
    // A locally started renegotiation at end, then pumps.
    bool Renegotiate(ContextEnd& end);
    // end's close_notify goes to the peer.
    bool Shutdown(ContextEnd& end);
    ContextEnd& PeerOf(ContextEnd& end) { return &end == &client ? server : client; }

    // Runs before every call into either context (a test leaves something
    // behind there, such as an error on OpenSSL's queue).
    std::function<void()> beforeCall;

    // The bytes of every handshake step's input, to check consumption.
    std::uint64_t stepsGiven = 0;
    std::uint64_t stepsConsumed = 0;

private:
    bool StepEnd(ContextEnd& end, bool& progress);
    bool DecryptEnd(ContextEnd& end, bool& progress);
    bool Fail(ContextEnd& end);
};

// An OpenSSL context made the way the library's factory makes one.
ZRef<ZSslUserContextBase> NewOpenSslContext(bool server, std::uint32_t flags,
                                            ZCertificateContextBase* certificate = nullptr,
                                            const wchar_t* target = L"localhost");

// Policies the tests use most: the platform checks the server certificate,
// or the application does.
inline constexpr std::uint32_t kChecking = ZSslPolicy::Tls12 | ZSslPolicy::Tls13;
inline constexpr std::uint32_t kTrusting = kChecking | ZSslPolicy::ApplicationChecksServer;

// Pairs whose server presents checked.pfx (a certificate whose revocation
// can be checked) to clients that trust the test CA.
class OpenSslPairTest : public OpenSslTest {
protected:
    void SetUp() override;
    ContextPair Pair(std::uint32_t clientFlags, std::uint32_t serverFlags, const wchar_t* target = L"localhost");

    TrustTestCa trust;
    ZRef<ZCertificateContextBase> certificate;
};
