#include "zhost/ZLocalHttpProxy.h"

#include <ws2tcpip.h>

#include <cstring>

namespace {

constexpr int pollMilliseconds = 50;
constexpr std::size_t maxRequestHeader = 64 * 1024;

// 1 readable, 0 nothing yet, -1 failure.
int WaitReadable(SOCKET socket)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval wait{0, pollMilliseconds * 1000};
    const int result = select(0, &readable, nullptr, nullptr, &wait);
    return result == SOCKET_ERROR ? -1 : (result > 0 ? 1 : 0);
}

bool IsLoopback(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return reinterpret_cast<const std::uint8_t*>(&v4.sin_addr)[0] == 127;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        static const std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(&v6.sin6_addr, loopback, 16) == 0;
    }
    return false;
}

// Numeric text only, so that no name is ever looked up; "localhost" is the
// one name known.
bool ParseLoopback(std::string host, std::uint16_t port, sockaddr_storage& address, int& length)
{
    if (host == "localhost")
        host = "127.0.0.1";
    address = {};
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    return IsLoopback(address);
}

// "CONNECT host:port HTTP/1.x", the authority form: an IPv6 literal is
// written in brackets ("[::1]:443"). Like other proxies, this one refuses a
// bare IPv6 literal, whose last colon could as well belong to the address.
bool ParseConnectLine(const std::string& header, std::string& host, std::uint16_t& port)
{
    const std::size_t lineEnd = header.find("\r\n");
    const std::string line = header.substr(0, lineEnd);
    if (line.rfind("CONNECT ", 0) != 0)
        return false;
    const std::size_t targetEnd = line.find(' ', 8);
    if (targetEnd == std::string::npos || line.compare(targetEnd, 6, " HTTP/") != 0)
        return false;
    const std::string target = line.substr(8, targetEnd - 8);
    const std::size_t colon = target.rfind(':');
    if (colon == std::string::npos || colon + 1 == target.size())
        return false;
    host = target.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find_first_of("[]:") != std::string::npos)
        return false;
    unsigned long value = 0;
    for (char ch : target.substr(colon + 1)) {
        if (ch < '0' || ch > '9')
            return false;
        value = value * 10 + static_cast<unsigned long>(ch - '0');
        if (value > 65535)
            return false;
    }
    port = static_cast<std::uint16_t>(value);
    return port != 0;
}

}

ZLoopbackServer::ZLoopbackServer() = default;

ZLoopbackServer::~ZLoopbackServer()
{
    Stop();
}

