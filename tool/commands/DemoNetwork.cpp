// The network part of the demo, on loopback only: the library's resolver,
// then connections stacked as a program builds them (the host's raw socket,
// and an HTTP CONNECT tunnel on it) to an echo server of the demo's own,
// carrying a few MiB each way, destinations the tunnel and the raw socket
// refuse, and TLS over the tunnel (DemoTls.cpp).
#include <winsock2.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/Demo.h"
#include "support/BlockingSocket.h"
#include "support/Failure.h"
#include "support/Output.h"
#include "support/Stack.h"
#include "zhost/ZHostServices.h"
#include "zhost/ZLocalHttpProxy.h"
#include "zhost/ZWinsock.h"
#include "zutils/IInternetAddress.h"
#include "zutils/ZBaseHostnameResolver.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"

namespace tool::demo {

namespace {

// Runs the network tour in a fixed order: resolve a name, start the host services with an echo
// server and a proxy, send the same amount of data directly and through the tunnel, then try
// destinations that must fail, and finish with TLS. One host and one pair of servers are shared by
// all the steps after the resolver. Each step reports to the shared Checks, so a mismatch is
// counted and the tour goes on; only a failed start ends it early. The constant below limits each
// single wait, not a whole exchange.
constexpr double patienceSeconds = 30;
// The default 4 MiB therefore goes out in 16 writes.
constexpr std::size_t chunkBytes = 256 * 1024;

// Collects one resolver answer as text. ShowResolver reads the fields straight after Resolve
// returns, so the answer must have been delivered by then.
class AddressList : public ZUnknown<IHostnameResolverSink> {
public:
    void OnResolved(std::uint64_t, IReportMessageParams* error, const ResolveResults& results) override
    {
        code = error->GetCode();
        for (const ZRef<IInternetAddress>& address : results.addresses) {
            ZString text;
            address->ToString(text, false);
            printed += (printed.empty() ? "" : ", ") + std::string(static_cast<const char*>(text));
        }
    }
    // The object lives on ShowResolver's stack, so giving up a reference must not free it.
    void DeleteThis() override {}

    std::uint32_t code = 0;
    std::string printed;
};

// A 64-bit FNV-1a sum, to compare what went out with what came back.
class Checksum {
public:
    void Add(const std::uint8_t* bytes, std::size_t count)
    {
        // The result depends on the order of the bytes but not on how they are split between
        // calls. Data sent in fixed chunks can thus be compared with data that arrives in pieces
        // of any size.
        for (std::size_t i = 0; i < count; ++i)
            sum = (sum ^ bytes[i]) * 1099511628211ull;
        length += count;
    }
    bool operator==(const Checksum& other) const { return sum == other.sum && length == other.length; }

