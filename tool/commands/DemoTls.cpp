// The TLS part of the demo, on loopback only: a TLS echo server of the
// demo's own with a self-signed certificate made for this run, and a client
// of each available provider reaching it through the CONNECT proxy, its
// server's certificate checked against the run's certificate as the only
// trusted root.
#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands/Demo.h"
#include "support/BlockingSocket.h"
#include "support/EchoConnection.h"
#include "support/Failure.h"
#include "support/Files.h"
#include "support/Output.h"
#include "support/Parse.h"
#include "support/Stack.h"
#include "support/Tls.h"
#include "support/Waiting.h"
#include "zhost/IHostListener.h"
#include "zhost/ZHostServices.h"
#include "zutils/ZCapiCertificateContext.h"
#include "zutils/ZCapiHandles.h"
#include "zutils/ZSslPolicy.h"
#include "zutils/ZSslSocket.h"

namespace tool::demo {

namespace {

// Bounds each client's Connect, which gets a deadline of its own.
constexpr double patienceSeconds = 30;
// Shared by the server and the clients, so both ends offer the same protocol versions. The clients
// add one more flag to it.
constexpr std::uint32_t policy = ZSslPolicy::Tls12 | ZSslPolicy::Tls13;
// Goes into the certificate's alternative name, the client's settings and the check of the report,
// so the three agree. The subject "CN=localhost" in Make is spelled out separately and has to be
// changed along with it.
constexpr const wchar_t* serverName = L"localhost";

// An encoded extension of the certificate.
struct Extension {
    // A string rather than a constant, because CERT_EXTENSION wants a writable char pointer. The
    // extension array points into both members, so an Extension must stay alive and unchanged
    // until the certificate is signed.
    std::string oid;
    std::vector<BYTE> value;
};

// Encodes in two passes: the first, without a buffer, gives the size, and the second fills out. On
// false the reason is still in GetLastError, which Make returns.
bool Encode(const char* type, const void* structure, std::vector<BYTE>& out)
{
    DWORD size = 0;
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, type, structure, 0, nullptr, nullptr, &size))
        return false;
    out.resize(size);
    return CryptEncodeObjectEx(X509_ASN_ENCODING, type, structure, 0, nullptr, out.data(), &size) != FALSE;
}

// A self-signed RSA certificate for "localhost" (server authentication)
// whose key lives in a key container of its own, made for this run and
// deleted with the object. No certificate store is touched.
class RunCertificate {
public:
    // Process id and tick count together give the container a name that differs from run to run.
    // Nothing is created until Make is called.
    RunCertificate()
        : container(L"zutils-demo-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64()))
    {
    }
    // The order matters: the certificate, which refers to the key's container, goes first, then
    // the handle to the container, then the container itself. Without keyMade the destructor could
    // delete a container that this object did not create. CRYPT_DELETEKEYSET yields no usable
    // handle, so deleted needs no release.
    ~RunCertificate()
    {
        certificate.reset();
        if (!keyMade)
            return;
        key.reset();
        HCRYPTPROV deleted = 0;
        CryptAcquireContextW(&deleted, container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_DELETEKEYSET);
    }
    RunCertificate(const RunCertificate&) = delete;
    RunCertificate& operator=(const RunCertificate&) = delete;

    // 0, or the failing step's platform code with the step in what.
    std::uint32_t Make(std::string& what)
    {
        // what is set ahead of each step, so an early return leaves the name of the step that
        // failed.
        what = "creating the key";
        if (!CryptAcquireContextW(key.put(), container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_NEWKEYSET))
            return GetLastError();
        // Set as soon as the container exists and before the key is generated, so the destructor
        // removes the container even if CryptGenKey fails.
        keyMade = true;
        HCRYPTKEY pair = 0;
        // Exportable: the TLS provider may read the key out of its container.
        if (!CryptGenKey(key.get(), AT_KEYEXCHANGE, (2048u << 16) | CRYPT_EXPORTABLE, &pair))
            return GetLastError();
        // Releases the handle only. The key pair stays in the container, where the signing step
        // finds it by name.
        CryptDestroyKey(pair);

        what = "encoding the certificate's name and extensions";
        std::vector<BYTE> name;
        DWORD nameSize = 0;
        // Called twice as in Encode, first for the size in bytes and then for the encoded name.
        // That name later serves as the certificate's subject.
        if (!CertStrToNameW(X509_ASN_ENCODING, L"CN=localhost, O=ZUtils demo", CERT_X500_NAME_STR, nullptr, nullptr,
                            &nameSize, nullptr))
            return GetLastError();
        name.resize(nameSize);
        if (!CertStrToNameW(X509_ASN_ENCODING, L"CN=localhost, O=ZUtils demo", CERT_X500_NAME_STR, nullptr, name.data(),
                            &nameSize, nullptr))
            return GetLastError();
        // The host name is also given as a DNS alternative name, which is where TLS clients look
        // for it in preference to the common name.
        CERT_ALT_NAME_ENTRY dns{};
        dns.dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
        dns.pwszDNSName = const_cast<wchar_t*>(serverName);
        CERT_ALT_NAME_INFO names{1, &dns};
        // A local array, because the usage list takes pointers to writable characters.
        char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
        char* usages[] = {serverAuth};
        CERT_ENHKEY_USAGE usage{1, usages};
        Extension alternative{szOID_SUBJECT_ALT_NAME2, {}};
        Extension keyUsage{szOID_ENHANCED_KEY_USAGE, {}};
        if (!Encode(X509_ALTERNATE_NAME, &names, alternative.value) || !Encode(X509_ENHANCED_KEY_USAGE, &usage, keyUsage.value))
            return GetLastError();
        // FALSE marks both extensions as not critical. The entries borrow the buffers of
        // alternative and keyUsage and copy nothing.
        CERT_EXTENSION extensions[] = {
            {alternative.oid.data(), FALSE, {static_cast<DWORD>(alternative.value.size()), alternative.value.data()}},
            {keyUsage.oid.data(), FALSE, {static_cast<DWORD>(keyUsage.value.size()), keyUsage.value.data()}},
        };
        CERT_EXTENSIONS list{2, extensions};

        what = "signing the certificate";
        CERT_NAME_BLOB subject{nameSize, name.data()};
        // Names the container instead of passing a handle. The created certificate keeps this
        // reference, through which Schannel later finds the private key, so the container has to
        // exist for as long as the server uses the certificate.
        CRYPT_KEY_PROV_INFO provider{};
        provider.pwszContainerName = const_cast<wchar_t*>(container.c_str());
        provider.pwszProvName = const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W);
        provider.dwProvType = PROV_RSA_AES;
        provider.dwKeySpec = AT_KEYEXCHANGE;
        char sha256[] = szOID_RSA_SHA256RSA;
        CRYPT_ALGORITHM_IDENTIFIER signature{sha256, {}};
        // With no times given, the certificate is valid from now for one year. The signature
        // algorithm is named explicitly as SHA-256 with RSA.
        certificate.reset(
            CertCreateSelfSignCertificate(0, &subject, 0, &provider, &signature, nullptr, nullptr, &list));
        return certificate ? 0 : GetLastError();
    }

