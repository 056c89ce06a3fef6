#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <winsock2.h>
#include <windows.h>
#include <subauth.h>
#include <sspi.h>
#include <wincrypt.h>
#include <schannel.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ZBenchSignal.h"
#include "ZBenchStreamWriter.h"
#include "ZBenchTiming.h"
#include "zhost/IHostListener.h"
#include "zhost/ZHostDispatcher.h"
#include "zhost/ZHostServices.h"
#include "zhost/ZLocalHttpProxy.h"
#include "zutils/ZAddressIPv4.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZCapiCertificateContext.h"
#include "zutils/ZHttpProxySocket.h"
#include "zutils/ZSslPolicy.h"
#include "zutils/ZSslSocket.h"
#include "zutils/ZSslUserContextBase.h"

// The Schannel context in the full stack a program builds (host raw socket,
// ZHttpProxySocket, ZSslSocket, the local CONNECT proxy, a Schannel server
// on the host's listener) against the provider alone, side by side in one
// run, each comparison a pair of benchmarks whose repetitions the report
// sets against each other:
// - schannel_bulk: receive throughput of one 32 MiB stream per repetition
//   from the end of the handshake, against a loop of EncryptMessage and
//   DecryptMessage over the same bytes in memory (handshake made first);
// - schannel_connect: the time to connect (raw socket, CONNECT through the
//   proxy, TLS handshake), the mean of several connections per repetition,
//   against a bare handshake of two contexts in memory.
// The "transport" benchmarks run the same stack without TLS (bulk also in
// the TLS layer's own read pattern, and one byte's round trip through the
// tunnel), so that the report shows what the loopback path alone costs.
// The server's certificate is a self-signed one the run makes and removes
// again.

namespace {

constexpr std::size_t payloadBytes = 32u << 20;
constexpr int connects = 20;
constexpr int roundTrips = 20;
constexpr std::uint32_t policy = ZSslPolicy::Tls12 | ZSslPolicy::ApplicationChecksServer;

using ZBench::Seconds;
using ZBench::Signal;
using ZBench::TimedRuns;
using ZBench::TimedTransfers;

// A self-signed RSA certificate with a key container of its own, deleted
// with the object.
class SelfSigned {
public:
    SelfSigned()
    {
        wchar_t subject[] = L"CN=localhost";
        BYTE encoded[256];
        CERT_NAME_BLOB name{sizeof encoded, encoded};
        if (!CertStrToNameW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, nullptr, encoded, &name.cbData, nullptr))
            return;
        certificate = CertCreateSelfSignCertificate(0, &name, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    ~SelfSigned()
    {
        if (certificate == nullptr)
            return;
        DWORD size = 0;
        CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size);
        std::vector<BYTE> bytes(size);
        if (size > 0 && CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, bytes.data(), &size)) {
            const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(bytes.data());
            HCRYPTPROV ignored = 0;
            CryptAcquireContextW(&ignored, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                                 CRYPT_DELETEKEYSET | (info->dwFlags & CRYPT_MACHINE_KEYSET));
        }
        CertFreeCertificateContext(certificate);
    }
    PCCERT_CONTEXT certificate = nullptr;
};

// The provider alone: credentials, a handshake in memory, records.
class RawProvider {
public:
    explicit RawProvider(PCCERT_CONTEXT certificate)
    {
        ok = Acquire(false, nullptr, client) && Acquire(true, certificate, server);
    }
    ~RawProvider()
    {
        FreeCredentialsHandle(&client);
        FreeCredentialsHandle(&server);
    }

    struct Pair {
        CtxtHandle client{};
        CtxtHandle server{};
        bool clientMade = false;
        bool serverMade = false;
        ~Pair()
        {
            if (clientMade)
                DeleteSecurityContext(&client);
            if (serverMade)
                DeleteSecurityContext(&server);
        }
    };

