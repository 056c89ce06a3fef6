#include <windows.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "ZBenchSignal.h"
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

// OpenSSL's TLS through the library against OpenSSL driven directly, bulk
// throughput of one stream (TLS 1.3, AES-256-GCM) measured side by side in
// one run, the best of a few rounds each:
// - the library's two OpenSSL contexts, one encrypting the stream in 16 KiB
//   writes and the other decrypting it into 16 KiB reads, against two SSL
//   objects on memory BIOs doing the same (SSL_write, the bytes moved from
//   one BIO to the other, SSL_read): the context's own cost. The library has
//   OpenSSL wipe the plaintext in its own buffers; the raw loop runs with
//   that option and without it;
// - the full stack, ZSslSocket on OpenSSL at both ends over the host's raw
//   sockets on 127.0.0.1, against the same memory loop (what a program gets:
//   under Wine the loopback sockets in the layer's 4 KiB reads bound it),
//   and against the same stack with the tests' pass-through context, which
//   does no cryptography (what OpenSSL adds to the stack).
// The server presents checked.pfx of the test PKI, which tools/bench makes
// before the benchmarks run.

namespace {

constexpr std::size_t streamBytes = 64u << 20;
constexpr std::size_t pieceBytes = 16384;
constexpr std::size_t socketChunk = 64 * 1024;
constexpr unsigned writesInFlight = 4;
constexpr unsigned readsOutstanding = 4;
constexpr int repeats = 9;
constexpr std::uint32_t policy = 0x100 | 0x1; // TLS 1.3; the application checks the server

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

// The client end: once connected, writes the stream a few chunks at a time.
class Writer : public ZUnknown<ISocketSink> {
public:
    Writer(ISocket* socket, const std::string& stream) : socket(socket), stream(stream) {}

    void OnConnect(std::uint64_t, std::uint32_t error) override
    {
        if (error != 0) {
            std::printf("  the client's handshake failed: 0x%08X\n", error);
            return;
        }
        for (unsigned i = 0; i < writesInFlight; ++i)
            Next();
    }
    void OnWrite(std::uint64_t, std::uint32_t error, IBuffer*, std::uint64_t) override
    {
        if (error == 0)
            Next();
    }
    void OnRead(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}

private:
    void Next()
    {
        std::lock_guard lock(mutex);
        if (offset >= stream.size())
            return;
        const std::size_t length = std::min(socketChunk, stream.size() - offset);
        ZRef<IBuffer> chunk = ZAdoptRef<IBuffer>(new ZBasicBuffer(stream.data() + offset, length, false));
        offset += length;
        socket->Write(0, chunk.get());
    }

    ISocket* socket;
    const std::string& stream;
    std::mutex mutex;
    std::size_t offset = 0;
};

// The server end: reads outstanding until the whole stream has arrived.
class Reader : public ZUnknown<ISocketSink> {
public:
    Reader(ISocket* socket, std::uint64_t expected) : socket(socket), expected(expected) {}

