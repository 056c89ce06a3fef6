#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/Waiting.h"
#include "zutils/ZRef.h"

struct ISocket;
struct ISslSocket;

namespace tool {

class BlockingSink;

// Blocking calls with deadlines over an asynchronous socket stack, for
// commands that run one step after another. The wrapper becomes the sink of
// the stack's top socket. Once connected it keeps one read outstanding and
// collects what arrives (up to a limit, then it waits for Read to drain it),
// so that a caller can write a large amount without the peer's answer
// backing up. On a TLS layer it is the TLS sink as well: the peer's
// close_notify ends the stream as a plain socket's end does. Every call ends with 0 or a failure code; a deadline that
// passes gives ZUTILS_E_TIMED_OUT and Ctrl+C gives ERROR_CANCELLED, both
// after closing the stack.
class BlockingSocket {
public:
    explicit BlockingSocket(ISocket* top);
    ~BlockingSocket();
    BlockingSocket(const BlockingSocket&) = delete;
    BlockingSocket& operator=(const BlockingSocket&) = delete;

    std::uint32_t Connect(const char* host, std::uint16_t port, const Deadline& deadline);
    // Runs the handshake of tls, the TLS layer of an accepted connection
    // whose top socket this is, and starts reading once it is done.
    std::uint32_t Negotiate(ISslSocket* tls, const Deadline& deadline);
    // For a connection that is up already (an accepted one).
    void StartReading();
    // Appends what has arrived to out, waiting for at least one byte; closed
    // is set (with nothing appended) once the peer has ended its side.
    std::uint32_t Read(std::vector<std::uint8_t>& out, bool& closed, const Deadline& deadline);
    // Waits until Read would not block (data, the end, or a failure) without
    // closing anything when the deadline passes first.
    WaitOutcome WaitForData(const Deadline& deadline);
    // What has arrived, without waiting (closed as for Read).
    std::uint32_t ReadAvailable(std::vector<std::uint8_t>& out, bool& closed);
    std::uint32_t Write(const void* data, std::size_t size, const Deadline& deadline);
    // Ends the sending side: the peer reads the end of the stream.
    std::uint32_t ShutdownSend();
    void Close();

    // The endpoints' text ("127.0.0.1:7"), or the failure's text in
    // parentheses.
    std::string LocalAddress();
    std::string PeerAddress();
    ISocket* Top() const { return top.get(); }

private:
    std::uint32_t AwaitConnect(const Deadline& deadline);
    std::uint32_t Fail(std::uint32_t code);

    ZRef<ISocket> top;
    ZRef<ISslSocket> tls;
    ZRef<BlockingSink> sink;
    bool closed = false;
};

// The text of an endpoint of socket (peer or local), or the failure's text
// in parentheses.
std::string EndpointText(ISocket* socket, bool peer);

}  // namespace tool