    // A whole handshake, each flight handed over in memory.
    bool Handshake(Pair& pair)
    {
        std::string toServer, toClient;
        SECURITY_STATUS clientStatus = SEC_I_CONTINUE_NEEDED, serverStatus = SEC_I_CONTINUE_NEEDED;
        if (!Step(false, pair.client, pair.clientMade, toClient, toServer, clientStatus))
            return false;
        for (int rounds = 0; rounds < 20; ++rounds) {
            if (serverStatus != SEC_E_OK && !toServer.empty()
                && !Step(true, pair.server, pair.serverMade, toServer, toClient, serverStatus))
                return false;
            if (clientStatus != SEC_E_OK && !toClient.empty()
                && !Step(false, pair.client, pair.clientMade, toClient, toServer, clientStatus))
                return false;
            if (clientStatus == SEC_E_OK && serverStatus == SEC_E_OK)
                return true;
        }
        return false;
    }

    bool ok = false;

private:
    static bool Acquire(bool inbound, PCCERT_CONTEXT certificate, CredHandle& handle)
    {
        SCH_CREDENTIALS credentials{};
        credentials.dwVersion = SCH_CREDENTIALS_VERSION;
        credentials.cCreds = certificate != nullptr ? 1 : 0;
        credentials.paCred = certificate != nullptr ? &certificate : nullptr;
        credentials.dwFlags = inbound ? 0 : SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
        TimeStamp expiry{};
        return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                         inbound ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND, nullptr, &credentials,
                                         nullptr, nullptr, &handle, &expiry)
            == SEC_E_OK;
    }

    // One step over everything in input (extra bytes are offered again).
    bool Step(bool isServer, CtxtHandle& context, bool& made, std::string& input, std::string& output,
              SECURITY_STATUS& status)
    {
        do {
            SecBuffer in[2] = {{static_cast<unsigned long>(input.size()), SECBUFFER_TOKEN, input.data()},
                               {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
            SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
            SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
            unsigned long attributes = 0;
            TimeStamp expiry{};
            if (isServer)
                status = AcceptSecurityContext(&server, made ? &context : nullptr, &inDesc,
                                               ASC_REQ_STREAM | ASC_REQ_ALLOCATE_MEMORY, 0, &context, &outDesc,
                                               &attributes, &expiry);
            else
                status = InitializeSecurityContextW(&client, made ? &context : nullptr, const_cast<wchar_t*>(L"localhost"),
                                                    ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_CONFIDENTIALITY
                                                        | ISC_REQ_MANUAL_CRED_VALIDATION,
                                                    0, 0, input.empty() ? nullptr : &inDesc, 0, &context, &outDesc,
                                                    &attributes, &expiry);
            if (out[0].pvBuffer != nullptr) {
                output.append(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
                FreeContextBuffer(out[0].pvBuffer);
            }
            if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED)
                return status == SEC_E_INCOMPLETE_MESSAGE;
            made = true;
            const std::size_t extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
            input.erase(0, input.size() - extra);
        } while (!input.empty() && status != SEC_E_OK);
        return true;
    }

    CredHandle client{};
    CredHandle server{};
};

// Seconds to encrypt payload bytes in chunks of the maximum message at the
// server and decrypt them at the client, record by record in place; the
// handshake comes before the clock starts.
double RawRecordSeconds(RawProvider& provider, const std::string& payload)
{
    RawProvider::Pair pair;
    if (!provider.Handshake(pair))
        return -1;
    SecPkgContext_StreamSizes sizes{};
    if (QueryContextAttributesW(&pair.server, SECPKG_ATTR_STREAM_SIZES, &sizes) != SEC_E_OK)
        return -1;
    std::vector<std::uint8_t> record(sizes.cbHeader + sizes.cbMaximumMessage + sizes.cbTrailer);
    const double start = Seconds();
    for (std::size_t offset = 0; offset < payload.size(); offset += sizes.cbMaximumMessage) {
        const unsigned long count =
            static_cast<unsigned long>(std::min<std::size_t>(sizes.cbMaximumMessage, payload.size() - offset));
        std::memcpy(record.data() + sizes.cbHeader, payload.data() + offset, count);
        SecBuffer out[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                            {count, SECBUFFER_DATA, record.data() + sizes.cbHeader},
                            {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + count},
                            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 4, out};
        if (EncryptMessage(&pair.server, 0, &outDesc, 0) != SEC_E_OK)
            return -1;
        const unsigned long length = out[0].cbBuffer + out[1].cbBuffer + out[2].cbBuffer;
        if (out[0].cbBuffer != sizes.cbHeader)
            return -1;
        SecBuffer in[4] = {{length, SECBUFFER_DATA, record.data()},
                           {0, SECBUFFER_EMPTY, nullptr},
                           {0, SECBUFFER_EMPTY, nullptr},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 4, in};
        if (DecryptMessage(&pair.client, &inDesc, 0, nullptr) != SEC_E_OK)
            return -1;
        benchmark::DoNotOptimize(in[1].pvBuffer);
    }
    return Seconds() - start;
}

// Seconds of one whole handshake in memory (the contexts are deleted after
// the clock stops).
double RawHandshakeSeconds(RawProvider& provider)
{
    RawProvider::Pair pair;
    const double start = Seconds();
    const bool done = provider.Handshake(pair);
    const double seconds = Seconds() - start;
    return done ? seconds : -1;
}

// What the server does with a connection once it is made.
enum class Role { Send, Connect, Echo };

// The server on the host's listener: each accepted connection gets a
// Schannel server socket (or, for the transport alone, nothing above the
// raw socket) that sends the payload once connected, only connects, or
// writes back what it reads. Every accept asks for the next, so that a
// benchmark may connect as often as it runs; the connections stay open
// until CloseAll.
class Server : public ZUnknown<IHostAcceptSink> {
public:
    Server(ZHostServices& host, IHostListener* listener, IUnknown* credentials, const std::string& payload, Role role)
        : host(host), listener(listener), credentials(credentials), payload(payload), role(role)
    {
    }

    class Sender;
    class Echo;

    void OnAccept(std::uint64_t, std::uint32_t error, ISocket* raw) override;

    void CloseAll()
    {
        std::vector<ZRef<ISocket>> closing;
        {
            std::lock_guard lock(mutex);
            closing.swap(sockets);
            sinks.clear();
        }
        for (const ZRef<ISocket>& socket : closing)
            socket->Close();
    }

private:
    // The socket the server uses: the raw one, or TLS over it.
    ZRef<ISocket> Top(ISocket* raw);
    ZRef<ISocketSink> Sink(ISocket* top);

    ZHostServices& host;
    IHostListener* listener;
    IUnknown* credentials;
    const std::string& payload;
    const Role role;
    std::mutex mutex;
    std::vector<ZRef<ISocket>> sockets;
    std::vector<ZRef<ISocketSink>> sinks;
};

class Server::Sender : public ZBench::StreamWriter {
public:
    Sender(ISocket* socket, const std::string& payload, bool send) : StreamWriter(socket, payload), send(send) {}

    void OnConnect(std::uint64_t, std::uint32_t error) override
    {
        if (error == 0 && send)
            Start();
    }

private:
    const bool send;
};

// Writes back what it reads, one read at a time.
class Server::Echo : public ZUnknown<ISocketSink> {
public:
    explicit Echo(ISocket* socket) : socket(socket) {}

    void OnConnect(std::uint64_t, std::uint32_t error) override
    {
        if (error == 0)
            socket->Read(0, ZAdoptRef<IBuffer>(new ZBasicBuffer(std::size_t{64}, false)).get());
    }
    void OnRead(std::uint64_t, std::uint32_t error, IBuffer* buffer) override
    {
        if (error == 0 && buffer->GetDataLength() > 0)
            socket->Write(0, buffer);
    }
    void OnWrite(std::uint64_t, std::uint32_t error, IBuffer* buffer, std::uint64_t) override
    {
        if (error != 0)
            return;
        buffer->SetDataLength(0);
        socket->Read(0, buffer);
    }
    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}

private:
    ISocket* socket;
};