bool ZLoopbackServer::Start(const char* text)
{
    sockaddr_storage bound{};
    int length = 0;
    if (winsock.GetError() != 0 || listener || !text || !ParseLoopback(text, 0, bound, length))
        return false;
    if (std::string(text) != "127.0.0.1" && std::string(text) != "::1")
        return false;
    ZOwnedSocket socket(::socket(bound.ss_family, SOCK_STREAM, IPPROTO_TCP));
    if (!socket)
        return false;
    if (bind(socket.get(), reinterpret_cast<sockaddr*>(&bound), length) != 0 || listen(socket.get(), SOMAXCONN) != 0
        || getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return false;
    port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
    address = text;
    listener = std::move(socket);
    stopping = false;
    acceptor = std::thread([this] { AcceptLoop(); });
    return true;
}

void ZLoopbackServer::Stop()
{
    stopping = true;
    if (acceptor.joinable())
        acceptor.join();
    std::vector<std::thread> ending;
    {
        std::lock_guard lock(threadsLock);
        ending.swap(threads);
    }
    for (std::thread& thread : ending)
        thread.join();
    listener.reset();
}

void ZLoopbackServer::AcceptLoop()
{
    while (!stopping) {
        const int ready = WaitReadable(listener.get());
        if (ready < 0)
            return;
        if (ready == 0)
            continue;
        ZOwnedSocket client(accept(listener.get(), nullptr, nullptr));
        if (!client)
            continue;
        ++accepted;
        std::lock_guard lock(threadsLock);
        threads.emplace_back([this, owned = std::move(client)] { Serve(owned.get()); });
    }
}

int ZLoopbackServer::ReceiveSome(SOCKET socket, char* buffer, int size)
{
    while (!stopping) {
        const int ready = WaitReadable(socket);
        if (ready < 0)
            return -1;
        if (ready == 0)
            continue;
        const int count = recv(socket, buffer, size, 0);
        return count == SOCKET_ERROR ? -1 : count;
    }
    return -1;
}

bool ZLoopbackServer::SendAll(SOCKET socket, const char* data, std::size_t size)
{
    while (size > 0) {
        const int sent = send(socket, data, static_cast<int>(size), 0);
        if (sent == SOCKET_ERROR)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

ZLocalEchoDestination::ZLocalEchoDestination(std::string greeting) : greeting(std::move(greeting)) {}

ZLocalEchoDestination::~ZLocalEchoDestination()
{
    StopServing();
}

void ZLocalEchoDestination::Serve(SOCKET client)
{
    if (!greeting.empty() && !SendAll(client, greeting.data(), greeting.size()))
        return;
    char buffer[64 * 1024];
    for (;;) {
        const int count = ReceiveSome(client, buffer, sizeof buffer);
        if (count <= 0 || !SendAll(client, buffer, static_cast<std::size_t>(count)))
            break;
    }
    shutdown(client, SD_SEND);
}

ZLocalHttpProxy::ZLocalHttpProxy(Mode mode) : mode(mode) {}

ZLocalHttpProxy::~ZLocalHttpProxy()
{
    StopServing();
}

std::vector<std::string> ZLocalHttpProxy::Requests()
{
    std::lock_guard lock(requestsLock);
    return requests;
}

void ZLocalHttpProxy::Serve(SOCKET client)
{
    if (mode == Mode::GreetingNoAnswer && !SendAll(client, Greeting(), std::strlen(Greeting())))
        return;
    std::string header;
    char buffer[4096];
    std::size_t end;
    while ((end = header.find("\r\n\r\n")) == std::string::npos) {
        const int count = ReceiveSome(client, buffer, sizeof buffer);
        if (count <= 0 || header.size() > maxRequestHeader)
            return;
        received += static_cast<std::size_t>(count);
        header.append(buffer, static_cast<std::size_t>(count));
    }
    const std::string pending = header.substr(end + 4);
    header.resize(end + 4);
    {
        std::lock_guard lock(requestsLock);
        requests.push_back(header);
    }

    auto answer = [&](const char* text) { SendAll(client, text, std::strlen(text)); };
    std::string host;
    std::uint16_t port = 0;
    if (!ParseConnectLine(header, host, port))
        return answer("HTTP/1.0 400 Bad Request\r\n\r\n");
    switch (mode) {
    case Mode::AuthenticationRequired:
        return answer("HTTP/1.0 407 Proxy Authentication Required\r\n"
                      "Proxy-Authenticate: Basic realm=\"test\"\r\n\r\n");
    case Mode::BadGateway:
        return answer("HTTP/1.0 502 Bad Gateway\r\n\r\n");
    case Mode::MalformedStatusLine:
        return answer("HTTP/1.0 200\r\n\r\n");
    default:
        break;
    }
    sockaddr_storage target{};
    int length = 0;
    if (!ParseLoopback(host, port, target, length))
        return answer("HTTP/1.0 403 Forbidden\r\n\r\n");
    const ZOwnedSocket destination(::socket(target.ss_family, SOCK_STREAM, IPPROTO_TCP));
    if (!destination || connect(destination.get(), reinterpret_cast<sockaddr*>(&target), length) != 0)
        return answer("HTTP/1.0 502 Bad Gateway\r\n\r\n");
    Answer(client, destination.get());
    Relay(client, destination.get(), pending);
}

void ZLocalHttpProxy::Answer(SOCKET client, SOCKET destination)
{
    static const std::string established = "HTTP/1.1 200 Connection established\r\n";
    switch (mode) {
    case Mode::GreetingNoAnswer:
        return;
    case Mode::AnswerInSingleBytes: {
        const BOOL noDelay = TRUE;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
        const std::string text = established + "Proxy-Agent: local test proxy\r\n\r\n";
        for (char ch : text) {
            if (!SendAll(client, &ch, 1))
                return;
            Sleep(1);
        }
        return;
    }
    case Mode::AnswerWithDestinationData: {
        char buffer[4096];
        const int count = ReceiveSome(destination, buffer, sizeof buffer);
        std::string text = established + "\r\n";
        if (count > 0)
            text.append(buffer, static_cast<std::size_t>(count));
        SendAll(client, text.data(), text.size());
        return;
    }
    default: {
        const std::string text = established + "\r\n";
        SendAll(client, text.data(), text.size());
        return;
    }
    }
}

// Copies both ways until both sides have closed; a side that closes has its
// end passed on as a shutdown of the other.
void ZLocalHttpProxy::Relay(SOCKET client, SOCKET destination, const std::string& pending)
{
    if (!pending.empty() && !SendAll(destination, pending.data(), pending.size()))
        return;
    bool clientOpen = true;
    bool destinationOpen = true;
    std::vector<char> buffer(64 * 1024);
    while ((clientOpen || destinationOpen) && !Stopping()) {
        fd_set readable;
        FD_ZERO(&readable);
        if (clientOpen)
            FD_SET(client, &readable);
        if (destinationOpen)
            FD_SET(destination, &readable);
        timeval wait{0, pollMilliseconds * 1000};
        if (select(0, &readable, nullptr, nullptr, &wait) == SOCKET_ERROR)
            return;
        auto pass = [&](SOCKET from, SOCKET to, bool& open, bool fromClient) {
            if (!open || !FD_ISSET(from, &readable))
                return true;
            const int count = recv(from, buffer.data(), static_cast<int>(buffer.size()), 0);
            if (count <= 0) {
                open = false;
                shutdown(to, SD_SEND);
                return count == 0;
            }
            if (fromClient)
                received += static_cast<std::size_t>(count);
            return SendAll(to, buffer.data(), static_cast<std::size_t>(count));
        };
        if (!pass(client, destination, clientOpen, true))
            return;
        if (!pass(destination, client, destinationOpen, false))
            return;
    }
}