    std::uint64_t sum = 14695981039346656037ull;
    std::uint64_t length = 0;
};

// Sends total bytes of a pattern and reads them back, drawing a progress
// line; the outcome's code, 0 when every byte came back.
std::uint32_t Exchange(BlockingSocket& socket, std::uint64_t total, Checksum& sent, Checksum& received)
{
    ProgressLine progress(Stream::Out);
    std::vector<std::uint8_t> chunk(chunkBytes);
    std::vector<std::uint8_t> arrived;
    bool closed = false;
    // Clearing arrived after summing it makes sure that no byte is counted twice, even if the next
    // read brings nothing.
    auto take = [&] {
        received.Add(arrived.data(), arrived.size());
        arrived.clear();
        progress.Show(Format("    %s of %s echoed", FormatBytes(received.length).c_str(), FormatBytes(total).c_str()));
    };
    // Reading between writes takes in the echo as it comes, so it does not pile up until
    // everything is sent. sent.length is both the loop's counter and the pattern's position, so it
    // may advance only after the chunk is filled.
    while (sent.length < total) {
        // The last chunk is shorter: 600000 bytes go out as 262144, 262144 and 75712. The minimum
        // is taken in 64 bits before narrowing.
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, total - sent.length));
        for (std::size_t i = 0; i < count; ++i) {
            // The first term alone would repeat every 256 bytes; the shift adds one more every
            // 2048. Position 0 gives 0, position 1 gives 7 and position 2048 gives 1, so swapped
            // or lost blocks change the checksum.
            const std::uint64_t at = sent.length + i;
            chunk[i] = static_cast<std::uint8_t>(at * 7 + (at >> 11));
        }
        sent.Add(chunk.data(), count);
        if (const std::uint32_t error = socket.Write(chunk.data(), count, Deadline::After(patienceSeconds)); error != 0)
            return error;
        if (const std::uint32_t error = socket.ReadAvailable(arrived, closed); error != 0)
            return error;
        take();
    }
    // Collects what is still on its way. A close ends the loop too, so a server that hangs up
    // early is reported as a disconnect instead of being waited for.
    while (received.length < total && !closed) {
        if (const std::uint32_t error = socket.Read(arrived, closed, Deadline::After(patienceSeconds)); error != 0)
            return error;
        take();
    }
    return closed ? ZUTILS_E_DISCONNECTED : 0;
}

}  // namespace

// Expects a socket that is already connected. It knows nothing of the layers beneath, so the raw,
// tunnel and TLS connections can share it.
void ShowEcho(Checks& checks, BlockingSocket& socket, const std::string& label, std::uint64_t total)
{
    Checksum sent;
    Checksum received;
    const ULONGLONG start = GetTickCount64();
    const std::uint32_t exchanged = Exchange(socket, total, sent, received);
    const double seconds = (GetTickCount64() - start) / 1000.0;
    // After a failed exchange the two sums cover different amounts of data, so comparing them
    // would only add a second, misleading mismatch.
    if (!checks.Check(exchanged == 0, label + " exchange: " + MessageText(exchanged) + " (" + HexCode(exchanged) + ")"))
        return;
    // The rate printed below counts 2 * total because every byte travels out and back: 4 MiB
    // echoed means 8 MiB moved.
    const bool same = sent == received;
    Line(Format("%s: %s sent and echoed back in %.2f s (%s): %s", label.c_str(), FormatBytes(total).c_str(), seconds,
                FormatRate(2 * total, seconds).c_str(), same ? "checksums agree" : "CHECKSUMS DIFFER"));
    checks.Check(same, label + " echo");
}