ZRef<ISocket> Server::Top(ISocket* raw)
{
    if (credentials == nullptr)
        return ZShareRef(raw);
    IUserContext* made = nullptr;
    if (CreateSslUserContext(ZSslProviderSchannel, true, nullptr, policy, &made) != 0)
        return nullptr;
    ZRef<ZSslUserContextBase> context(static_cast<ZSslUserContextBase*>(made), ZAdopt);
    context->SetSessionCache(credentials);
    return ZAdoptRef<ISocket>(new ZSslSocket(raw, context.get(), nullptr, host.GetDispatcher()));
}

ZRef<ISocketSink> Server::Sink(ISocket* top)
{
    if (role == Role::Echo)
        return ZAdoptRef<ISocketSink>(new Echo(top));
    return ZAdoptRef<ISocketSink>(new Sender(top, payload, role == Role::Send));
}

void Server::OnAccept(std::uint64_t, std::uint32_t error, ISocket* raw)
{
    if (error != 0)
        return;
    listener->Accept(0);
    ZRef<ISocket> top = Top(raw);
    if (!top)
        return;
    ZRef<ISocketSink> sink = Sink(top.get());
    top->SetSink(sink.get());
    {
        std::lock_guard lock(mutex);
        sockets.push_back(top);
        sinks.push_back(sink);
    }
    if (credentials == nullptr)
        sink->OnConnect(0, 0);
    else
        static_cast<ZSslSocket*>(top.get())->Negotiate(0);
}

