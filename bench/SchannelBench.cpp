#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <winsock2.h>
#include <windows.h>
#include <subauth.h>
#include <sspi.h>
#include <wincrypt.h>
#include <schannel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ZBenchSignal.h"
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
// run: bulk receive throughput against a loop of EncryptMessage and
// DecryptMessage over the same bytes, and the time to connect against a
// bare handshake in memory. The server's certificate is a self-signed one
// the run makes and removes again.

namespace {

constexpr std::size_t payloadBytes = 32u << 20;
constexpr std::size_t writeSize = 64 * 1024;
constexpr unsigned writesInFlight = 4;
constexpr int repeats = 5;
constexpr int connects = 20;
constexpr std::uint32_t policy = ZSslPolicy::Tls12 | ZSslPolicy::ApplicationChecksServer;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using ZBench::Signal;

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
// server and decrypt them at the client, record by record in place.
double RawRecordSeconds(RawProvider& provider, const std::string& payload)
{
    RawProvider::Pair pair;
    if (!provider.Handshake(pair))
        return -1;
    SecPkgContext_StreamSizes sizes{};
    if (QueryContextAttributesW(&pair.server, SECPKG_ATTR_STREAM_SIZES, &sizes) != SEC_E_OK)
        return -1;
    std::vector<std::uint8_t> record(sizes.cbHeader + sizes.cbMaximumMessage + sizes.cbTrailer);
    const auto start = Clock::now();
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
    }
    return SecondsSince(start);
}

double RawHandshakeSeconds(RawProvider& provider)
{
    const auto start = Clock::now();
    for (int i = 0; i < connects; ++i) {
        RawProvider::Pair pair;
        if (!provider.Handshake(pair))
            return -1;
    }
    return SecondsSince(start) / connects;
}

// The server on the host's listener: each accepted connection gets a
// Schannel server socket (or, for the transport alone, nothing above the
// raw socket) that sends the payload once connected, or only connects.
class Server : public ZUnknown<IHostAcceptSink> {
public:
    Server(ZHostServices& host, IUnknown* credentials, const std::string& payload, bool send)
        : host(host), credentials(credentials), payload(payload), send(send)
    {
    }

    class Sender;

    void OnAccept(std::uint64_t, std::uint32_t error, ISocket* raw) override;

    ZHostServices& host;
    IUnknown* credentials;
    const std::string& payload;
    bool send;
    std::mutex mutex;
    std::vector<ZRef<ZSslSocket>> sockets;
    std::vector<ZRef<ISocket>> plain;
    std::vector<ZRef<IUnknown>> sinks;
};

class Server::Sender : public ZUnknown<ISocketSink> {
public:
    Sender(ISocket* socket, const std::string& payload, bool send) : socket(socket), payload(payload), send(send) {}

    void OnConnect(std::uint64_t, std::uint32_t error) override
    {
        if (error != 0 || !send)
            return;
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
        if (offset >= payload.size())
            return;
        const std::size_t length = std::min(writeSize, payload.size() - offset);
        ZRef<IBuffer> chunk = ZAdoptRef<IBuffer>(new ZBasicBuffer(payload.data() + offset, length, false));
        offset += length;
        socket->Write(0, chunk.get());
    }

    ISocket* socket;
    const std::string& payload;
    const bool send;
    std::mutex mutex;
    std::size_t offset = 0;
};

void Server::OnAccept(std::uint64_t, std::uint32_t error, ISocket* raw)
{
    if (error != 0)
        return;
    if (credentials == nullptr) {
        ZRef<Sender> sender = ZAdoptRef(new Sender(raw, payload, send));
        raw->SetSink(sender.get());
        std::lock_guard lock(mutex);
        plain.push_back(ZShareRef(raw));
        sinks.push_back(ZRef<IUnknown>(static_cast<IUnknown*>(sender.get()), ZAddRef));
        sender->OnConnect(0, 0);
        return;
    }
    IUserContext* made = nullptr;
    if (CreateSslUserContext(ZSslProviderSchannel, true, nullptr, policy, &made) != 0)
        return;
    ZRef<ZSslUserContextBase> context(static_cast<ZSslUserContextBase*>(made), ZAdopt);
    context->SetSessionCache(credentials);
    ZRef<ZSslSocket> socket = ZAdoptRef(new ZSslSocket(raw, context.get(), nullptr, host.GetDispatcher()));
    ZRef<Sender> sender = ZAdoptRef(new Sender(socket.get(), payload, send));
    socket->SetSink(sender.get());
    socket->Negotiate(0);
    std::lock_guard lock(mutex);
    sockets.push_back(socket);
    sinks.push_back(ZRef<IUnknown>(static_cast<IUnknown*>(sender.get()), ZAddRef));
}

// The client at the top of the stack: it connects, then reads until
// expected bytes have come.
class Client : public ZUnknown<ISocketSink> {
public:
    explicit Client(std::uint64_t expected) : expected(expected) {}

    void OnConnect(std::uint64_t, std::uint32_t error) override
    {
        connectedAt = Clock::now();
        failure = error;
        connected.Set();
        if (error != 0 || expected == 0) {
            finished.Set();
            return;
        }
        top->Read(0, ZAdoptRef<IBuffer>(new ZBasicBuffer(std::size_t{16384}, false)).get());
    }
    void OnRead(std::uint64_t, std::uint32_t error, IBuffer* buffer) override
    {
        if (error != 0 || buffer->GetDataLength() == 0) {
            failure = error != 0 ? error : 0xFFFFFFFF;
            finished.Set();
            return;
        }
        if ((total += buffer->GetDataLength()) >= expected) {
            finished.Set();
            return;
        }
        top->Read(0, buffer);
    }
    void OnWrite(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}
    void OnReadOob(std::uint64_t, std::uint32_t, IBuffer*) override {}
    void OnWriteOob(std::uint64_t, std::uint32_t, IBuffer*, std::uint64_t) override {}

