#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zhost/ZWinsock.h"

// Loopback servers for tests, the examples and tools, on plain blocking
// Winsock with one thread per connection. They listen on 127.0.0.1 or ::1
// only, on a free port, and Stop (or the destructor) ends every connection
// and joins every thread.
class ZLoopbackServer {
public:
    ZLoopbackServer();
    virtual ~ZLoopbackServer();
    ZLoopbackServer(const ZLoopbackServer&) = delete;
    ZLoopbackServer& operator=(const ZLoopbackServer&) = delete;

    // address is "127.0.0.1" or "::1"; anything else is refused. False when
    // the server cannot listen.
    bool Start(const char* address = "127.0.0.1");
    void Stop();

    std::uint16_t Port() const { return port; }
    const std::string& Address() const { return address; }
    // Connections accepted so far.
    std::size_t Connections() const { return accepted; }

protected:
    // Runs on the connection's own thread; the socket is closed afterwards.
    virtual void Serve(SOCKET client) = 0;

    bool Stopping() const { return stopping; }
    // Waits for bytes (or the end) without missing a Stop: the byte count, 0
    // when the peer closed, -1 on a failure or a Stop.
    int ReceiveSome(SOCKET socket, char* buffer, int size);
    bool SendAll(SOCKET socket, const char* data, std::size_t size);

    // Call first thing in the destructor of a class that overrides Serve.
    void StopServing() { Stop(); }

private:
    void AcceptLoop();

    ZWinsockSession winsock;
    ZOwnedSocket listener;
    std::uint16_t port = 0;
    std::string address;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> accepted{0};
    std::thread acceptor;
    std::mutex threadsLock;
    std::vector<std::thread> threads;
};

// Echoes every byte back, optionally after sending a greeting of its own
// first.
class ZLocalEchoDestination : public ZLoopbackServer {
public:
    explicit ZLocalEchoDestination(std::string greeting = "");
    ~ZLocalEchoDestination() override;

protected:
    void Serve(SOCKET client) override;

private:
    std::string greeting;
};

// An HTTP CONNECT proxy: it reads the request header, connects to the
// destination it names (127.0.0.0/8 or ::1 only, given numerically or as
// "localhost"; anything else is answered with 403; an IPv6 literal must be
// in brackets, "[::1]:443", or the request is answered with 400) and relays
// both ways.
// The mode changes what it answers.
class ZLocalHttpProxy : public ZLoopbackServer {
public:
    enum class Mode {
        // "HTTP/1.1 200 Connection established", then relay.
        Relay,
        // 407 with a Proxy-Authenticate header, then close.
        AuthenticationRequired,
        // 502, then close.
        BadGateway,
        // A status line without a reason phrase ("HTTP/1.0 200"), then close.
        MalformedStatusLine,
        // The 200 answer with a header line, one byte per send, then relay.
        AnswerInSingleBytes,
        // Waits for the destination's first bytes and sends them in the
        // same send as the 200 answer, then relays.
        AnswerWithDestinationData,
        // Sends Greeting() on accept, reads the same request, answers
        // nothing, then relays: a proxy for templated requests.
        GreetingNoAnswer,
    };

    explicit ZLocalHttpProxy(Mode mode = Mode::Relay);
    ~ZLocalHttpProxy() override;

    static const char* Greeting() { return "ZPROXY READY\r\n"; }

    // Every request header received, up to and including its empty line.
    std::vector<std::string> Requests();
    // Bytes received from clients, relayed data included.
    std::size_t BytesReceived() const { return received; }

protected:
    void Serve(SOCKET client) override;

private:
    void Answer(SOCKET client, SOCKET destination);
    void Relay(SOCKET client, SOCKET destination, const std::string& pending);

    Mode mode;
    std::mutex requestsLock;
    std::vector<std::string> requests;
    std::atomic<std::size_t> received{0};
};