// A listener on 127.0.0.1 with its server.
class Endpoint {
public:
    Endpoint(ZHostServices& host, IUnknown* credentials, const std::string& payload, Role role)
        : listener(host.CreateListener(), ZAdopt),
          server(ZAdoptRef(new Server(host, listener.get(), credentials, payload, role)))
    {
        listener->SetSink(server.get());
        listening = listener->Listen("127.0.0.1", 0, 16) == 0;
        if (listening)
            listener->Accept(0);
    }
    ~Endpoint()
    {
        listener->Close();
        server->CloseAll();
    }

    std::uint16_t Port() { return listener->GetPort(); }
    void CloseAll() { server->CloseAll(); }

    bool listening = false;

private:
    ZRef<IHostListener> listener;
    ZRef<Server> server;
};

// How the client reads: pieces of `size`, `outstanding` at a time. With
// pingPong it writes one byte and reads its echo before writing the next.
struct Reads {
    std::size_t size = 16384;
    unsigned outstanding = 1;
    bool pingPong = false;
};

// The client at the top of the stack: it connects, then keeps reads
// outstanding until expected bytes have come (in ping-pong, one echoed byte
// at a time).
class Client : public ZUnknown<ISocketSink> {
public:
    Client(std::uint64_t expected, Reads reads) : expected(expected), reads(reads) {}

    void OnConnect(std::uint64_t, std::uint32_t error) override
    {
        connectedAt = Seconds();
        failure = error;
        if (error != 0 || expected == 0) {
            finished.Set();
            return;
        }
        for (unsigned i = 0; i < reads.outstanding; ++i)
            top->Read(0, ZAdoptRef<IBuffer>(new ZBasicBuffer(reads.size, false)).get());
        Ping();
    }
    void OnRead(std::uint64_t, std::uint32_t error, IBuffer* buffer) override
    {
        if (error != 0 || buffer->GetDataLength() == 0) {
            failure = error != 0 ? error : 0xFFFFFFFF;
            finished.Set();
            return;
        }
        const std::uint64_t length = buffer->GetDataLength();
        if (total.fetch_add(length) + length >= expected) {
            finished.Set();
            return;
        }
        buffer->SetDataLength(0);
        top->Read(0, buffer);
        Ping();
    }
    void OnWrite(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}
    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}

    void Ping()
    {
        if (reads.pingPong)
            top->Write(0, ZAdoptRef<IBuffer>(new ZBasicBuffer("p", 1, false)).get());
    }

    ISocket* top = nullptr;
    const std::uint64_t expected;
    const Reads reads;
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint32_t> failure{0};
    double connectedAt = 0;
    Signal finished;
};

