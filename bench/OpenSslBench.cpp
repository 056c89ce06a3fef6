#include <windows.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "ZBenchSignal.h"
#include "ZBenchStreamWriter.h"
#include "ZBenchTiming.h"
#include "ZPassThroughContext.h"
#include "zhost/IHostListener.h"
#include "zhost/ZHostServices.h"
#include "zhost/ZOpenSslLoader.h"
#include "zutils/ISocket.h"
#include "zutils/ISocketSink.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZCertificateOpenSsl.h"
#include "zutils/ZOpenSslFunctions.h"
#include "zutils/ZOpenSslUserContext.h"
#include "zutils/ZSslSocket.h"
#include "zutils/ZSslUserContextBase.h"

// OpenSSL's TLS through the library against OpenSSL driven directly: bulk
// transfer of one 32 MiB stream (TLS 1.3, AES-256-GCM, 16 KiB writes), each
// benchmark one timed transfer per repetition, the handshake made before
// the clock starts:
// - openssl_bulk/baseline: two SSL objects on memory BIOs (SSL_write, the
//   bytes moved from one BIO to the other, SSL_read), with OpenSSL wiping
//   the plaintext in its own buffers as the library has it;
//   openssl_bulk_unwiped/baseline the same without that;
// - openssl_contexts/ours: the library's two OpenSSL contexts, one
//   encrypting and one decrypting into 16 KiB reads, as a TLS socket
//   drives them;
// - openssl_bulk/ours: the full stack, ZSslSocket on OpenSSL at both ends
//   over the host's raw sockets on 127.0.0.1 (under Wine bounded by the
//   loopback sockets in the layer's 4 KiB reads); openssl_stack_clear/
//   baseline the same stack with the tests' pass-through context, which
//   does no cryptography (what OpenSSL adds to the stack);
// - openssl_transport/baseline: the raw sockets alone, read in 64 KiB
//   pieces as the stack's top is; openssl_transport_4k/baseline in five
//   4 KiB reads, as the TLS layer reads the socket below it.
// The server presents checked.pfx of the test PKI, which tools/bench makes
// before the benchmarks run.