    // The context stays owned by this object and is null until Make has succeeded.
    PCCERT_CONTEXT Get() const { return certificate.get(); }

private:
    std::wstring container;
    ZCryptProv key;
    bool keyMade = false;
    ZCertContext certificate;
};

// The run's certificate in a file of its own, as the trust anchors' source;
// removed with the object.
class AnchorFile {
public:
    // path is empty unless Write created the file, so a file that could not be created is not
    // deleted here.
    ~AnchorFile()
    {
        if (!path.empty())
            DeleteFileW(Wide(path).c_str());
    }

    std::uint32_t Write(PCCERT_CONTEXT certificate)
    {
        wchar_t base[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, base);
        const std::string name =
            Utf8(std::wstring(base, length)) + "zutils-demo-" + std::to_string(GetCurrentProcessId()) + ".cer";
        ZKernelHandle file;
        if (const std::uint32_t error = CreateForWriting(name, file); error != 0)
            return error;
        // Recorded before the content is written, so that a file left incomplete by a failed write
        // is removed as well.
        path = name;
        DWORD written = 0;
        // Writes the encoded certificate alone; the private key is not part of it.
        if (!WriteFile(file.get(), certificate->pbCertEncoded, certificate->cbCertEncoded, &written, nullptr))
            return GetLastError();
        // A write that succeeds but falls short counts as an error, since a cut certificate cannot
        // serve as an anchor.
        return written == certificate->cbCertEncoded ? 0 : ERROR_WRITE_FAULT;
    }

    const std::string& Path() const { return path; }

private:
    std::string path;
};

// Accepts every connection of the listener and echoes it over TLS,
// presenting the run's certificate through Schannel.
class TlsEchoServer : public ZUnknown<IHostAcceptSink> {
public:
    // Takes references of its own to both objects, so the caller may drop its references
    // independently.
    TlsEchoServer(IHostListener* listener, ZCertificateContextBase* certificate)
        : listener(listener, ZAddRef), certificate(certificate, ZAddRef)
    {
    }

    void Start()
    {
        // The sink comes first, so that the first accepted connection already has somewhere to go.
        // One accept is requested here, and OnAccept requests each following one.
        listener->SetSink(this);
        listener->Accept(0);
    }

    // Closes the listener and lets it go, which ends the hold the two have
    // on each other.
    void Stop()
    {
        // The reference is moved out under the lock, but Close runs after the lock is released, so
        // a callback that closing sets off can take the lock in OnAccept. That callback then finds
        // listener null and stops. A second Stop finds nothing to close.
        ZRef<IHostListener> stopping;
        {
            Monitor::Guard guard(lock);
            stopping = std::move(listener);
        }
        if (stopping)
            stopping->Close();
    }