// Seconds of one connection through the whole stack (without TLS when
// credentials are null): to connect, and from then until expected bytes
// arrived; both negative when the run failed.
struct StackSeconds {
    double connect = -1;
    double receive = -1;
};

StackSeconds RunStack(ZHostServices& host, IInternetAddress* proxy, std::uint16_t port, IUnknown* credentials,
                      std::uint64_t expected, Reads reads)
{
    ZRef<ISocket> raw = ZAdoptRef(host.CreateSocket());
    ZRef<ISocket> top = ZAdoptRef<ISocket>(new ZHttpProxySocket(proxy, raw.get()));
    if (credentials != nullptr) {
        IUserContext* made = nullptr;
        if (CreateSslUserContext(ZSslProviderSchannel, false, nullptr, policy, &made) != 0)
            return {};
        ZRef<ZSslUserContextBase> context(static_cast<ZSslUserContextBase*>(made), ZAdopt);
        context->SetSessionCache(credentials);
        top = ZAdoptRef<ISocket>(new ZSslSocket(top.get(), context.get(), L"localhost", host.GetDispatcher()));
    }
    ZRef<Client> client = ZAdoptRef(new Client(expected, reads));
    client->top = top.get();
    top->SetSink(client.get());
    const double start = Seconds();
    top->ConnectByName(0, "localhost", port, 0);
    const bool done = client->finished.Wait();
    const double end = Seconds();
    // Looked at before Close, which ends the reads still outstanding.
    const bool whole = done && client->failure.load() == 0;
    top->Close();
    if (!whole)
        return {};
    return {client->connectedAt - start, end - client->connectedAt};
}

// Credentials the library's contexts share across the runs.
ZRef<IUnknown> SharedCredentials(bool server, PCCERT_CONTEXT certificate)
{
    auto owner = ZAdoptRef(new CAPI::ZCertificateContext(certificate));
    IUserContext* made = nullptr;
    if (CreateSslUserContext(ZSslProviderSchannel, server, server ? owner.get() : nullptr, policy, &made) != 0)
        return nullptr;
    ZRef<ZSslUserContextBase> context(static_cast<ZSslUserContextBase*>(made), ZAdopt);
    ZRef<IUnknown> holder;
    if (!context->AcquireCredentials() || !context->GetSessionCache(holder.put()))
        return nullptr;
    return holder;
}

// What the benchmarks share, made before any of them runs.
struct Setup {
    ZHostServices& host;
    RawProvider& provider;
    IInternetAddress* proxy;
    IUnknown* clientCredentials;
    const std::string& payload;
    Endpoint& tlsSender;
    Endpoint& plainSender;
    Endpoint& tlsAcceptor;
    Endpoint& plainAcceptor;
    Endpoint& plainEcho;
};

// A stack benchmark: each iteration one connection to `to`, timed by its
// seconds to receive the payload (bulk) or to connect.
void Stack(benchmark::State& state, const Setup& setup, Endpoint& to, IUnknown* credentials, bool bulk,
           Reads reads = {})
{
    const std::uint64_t expected = bulk ? setup.payload.size() : 0;
    TimedRuns(state, [&] {
        const StackSeconds seconds = RunStack(setup.host, setup.proxy, to.Port(), credentials, expected, reads);
        return bulk ? seconds.receive : seconds.connect;
    });
    if (bulk)
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expected));
    to.CloseAll();
}