    void OnConnect(std::uint64_t, std::uint32_t error) override
    {
        if (error != 0) {
            finished.Set();
            return;
        }
        for (unsigned i = 0; i < readsOutstanding; ++i)
            socket->Read(0, ZAdoptRef<IBuffer>(new ZBasicBuffer(socketChunk, false)).get());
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
// loopback; negative when it did not arrive whole.
// makeContext(isServer) gives each end's security context.
template <class MakeContext>
double StackSeconds(ZHostServices& host, MakeContext makeContext, const std::string& stream)
{
    ZRef<IHostListener> listener = ZAdoptRef(host.CreateListener());
    ZRef<Acceptor> acceptor = ZAdoptRef(new Acceptor);
    listener->SetSink(acceptor.get());
    if (listener->Listen("127.0.0.1", 0, 4) != 0)
        return -1;
    listener->Accept(0);
    ZRef<ISocket> raw = ZAdoptRef(host.CreateSocket());
    ZRef<ZSslSocket> client =
        ZAdoptRef(new ZSslSocket(raw.get(), makeContext(false).get(), L"localhost", nullptr));
    ZRef<Writer> writer = ZAdoptRef(new Writer(client.get(), stream));
    client->SetSink(writer.get());
    const double start = ZBench::Seconds();
    client->ConnectByName(0, "127.0.0.1", listener->GetPort(), 0);
    acceptor->done.Wait();
    if (!acceptor->accepted)
        return -1;
    ZRef<ZSslSocket> server =
        ZAdoptRef(new ZSslSocket(acceptor->accepted.get(), makeContext(true).get(), nullptr, nullptr));
    ZRef<Reader> reader = ZAdoptRef(new Reader(server.get(), stream.size()));
    server->SetSink(reader.get());
    server->Negotiate(0);
    reader->finished.Wait();
    const double seconds = ZBench::Seconds() - start;
    const bool whole = reader->total.load() == stream.size();
    client->Close();
    server->Close();
    listener->Close();
    return whole ? seconds : -1;
}

double MegabytesPerSecond(double seconds)
{
    return static_cast<double>(streamBytes) / (1 << 20) / seconds;
}

}

int main()
{
    if (const std::uint32_t status = ZLoadOpenSsl()) {
        std::printf("OpenSSL could not be loaded: 0x%08X\n", status);
        return 1;
    }
    OpenSSL::ZCertificate certificate(nullptr);
    if (!certificate.Load(PkiFile(L"checked.pfx").c_str(), L"test123", nullptr)) {
        std::printf("checked.pfx of the test PKI could not be loaded (tools/bench makes it)\n");
        return 1;
    }
    auto* context = static_cast<OpenSSL::ZCertificateContext*>(certificate.GetContext());
    const std::string stream = Stream();
    bool ok = true;

    // Taken in turn, so that both meet the same disturbances of the machine;
    // the handshakes are made before the clock starts.
    double raw = 1e9;
    double rawUnwiped = 1e9;
    double contexts = 1e9;
    for (int i = 0; i < repeats; ++i) {
        for (bool wipe : {true, false}) {
            std::unique_ptr<RawPair> rawPair;
            double& best = wipe ? raw : rawUnwiped;
            best = std::min(best, ZBench::BestSeconds(
                                      1, [&] { rawPair = std::make_unique<RawPair>(context, wipe); },
                                      [&] { ok = rawPair->Transfer(stream) && ok; }));
        }
        std::unique_ptr<ContextPair> ours;
        contexts = std::min(contexts, ZBench::BestSeconds(
                                          1, [&] { ours = std::make_unique<ContextPair>(context); },
                                          [&] { ok = ours->Transfer(stream) && ok; }));
    }
    ZHostServices host;
    auto openSsl = [&](bool isServer) {
        return ZAdoptRef<ZSslUserContextBase>(new OpenSSL::ZSslUserContext(isServer, isServer ? context : nullptr,
                                                                           policy));
    };
    auto clear = [](bool isServer) { return ZAdoptRef<ZSslUserContextBase>(new ZPassThroughContext(isServer)); };
    double stack = 1e9;
    double layer = 1e9;
    for (int i = 0; i < repeats; ++i) {
        for (bool encrypted : {true, false}) {
            const double seconds = encrypted ? StackSeconds(host, openSsl, stream) : StackSeconds(host, clear, stream);
            ok = seconds > 0 && ok;
            double& best = encrypted ? stack : layer;
            if (seconds > 0)
                best = std::min(best, seconds);
        }
    }
    host.Stop();
    if (!ok)
        std::printf("a run did not carry the whole stream\n");
    std::printf("%llu MiB, TLS 1.3, %zu-byte writes; the memory figures leave out the handshake, the stack's include "
                "its connect and handshake\n",
                static_cast<unsigned long long>(streamBytes >> 20), pieceBytes);
    ZBench::Report("contexts in memory", "raw loop, same wiping", contexts, raw);
    ZBench::Report("contexts in memory", "raw loop, no wiping", contexts, rawUnwiped);
    ZBench::Report("full stack over loopback", "raw loop, same wiping", stack, raw);
    ZBench::Report("full stack over loopback", "stack, no cryptography", stack, layer);
    std::printf("throughput: raw loop %.0f MB/s, contexts %.0f MB/s, full stack %.0f MB/s, without cryptography %.0f MB/s\n",
                MegabytesPerSecond(raw), MegabytesPerSecond(contexts), MegabytesPerSecond(stack),
                MegabytesPerSecond(layer));
    return ok ? 0 : 1;
}