    ISocket* top = nullptr;
    const std::uint64_t expected;
    std::uint64_t total = 0;
    std::uint32_t failure = 0;
    Clock::time_point connectedAt;
    Signal connected;
    Signal finished;
};

// One connection through the whole stack (without TLS when credentials
// are null): seconds to connect and seconds from then until expected bytes
// arrived.
bool RunStack(ZHostServices& host, IInternetAddress* proxy, std::uint16_t port, IUnknown* credentials,
              std::uint64_t expected, double& connectSeconds, double& receiveSeconds)
{
    ZRef<ISocket> raw = ZAdoptRef(host.CreateSocket());
    ZRef<ISocket> top = ZAdoptRef<ISocket>(new ZHttpProxySocket(proxy, raw.get()));
    if (credentials != nullptr) {
        IUserContext* made = nullptr;
        if (CreateSslUserContext(ZSslProviderSchannel, false, nullptr, policy, &made) != 0)
            return false;
        ZRef<ZSslUserContextBase> context(static_cast<ZSslUserContextBase*>(made), ZAdopt);
        context->SetSessionCache(credentials);
        top = ZAdoptRef<ISocket>(new ZSslSocket(top.get(), context.get(), L"localhost", host.GetDispatcher()));
    }
    ZRef<Client> client = ZAdoptRef(new Client(expected));
    client->top = top.get();
    top->SetSink(client.get());
    const auto start = Clock::now();
    top->ConnectByName(0, "localhost", port, 0);
    const bool done = client->finished.Wait();
    const auto end = Clock::now();
    top->Close();
    if (!done || client->failure != 0)
        return false;
    connectSeconds = std::chrono::duration<double>(client->connectedAt - start).count();
    receiveSeconds = std::chrono::duration<double>(end - client->connectedAt).count();
    return true;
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

}

int main()
{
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

    // Each figure is the best of several runs, the three sides taken in
    // turns so that a change of the machine's load falls on all of them.
    int status = 0;
    for (bool bulk : {true, false}) {
        ZRef<IHostListener> listener(host.CreateListener(), ZAdopt);
        ZRef<IHostListener> plainListener(host.CreateListener(), ZAdopt);
        ZRef<Server> server = ZAdoptRef(new Server(host, serverCredentials.get(), payload, bulk));
        ZRef<Server> plainServer = ZAdoptRef(new Server(host, nullptr, payload, bulk));
        listener->SetSink(server.get());
        plainListener->SetSink(plainServer.get());
        if (listener->Listen("127.0.0.1", 0, 16) != 0 || plainListener->Listen("127.0.0.1", 0, 16) != 0) {
            std::printf("the listener does not listen\n");
            return 1;
        }
        const int runs = bulk ? 1 : connects;
        for (int i = 0; i < repeats * runs; ++i) {
            listener->Accept(0);
            plainListener->Accept(0);
        }
        // Mean seconds of the stack over runs connections: to connect, or
        // to receive the payload.
        auto stack = [&](IHostListener* to, IUnknown* credentials) {
            double sum = 0;
            for (int j = 0; j < runs; ++j) {
                double connect = 0, receive = 0;
                if (!RunStack(host, proxyAddress.get(), to->GetPort(), credentials, bulk ? payload.size() : 0, connect,
                              receive))
                    return -1.0;
                sum += bulk ? receive : connect;
            }
            return sum / runs;
        };
        double best[3] = {-1, -1, -1};
        for (int i = 0; i < repeats && status == 0; ++i) {
            const double figures[3] = {stack(listener.get(), clientCredentials.get()),
                                       stack(plainListener.get(), nullptr),
                                       bulk ? RawRecordSeconds(provider, payload) : RawHandshakeSeconds(provider)};
            for (int k = 0; k < 3; ++k) {
                if (figures[k] < 0)
                    status = 1;
                best[k] = best[k] < 0 ? figures[k] : std::min(best[k], figures[k]);
            }
        }
        listener->Close();
        plainListener->Close();
        if (status != 0) {
            std::printf("a run failed\n");
            break;
        }
        const double ours = best[0], transport = best[1], baseline = best[2];
        if (bulk) {
            const double mib = static_cast<double>(payloadBytes) / (1 << 20);
            std::printf("Schannel bulk receive, %zu MiB, best of %d:\n", payloadBytes >> 20, repeats);
            std::printf("  ours:      raw socket + proxy + TLS over loopback  %9.1f MiB/s\n", mib / ours);
            std::printf("  baseline:  EncryptMessage/DecryptMessage loop       %9.1f MiB/s\n", mib / baseline);
            std::printf("  transport: raw socket + proxy, no TLS               %9.1f MiB/s\n", mib / transport);
            std::printf("  throughput ratio ours/baseline: %.2f (goal at least 0.90); ours/transport: %.2f\n",
                        baseline / ours, transport / ours);
        } else {
            std::printf("Schannel connect, mean of %d connections, best of %d:\n", connects, repeats);
            std::printf("  ours:      raw socket + proxy + TLS handshake      %9.2f ms\n", ours * 1e3);
            std::printf("  baseline:  bare handshake in memory                %9.2f ms\n", baseline * 1e3);
            std::printf("  transport: raw socket + proxy, no TLS              %9.2f ms\n", transport * 1e3);
            std::printf("  time ratio ours/baseline: %.2f (goal at most 1.10); ours/(transport + baseline): %.2f\n",
                        ours / baseline, ours / (transport + baseline));
        }
    }
    proxy.Stop();
    host.Stop();
    return status;
}