void Register(const Setup& setup)
{
    const Setup* s = &setup;
    benchmark::RegisterBenchmark("schannel_bulk/ours", [=](benchmark::State& state) {
        Stack(state, *s, s->tlsSender, s->clientCredentials, true);
    })->UseManualTime()->Iterations(1);
    benchmark::RegisterBenchmark("schannel_bulk/transport", [=](benchmark::State& state) {
        Stack(state, *s, s->plainSender, nullptr, true);
    })->UseManualTime()->Iterations(1);
    // The transport read as the TLS layer reads it.
    benchmark::RegisterBenchmark("schannel_bulk/transport_4k", [=](benchmark::State& state) {
        Stack(state, *s, s->plainSender, nullptr, true, {4096, 5});
    })->UseManualTime()->Iterations(1);
    benchmark::RegisterBenchmark("schannel_bulk/baseline", [=](benchmark::State& state) {
        TimedTransfers(state, s->payload.size(), [&] { return RawRecordSeconds(s->provider, s->payload); });
    })->UseManualTime()->Iterations(1);
    benchmark::RegisterBenchmark("schannel_connect/ours", [=](benchmark::State& state) {
        Stack(state, *s, s->tlsAcceptor, s->clientCredentials, false);
    })->UseManualTime()->Iterations(connects);
    benchmark::RegisterBenchmark("schannel_connect/transport", [=](benchmark::State& state) {
        Stack(state, *s, s->plainAcceptor, nullptr, false);
    })->UseManualTime()->Iterations(connects);
    // One round trip of a byte through the connected proxy tunnel, the mean
    // of a connection's pings; the handshake makes two such trips.
    benchmark::RegisterBenchmark("schannel_roundtrip/transport", [=](benchmark::State& state) {
        const Reads pings{64, 1, true};
        TimedRuns(state, [&] {
            const StackSeconds seconds =
                RunStack(s->host, s->proxy, s->plainEcho.Port(), nullptr, roundTrips, pings);
            return seconds.receive / roundTrips;
        });
        s->plainEcho.CloseAll();
    })->UseManualTime()->Iterations(connects);
    benchmark::RegisterBenchmark("schannel_connect/baseline", [=](benchmark::State& state) {
        TimedRuns(state, [&] { return RawHandshakeSeconds(s->provider); });
    })->UseManualTime()->Iterations(connects);
}

}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SelfSigned certificate;
    if (certificate.certificate == nullptr) {
        std::printf("no self-signed certificate: %lu\n", GetLastError());
        return 1;
    }
    RawProvider provider(certificate.certificate);
    ZRef<IUnknown> serverCredentials = SharedCredentials(true, certificate.certificate);
    ZRef<IUnknown> clientCredentials = SharedCredentials(false, nullptr);
    if (!provider.ok || !serverCredentials || !clientCredentials) {
        std::printf("no Schannel credentials\n");
        return 1;
    }
    ZHostServices host;
    if (host.GetStartError() != 0) {
        std::printf("no host services: %u\n", host.GetStartError());
        return 1;
    }
    ZLocalHttpProxy proxy;
    if (!proxy.Start("127.0.0.1")) {
        std::printf("the local proxy does not listen\n");
        return 1;
    }
    ZRef<ZAddressIPv4> proxyAddress = ZAdoptRef(new ZAddressIPv4);
    proxyAddress->Parse(proxy.Address().c_str(), proxy.Port());

    std::string payload(payloadBytes, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 31 + (i >> 12));

    int status = 0;
    {
        Endpoint tlsSender(host, serverCredentials.get(), payload, Role::Send);
        Endpoint plainSender(host, nullptr, payload, Role::Send);
        Endpoint tlsAcceptor(host, serverCredentials.get(), payload, Role::Connect);
        Endpoint plainAcceptor(host, nullptr, payload, Role::Connect);
        Endpoint plainEcho(host, nullptr, payload, Role::Echo);
        if (tlsSender.listening && plainSender.listening && tlsAcceptor.listening && plainAcceptor.listening
            && plainEcho.listening) {
            Register({host, provider, proxyAddress.get(), clientCredentials.get(), payload, tlsSender, plainSender,
                      tlsAcceptor, plainAcceptor, plainEcho});
            benchmark::RunSpecifiedBenchmarks();
        } else {
            std::printf("the listener does not listen\n");
            status = 1;
        }
    }
    benchmark::Shutdown();
    proxy.Stop();
    host.Stop();
    return status;
}