    void OnAccept(std::uint64_t, std::uint32_t error, ISocket* socket) override
    {
        // A reference of its own keeps the listener alive through this call even if Stop runs
        // meanwhile on another thread. After an error or a Stop no further accept is requested,
        // which ends the chain.
        ZRef<IHostListener> current;
        {
            Monitor::Guard guard(lock);
            current = listener;
        }
        if (error != 0 || !current)
            return;
        ZRef<ZSslSocket> layer = ServerTlsLayer(socket, ZSslProviderSchannel, certificate.get(), policy);
        // The server keeps no list of its connections: its reference ends with this call, and Stop
        // closes the listener only. All connections are given the same tally.
        ZRef<EchoConnection> connection(new EchoConnection(layer.get(), layer.get(), tally, false), ZAdopt);
        connection->Start();
        current->Accept(0);
    }

private:
    Monitor lock;
    ZRef<IHostListener> listener;
    ZRef<ZCertificateContextBase> certificate;
    std::shared_ptr<Tally> tally = std::make_shared<Tally>();
};

// One provider's client through the proxy to the TLS server.
void ShowClient(Checks& checks, ZHostServices& host, const Endpoint& proxy, std::uint16_t port,
                const TlsProvider& provider, std::uint64_t total)
{
    const std::string label = std::string(provider.shown) + " client";
    // A provider that cannot be prepared is reported and skipped without a failed check, as this
    // can depend on the machine.
    if (const std::uint32_t error = PrepareProvider(provider); error != 0) {
        Line(label + ": not available here: " + MessageText(error) + " (" + HexCode(error) + ")");
        return;
    }
    TlsClientSettings settings;
    settings.kind = provider.kind;
    settings.policy = policy | ZSslPolicy::ApplicationChecksServer;
    settings.serverName = serverName;
    // The stack gets pointers to proxy and settings. settings is declared before it and so is
    // destroyed after it.
    SocketStack stack(host, &proxy, &settings);
    BlockingSocket socket(stack.Top());
    const std::uint32_t error = socket.Connect("localhost", port, Deadline::After(patienceSeconds));
    if (!checks.Check(error == 0, label + " connects: " + MessageText(error) + " (" + HexCode(error) + ")"))
        return;
    Line(label + ": raw socket -> CONNECT tunnel through " + proxy.Text() + " -> TLS to localhost:" +
         std::to_string(port));
    // Taken after Connect has succeeded, when there is a session to describe. The echo runs only
    // if the report says that the certificate was verified.
    const TlsReport report = DescribeTls(stack.Tls(), provider, TlsCheck{true, serverName});
    Print(TlsReportText(report, "    "));
    if (!checks.Check(report.verified, label + " verifies the run's certificate"))
        return;
    ShowEcho(checks, socket, label, total);
}

}  // namespace

// The steps build on each other: certificate, anchor file, trusted root, listener, server,
// clients. Early returns leave the clean-up to destructors, which run in reverse order, so anchors
// goes before the file it was installed from, and the certificate with its key container goes
// last.
void ShowTls(Checks& checks, ZHostServices& host, const Endpoint& proxy, std::uint64_t total)
{
    RunCertificate certificate;
    std::string what;
    const std::uint32_t made = certificate.Make(what);
    if (!checks.Check(made == 0, "the run's certificate: " + what + ": " + MessageText(made) + " (" + HexCode(made) + ")"))
        return;
    AnchorFile anchor;
    TrustAnchors anchors;
    // trusted carries the first error of the two steps, and Install is not tried on a file that
    // was not fully written.
    std::uint32_t trusted = anchor.Write(certificate.Get());
    if (trusted == 0)
        trusted = anchors.Install(anchor.Path());
    if (!checks.Check(trusted == 0, "the run's certificate as the trusted root: " + MessageText(trusted)))
        return;
    ZRef<IHostListener> listener(host.CreateListener(), ZAdopt);
    // Port 0 lets the system pick a free port, which GetPort gives afterwards. A null listener is
    // turned into an error code so that one check covers both cases.
    const std::uint32_t listening = listener ? listener->Listen("127.0.0.1", 0, 16) : ERROR_NOT_READY;
    if (!checks.Check(listening == 0, "the TLS server listens: " + MessageText(listening)))
        return;
    ZRef<ZCertificateContextBase> context(new CAPI::ZCertificateContext(certificate.Get()), ZAdopt);
    ZRef<TlsEchoServer> server(new TlsEchoServer(listener.get(), context.get()), ZAdopt);
    server->Start();
    Line(Format("TLS echo server (Schannel) on 127.0.0.1:%u with a certificate made for this run, "
                "trusted as the only root while the demo runs",
                listener->GetPort()));
    // The clients run one after the other, and a failure of the first does not keep the second
    // from running.
    for (const TlsProvider* provider : {&SchannelProvider(), &OpenSslProvider()})
        ShowClient(checks, host, proxy, listener->GetPort(), *provider, total);
    // ShowClient returns after a failed check, so this is reached then too.
    server->Stop();
}

}  // namespace tool::demo