namespace {

void ShowResolver(Checks& checks)
{
    // Name lookups need Winsock running, and this step comes before ShowNetwork creates the host
    // services. Declared first, the session also ends last.
    ZWinsockSession winsock;
    SimpleResolver resolver;
    AddressList found;
    resolver.Resolve(&found, 0, "localhost", 443, 0, IPPROTO_TCP);
    Line("\"localhost\" resolves to: " + (found.code == 0 ? found.printed : MessageText(found.code)));
    checks.Check(found.code == 0 && !found.printed.empty(), "localhost resolves");
}

// One connection to the echo server, directly or through the proxy.
void ShowConnection(Checks& checks, ZHostServices& host, std::uint16_t echoPort, const Endpoint* proxy,
                    std::uint64_t total)
{
    // A null proxy means a direct connection, here and in SocketStack.
    const std::string label = proxy == nullptr ? "raw socket" : "CONNECT tunnel";
    SocketStack stack(host, proxy);
    BlockingSocket socket(stack.Top());
    const std::uint32_t error = socket.Connect("127.0.0.1", echoPort, Deadline::After(patienceSeconds));
    if (!checks.Check(error == 0, label + " connects: " + MessageText(error)))
        return;
    Line(label + ": connected from " + socket.LocalAddress() + " to " +
         (proxy == nullptr ? socket.PeerAddress() : "127.0.0.1:" + std::to_string(echoPort) + " through " + proxy->Text()));
    ShowEcho(checks, socket, label, total);
}

// A destination the tunnel must refuse, with the code it must refuse it by.
void ShowRefused(Checks& checks, ZHostServices& host, ZLocalHttpProxy& proxy, const char* shown,
                 const char* destination, std::uint16_t port, std::uint32_t expected)
{
    // Counted before the attempt, because earlier steps have already used this proxy; only a
    // change matters.
    const std::size_t before = proxy.Connections();
    const Endpoint proxyEndpoint{"127.0.0.1", proxy.Port()};
    SocketStack stack(host, &proxyEndpoint);
    BlockingSocket socket(stack.Top());
    const std::uint32_t error = socket.Connect(destination, port, Deadline::After(patienceSeconds));
    Line(std::string("destination ") + shown + ": " + MessageText(error) + " (" + HexCode(error) + ")");
    checks.Check(error == expected, std::string("the tunnel refuses ") + shown);
    // This applies only to a destination refused locally. The one answered with 403 has to reach
    // the proxy to get that answer.
    if (expected == ZUTILS_E_PROXY_DESTINATION_INVALID)
        checks.Check(proxy.Connections() == before, "a refused destination never reaches the proxy");
}

// The demo's host sockets keep to loopback (the default rule): an address
// beyond it is refused before a socket is made, so nothing is sent.
void ShowLoopbackRule(Checks& checks, ZHostServices& host)
{
    SocketStack stack(host, nullptr);
    BlockingSocket socket(stack.Top());
    const std::uint32_t error = socket.Connect("192.0.2.1", 9, Deadline::After(patienceSeconds));
    Line("raw socket to 192.0.2.1:9: refused before any packet was sent: " + MessageText(error) + " (" +
         HexCode(error) + ")");
    checks.Check(error == WSAEACCES, "the raw socket keeps to loopback");
}

}  // namespace

void ShowNetwork(Checks& checks, double megabytes)
{
    Section("Network (loopback only)");
    ShowResolver(checks);
    ZHostServices host;
    ZLocalEchoDestination echo;
    ZLocalHttpProxy proxy;
    // The conditions run from left to right, so the servers are started only if the host is up.
    if (!checks.Check(host.GetStartError() == 0 && echo.Start("127.0.0.1") && proxy.Start("127.0.0.1"),
                      "the host services and the local servers start"))
        return;
    Line(Format("echo server on 127.0.0.1:%u, CONNECT proxy on 127.0.0.1:%u", echo.Port(), proxy.Port()));
    // Fractions work: 0.5 becomes 524288 bytes.
    const auto total = static_cast<std::uint64_t>(megabytes * 1024 * 1024);
    ShowConnection(checks, host, echo.Port(), nullptr, total);
    const Endpoint proxyEndpoint{"127.0.0.1", proxy.Port()};
    ShowConnection(checks, host, echo.Port(), &proxyEndpoint, total);
    // Read before the refusals add requests of their own, so the first entry is from the tunnel
    // connection above. Cutting at the first CR leaves just the request line.
    const auto requests = proxy.Requests();
    Line("the proxy was asked: " +
         (requests.empty() ? std::string("(nothing)") : requests.front().substr(0, requests.front().find('\r'))));
    // Placed in a CONNECT request unchanged, this name would add a header line of its own, so the
    // tunnel must reject it before contacting the proxy.
    ShowRefused(checks, host, proxy, "holding CR LF", "127.0.0.1\r\nX-Injected: yes", echo.Port(),
                ZUTILS_E_PROXY_DESTINATION_INVALID);
    ShowRefused(checks, host, proxy, "example.invalid (the proxy answers 403)", "example.invalid", 443,
                ZUTILS_E_PROXY_TUNNEL_REFUSED);
    ShowLoopbackRule(checks, host);
    ShowTls(checks, host, proxyEndpoint, total);
    // Comes last because every step above connects through this host.
    host.Stop();
}

}  // namespace tool::demo