namespace {

constexpr std::size_t streamBytes = 32u << 20;
constexpr std::size_t pieceBytes = 16384;
constexpr std::size_t socketChunk = 64 * 1024;
constexpr unsigned readsOutstanding = 4;
constexpr std::uint32_t policy = 0x100 | 0x1; // TLS 1.3; the application checks the server

using ZBench::Seconds;
using ZBench::TimedTransfers;

const ZOpenSslFunctions& Ssl()
{
    static ZOpenSslFunctions table;
    ZGetOpenSslFunctions(&table);
    return table;
}

std::wstring PkiFile(const wchar_t* name)
{
    wchar_t module[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring path(module, length);
    path.resize(path.find_last_of(L'\\'));
    path.resize(path.find_last_of(L'\\'));
    return path + L"\\pki\\" + name;
}

std::string Stream()
{
    std::string bytes(streamBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 131 + (i >> 13));
    return bytes;
}

// Moves what one memory BIO holds into another.
void Move(BIO* from, BIO* to, std::vector<char>& scratch)
{
    for (;;) {
        const int read = Ssl().BIO_read(from, scratch.data(), static_cast<int>(scratch.size()));
        if (read <= 0)
            return;
        Ssl().BIO_write(to, scratch.data(), read);
    }
}

// Two SSL objects on memory BIOs, handshaken.
struct RawPair {
    SSL_CTX* clientContext = nullptr;
    SSL_CTX* serverContext = nullptr;
    SSL* client = nullptr;
    SSL* server = nullptr;
    BIO* clientIn = nullptr;
    BIO* clientOut = nullptr;
    BIO* serverIn = nullptr;
    BIO* serverOut = nullptr;
    std::vector<char> scratch = std::vector<char>(64 * 1024);

    RawPair(OpenSSL::ZCertificateContext* certificate, bool wipe)
    {
        const ZOpenSslFunctions& ssl = Ssl();
        clientContext = ssl.SSL_CTX_new(ssl.TLS_client_method());
        serverContext = ssl.SSL_CTX_new(ssl.TLS_server_method());
        client = ssl.SSL_new(clientContext);
        server = ssl.SSL_new(serverContext);
        // SSL_OP_NO_SSLv3 | NO_TLSv1 | NO_TLSv1_2 | NO_TLSv1_1, and
        // SSL_OP_CLEANSE_PLAINTEXT when decrypted bytes are wiped inside
        // OpenSSL, as the library has it.
        const std::uint64_t options = 0x02000000 | 0x04000000 | 0x08000000 | 0x10000000 | (wipe ? 0x2 : 0);
        ssl.SSL_set_options(client, options);
        ssl.SSL_set_options(server, options);
        ssl.SSL_use_certificate(server, certificate->GetCertificate());
        ssl.SSL_use_PrivateKey(server, certificate->GetPrivateKey());
        for (auto [connection, in, out] : {std::tuple{client, &clientIn, &clientOut}, {server, &serverIn, &serverOut}}) {
            *in = ssl.BIO_new(ssl.BIO_s_mem());
            *out = ssl.BIO_new(ssl.BIO_s_mem());
            ssl.SSL_set_bio(connection, *in, *out);
        }
        for (int round = 0; round < 10; ++round) {
            ssl.SSL_connect(client);
            Move(clientOut, serverIn, scratch);
            ssl.SSL_accept(server);
            Move(serverOut, clientIn, scratch);
        }
    }
    ~RawPair()
    {
        Ssl().SSL_free(client);
        Ssl().SSL_free(server);
        Ssl().SSL_CTX_free(clientContext);
        Ssl().SSL_CTX_free(serverContext);
    }

    bool Transfer(const std::string& stream)
    {
        std::vector<char> plain(pieceBytes);
        std::size_t received = 0;
        for (std::size_t at = 0; at < stream.size(); at += pieceBytes) {
            Ssl().SSL_write(client, stream.data() + at, static_cast<int>(std::min(pieceBytes, stream.size() - at)));
            Move(clientOut, serverIn, scratch);
            for (int read; (read = Ssl().SSL_read(server, plain.data(), static_cast<int>(plain.size()))) > 0;)
                received += static_cast<std::size_t>(read);
        }
        return received == stream.size();
    }
};

// The library's two contexts, handshaken.
struct ContextPair {
    ZRef<OpenSSL::ZSslUserContext> client;
    ZRef<OpenSSL::ZSslUserContext> server;

    explicit ContextPair(OpenSSL::ZCertificateContext* certificate)
        : client(ZAdoptRef(new OpenSSL::ZSslUserContext(false, nullptr, policy))),
          server(ZAdoptRef(new OpenSSL::ZSslUserContext(true, certificate, policy)))
    {
        client->SetTargetName(L"localhost");
        std::string toServer;
        std::string toClient;
        for (int round = 0; round < 10 && !(client->IsHandshakeDone() && server->IsHandshakeDone()); ++round) {
            Step(*client, toClient, toServer);
            if (!toServer.empty() || round > 0)
                Step(*server, toServer, toClient);
        }
        ZRef<ZBasicBuffer> out = ZAdoptRef(new ZBasicBuffer(pieceBytes, false));
        Drain(*client, reinterpret_cast<const std::uint8_t*>(toClient.data()), toClient.size(), out.get());
    }

    static void Step(OpenSSL::ZSslUserContext& end, std::string& in, std::string& out)
    {
        if (end.IsHandshakeDone())
            return;
        std::uint8_t* token = nullptr;
        std::uint64_t length = 0;
        std::uint64_t consumed = 0;
        const auto* data = reinterpret_cast<const std::uint8_t*>(in.data());
        end.IsServer() ? end.ServerStep(in.empty() ? nullptr : data, in.size(), &token, &length, &consumed)
                       : end.ClientStep(in.empty() ? nullptr : data, in.size(), &token, &length, &consumed);
        in.erase(0, static_cast<std::size_t>(consumed));
        out.append(reinterpret_cast<const char*>(token), static_cast<std::size_t>(length));
        end.FreeToken(token, length);
    }

    // Decrypts all of wire[0, length) as a TLS socket would; the bytes that
    // came out.
    static std::size_t Drain(OpenSSL::ZSslUserContext& end, const std::uint8_t* wire, std::size_t length,
                             IBuffer* out)
    {
        std::size_t produced = 0;
        std::size_t at = 0;
        for (;;) {
            out->SetDataLength(0);
            std::uint64_t consumed = 0;
            std::uint32_t state = 0;
            if (!end.Decrypt(at < length ? wire + at : nullptr, length - at, out, &consumed, &state))
                break;
            at += static_cast<std::size_t>(consumed);
            produced += out->GetDataLength();
            if (state != 0 || (consumed == 0 && out->GetDataLength() == 0))
                break;
        }
        return produced;
    }

    bool Transfer(const std::string& stream)
    {
        ZRef<ZBasicBuffer> plain = ZAdoptRef(new ZBasicBuffer(pieceBytes, false));
        ZRef<ZBasicBuffer> wire = ZAdoptRef(new ZBasicBuffer(2 * pieceBytes, false));
        ZRef<ZBasicBuffer> out = ZAdoptRef(new ZBasicBuffer(pieceBytes, false));
        std::size_t received = 0;
        for (std::size_t at = 0; at < stream.size(); at += pieceBytes) {
            plain->SetDataLength(0);
            plain->Append(stream.data() + at, std::min(pieceBytes, stream.size() - at), 0);
            if (!client->Encrypt(plain.get(), wire.get()))
                return false;
            received += Drain(*server, wire->GetData(), wire->GetDataLength(), out.get());
        }
        return received == stream.size();
    }
};

// The client end: once connected, writes the stream.
class Writer : public ZBench::StreamWriter {
public:
    using StreamWriter::StreamWriter;

    void OnConnect(std::uint64_t, std::uint32_t error) override
    {
        if (error != 0) {
            std::printf("  the client's handshake failed: 0x%08X\n", error);
            return;
        }
        started = Seconds();
        Start();
    }
    // When the handshake had finished and the first write went out.
    std::atomic<double> started{0};
};

// How the server end reads: pieces of `size`, `outstanding` at a time.
struct Reads {
    std::size_t size = socketChunk;
    unsigned outstanding = readsOutstanding;
};

// The server end: reads outstanding until the whole stream has arrived.
class Reader : public ZUnknown<ISocketSink> {
public:
    Reader(ISocket* socket, std::uint64_t expected, Reads reads) : socket(socket), expected(expected), reads(reads)
    {
    }

    void OnConnect(std::uint64_t, std::uint32_t error) override
    {
        if (error != 0) {
            finished.Set();
            return;
        }
        for (unsigned i = 0; i < reads.outstanding; ++i)
            socket->Read(0, ZAdoptRef<IBuffer>(new ZBasicBuffer(reads.size, false)).get());
    }
    void OnRead(std::uint64_t, std::uint32_t error, IBuffer* buffer) override
    {
        if (error != 0 || buffer->GetDataLength() == 0)
            return;
        if (total.fetch_add(buffer->GetDataLength()) + buffer->GetDataLength() >= expected) {
            finished.Set();
            return;
        }
        buffer->SetDataLength(0);
        socket->Read(0, buffer);
    }
    void OnWrite(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}
    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}

    ISocket* socket;
    const std::uint64_t expected;
    const Reads reads;
    std::atomic<std::uint64_t> total{0};
    ZBench::Signal finished;
};

class Acceptor : public ZUnknown<IHostAcceptSink> {
public:
    void OnAccept(std::uint64_t, std::uint32_t error, ISocket* socket) override
    {
        if (error == 0)
            accepted = ZShareRef(socket);
        done.Set();
    }
    ZRef<ISocket> accepted;
    ZBench::Signal done;
};

// Seconds for the stream to cross a TLS connection of two ZSslSockets over
// loopback, from the end of the handshake; negative when it did not arrive
// whole.
// makeContext(isServer) gives each end's security context; without one
// the ends are the raw sockets alone.
template <class MakeContext>
double StackSeconds(ZHostServices& host, MakeContext makeContext, const std::string& stream, Reads reads = {})
{
    const auto over = [&](ISocket* raw, bool isServer) {
        const ZRef<ZSslUserContextBase> context = makeContext(isServer);
        if (!context)
            return ZShareRef(raw);
        return ZAdoptRef<ISocket>(new ZSslSocket(raw, context.get(), isServer ? nullptr : L"localhost", nullptr));
    };
    ZRef<IHostListener> listener = ZAdoptRef(host.CreateListener());
    ZRef<Acceptor> acceptor = ZAdoptRef(new Acceptor);
    listener->SetSink(acceptor.get());
    if (listener->Listen("127.0.0.1", 0, 4) != 0)
        return -1;
    listener->Accept(0);
    ZRef<ISocket> raw = ZAdoptRef(host.CreateSocket());
    ZRef<ISocket> client = over(raw.get(), false);
    ZRef<Writer> writer = ZAdoptRef(new Writer(client.get(), stream));
    client->SetSink(writer.get());
    client->ConnectByName(0, "127.0.0.1", listener->GetPort(), 0);
    if (!acceptor->done.Wait() || !acceptor->accepted)
        return -1;
    ZRef<ISocket> server = over(acceptor->accepted.get(), true);
    ZRef<Reader> reader = ZAdoptRef(new Reader(server.get(), stream.size(), reads));
    server->SetSink(reader.get());
    if (server.get() == acceptor->accepted.get())
        reader->OnConnect(0, 0);
    else
        static_cast<ZSslSocket*>(server.get())->Negotiate(0);
    const bool arrived = reader->finished.Wait();
    const double seconds = Seconds() - writer->started.load();
    const bool whole = arrived && reader->total.load() == stream.size();
    client->Close();
    server->Close();
    listener->Close();
    return whole ? seconds : -1;
}

// Times the transfer of a pair made (and handshaken) outside the clock.
template <class Pair>
double PairSeconds(OpenSSL::ZCertificateContext* certificate, const std::string& stream, bool wipe = true)
{
    std::unique_ptr<Pair> pair;
    if constexpr (std::is_same_v<Pair, RawPair>)
        pair = std::make_unique<Pair>(certificate, wipe);
    else
        pair = std::make_unique<Pair>(certificate);
    const double start = Seconds();
    const bool whole = pair->Transfer(stream);
    const double seconds = Seconds() - start;
    return whole ? seconds : -1;
}

void Register(ZHostServices& host, OpenSSL::ZCertificateContext* certificate, const std::string& stream)
{
    ZHostServices* services = &host;
    const std::string* bytes = &stream;
    auto openSsl = [certificate](bool isServer) {
        return ZAdoptRef<ZSslUserContextBase>(
            new OpenSSL::ZSslUserContext(isServer, isServer ? certificate : nullptr, policy));
    };
    auto clear = [](bool isServer) { return ZAdoptRef<ZSslUserContextBase>(new ZPassThroughContext(isServer)); };
    auto none = [](bool) { return ZRef<ZSslUserContextBase>(); };
    benchmark::RegisterBenchmark("openssl_bulk/baseline", [=](benchmark::State& state) {
        TimedTransfers(state, streamBytes, [&] { return PairSeconds<RawPair>(certificate, *bytes, true); });
    })->UseManualTime()->Iterations(1);
    benchmark::RegisterBenchmark("openssl_bulk_unwiped/baseline", [=](benchmark::State& state) {
        TimedTransfers(state, streamBytes, [&] { return PairSeconds<RawPair>(certificate, *bytes, false); });
    })->UseManualTime()->Iterations(1);
    benchmark::RegisterBenchmark("openssl_contexts/ours", [=](benchmark::State& state) {
        TimedTransfers(state, streamBytes, [&] { return PairSeconds<ContextPair>(certificate, *bytes); });
    })->UseManualTime()->Iterations(1);
    benchmark::RegisterBenchmark("openssl_bulk/ours", [=](benchmark::State& state) {
        TimedTransfers(state, streamBytes, [&] { return StackSeconds(*services, openSsl, *bytes); });
    })->UseManualTime()->Iterations(1);
    benchmark::RegisterBenchmark("openssl_stack_clear/baseline", [=](benchmark::State& state) {
        TimedTransfers(state, streamBytes, [&] { return StackSeconds(*services, clear, *bytes); });
    })->UseManualTime()->Iterations(1);
    // The raw sockets alone, read as the top of the stack reads, and as the
    // TLS layer reads the socket below it.
    benchmark::RegisterBenchmark("openssl_transport/baseline", [=](benchmark::State& state) {
        TimedTransfers(state, streamBytes, [&] { return StackSeconds(*services, none, *bytes); });
    })->UseManualTime()->Iterations(1);
    benchmark::RegisterBenchmark("openssl_transport_4k/baseline", [=](benchmark::State& state) {
        TimedTransfers(state, streamBytes, [&] { return StackSeconds(*services, none, *bytes, {4096, 5}); });
    })->UseManualTime()->Iterations(1);
}

}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (const std::uint32_t status = ZLoadOpenSsl()) {
        std::printf("OpenSSL could not be loaded: 0x%08X\n", status);
        return 1;
    }
    OpenSSL::ZCertificate certificate(nullptr);
    if (!certificate.Load(PkiFile(L"checked.pfx").c_str(), L"test123", nullptr)) {
        std::printf("checked.pfx of the test PKI could not be loaded (tools/bench makes it)\n");
        return 1;
    }
    ZHostServices host;
    if (const std::uint32_t error = host.GetStartError(); error != 0) {
        std::printf("no host services: %u\n", error);
        return 1;
    }
    const std::string stream = Stream();
    Register(host, static_cast<OpenSSL::ZCertificateContext*>(certificate.GetContext()), stream);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    host.Stop();
    return 0;
}
