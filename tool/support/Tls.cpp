/*
 * Turns the state of a TLS socket into a report and renders it as text or JSON. DescribeTls asks
 * the socket for its credentials, copies what was negotiated, fetches the peer's certificate and
 * hands it to Verify, which converts it to the platform's form and calls VerifyServerCertificate.
 * An OpenSSL connection is thus judged by the same chain check as a Schannel one. TrustAnchors has
 * to be installed before that check and stay alive through it for its roots to count.
 */
#include "support/Tls.h"

#include <windows.h>
#include <wincrypt.h>

#include "support/Certificates.h"
#include "support/Failure.h"
#include "support/Output.h"
#include "zhost/ZOpenSslLoader.h"
#include "zutils/ISocketCredentials.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZCertificateBase.h"
#include "zutils/ZCertificateContextBase.h"
#include "zutils/ZCertificateFactory.h"
#include "zutils/ZCertificateTrust.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZSslPolicy.h"
#include "zutils/ZSslSocket.h"

namespace tool {

namespace {

const TlsProvider schannel{"schannel", "Schannel", ZSslProviderSchannel};
const TlsProvider openSsl{"openssl", "OpenSSL", ZSslProviderOpenSsl};

std::string Text(const ZUnicodeString& text)
{
    return Utf8(static_cast<const wchar_t*>(text));
}

// Joins the non-empty parts in the order of the table: a common name "a" and a country "b" give
// "CN=a, C=b". With all four empty it falls back to the display name.
std::string SubjectText(const ZCertificateInfo& info)
{
    std::string subject;
    const struct {
        const char* label;
        const ZUnicodeString& value;
    } parts[] = {{"CN", info.commonName}, {"O", info.organization}, {"OU", info.organizationalUnit}, {"C", info.country}};
    for (const auto& part : parts) {
        if (!part.value.IsEmpty())
            subject += (subject.empty() ? "" : ", ") + std::string(part.label) + "=" + Text(part.value);
    }
    return subject.empty() ? Text(info.displayName) : subject;
}

// The peer's certificate as the platform's form, which verifies chains.
ZRef<ZCertificateBase> PlatformForm(ZCertificateBase* certificate)
{
    ZCertificateContextBase* context = certificate->GetContext();
    // The caller keeps its own reference to this certificate, so ZAddRef takes another for the
    // returned one. The newly created certificate below arrives with a reference that ZAdopt takes
    // over; swapping the two would leak or release too early.
    if (context != nullptr && context->GetKind() == ZCertificateKindCapi)
        return ZRef<ZCertificateBase>(certificate, ZAddRef);
    ZBasicBuffer encoded(std::size_t{0}, false);
    ZCertificateBase* made = nullptr;
    // The encoding has to succeed before its bytes are used, which the short-circuit ensures.
    // Either failure gives null, which Verify turns into a verdict.
    if (!certificate->GetEncoded(&encoded) ||
        CreateCertificateFromEncoded(X509_ASN_ENCODING, encoded.GetData(),
                                     static_cast<unsigned>(encoded.GetDataLength()), &made) != 0)
        return nullptr;
    return ZRef<ZCertificateBase>(made, ZAdopt);
}

// The peer's certificate: the one in use, or the one a refused handshake
// ended with.
ZRef<ZCertificateBase> PeerCertificate(ISocketCredentials& credentials)
{
    ZRef<ZCertificateBase> peer;
    if (credentials.GetPeerCertificate(peer.put(), nullptr) && peer)
        return peer;
    // Only the certificate is wanted from this call. Its verdict is dropped because Verify makes
    // the judgement reported to the user.
    std::uint32_t verdict = 0;
    if (credentials.VerifyPeerCertificate(peer.put(), &verdict, nullptr) && peer)
        return peer;
    return nullptr;
}

void Verify(ZCertificateBase& peer, const TlsCheck& check, TlsReport& report)
{
    ZRef<ZCertificateBase> platform = PlatformForm(&peer);
    if (!platform) {
        // Returning here leaves verified false and verdictCode 0, so the text alone carries the
        // reason.
        report.verdict = "could not be verified (no platform form of the certificate)";
        return;
    }
    std::string why;
    report.verified = VerifyServerCertificate(*platform, check.chainFlags, check.serverName, why, report.verdictCode);
    report.verdict = report.verified
                         ? "verified" + (check.serverName.empty() ? std::string() : " for " + Utf8(check.serverName))
                         : "NOT verified: " + why;
}

}  // namespace

const TlsProvider& SchannelProvider()
{
    return schannel;
}

const TlsProvider& OpenSslProvider()
{
    return openSsl;
}

const TlsProvider& ProviderNamed(const std::string& name)
{
    // Any name other than "openssl", an unknown one included, gives Schannel; callers that want to
    // reject a bad name must do so beforehand.
    return name == openSsl.name ? openSsl : schannel;
}

std::uint32_t PrepareProvider(const TlsProvider& provider)
{
    return provider.kind == ZSslProviderOpenSsl ? ZLoadOpenSsl() : 0;
}

// An empty name is passed on as null, which leaves the name out of the check. On success why is
// cleared, so text from an earlier call does not survive.
bool VerifyServerCertificate(ZCertificateBase& certificate, unsigned chainFlags, const std::wstring& name,
                             std::string& why, std::uint32_t& code)
{
    ZCertificateStatus status;
    const bool verified = certificate.VerifyChain(chainFlags, ZCertificateChain::PolicySsl, ZCertificateChain::AuthServer,
                                                  name.empty() ? nullptr : name.c_str(), &status);
    // A status of kind 0 carries no reason, so its code is not passed on. A failure can therefore
    // come with code 0, and callers must go by the return value rather than by the code.
    code = status.kind != 0 ? status.code : 0;
    why = verified ? std::string()
                   : (status.kind != 0 ? WithoutTrailingSpace(Utf8(status.text)) : "no reason given") + " (" +
                         HexCode(code) + ")";
    return verified;
}

// A missing socket or credentials interface ends the report early with a verdict. After that each
// part is filled independently: a refused handshake may yield no protocol and still show a peer
// certificate.
TlsReport DescribeTls(ZSslSocket* socket, const TlsProvider& provider, const TlsCheck& check)
{
    TlsReport report;
    report.provider = provider.shown;
    report.checked = check.check;
    ZRef<ISocketCredentials> credentials;
    if (socket == nullptr || FAILED(socket->QueryInterface(IID_ISocketCredentials, reinterpret_cast<void**>(credentials.put()))) ||
        !credentials) {
        report.verdict = "no security context";
        return report;
    }
    std::uint32_t valid = 0;
    ZUnicodeString protocol;
    ZUnicodeString cipher;
    ZUnicodeString hash;
    ZUnicodeString exchange;
    std::uint32_t hashBits = 0;
    std::uint32_t exchangeBits = 0;
    // The texts are taken only if the call succeeds and bit 0 of valid is set. Otherwise protocol
    // stays empty, which the text form takes as nothing to show and the JSON form as null.
    if (credentials->GetConnectionInfo(&valid, &protocol, &cipher, &report.cipherBits, &hash, &hashBits, &exchange,
                                       &exchangeBits) &&
        (valid & 1) != 0) {
        report.protocol = Text(protocol);
        report.cipher = Text(cipher);
    }
    ZRef<ZCertificateBase> peer = PeerCertificate(*credentials);
    if (peer) {
        ZCertificateInfo info;
        if (peer->GetInfo(info, 0)) {
            report.hasPeer = true;
            report.subject = SubjectText(info);
            report.issuer = Text(info.issuerCommonName);
            report.expires = Text(info.validTo);
        }
    }
    // The verdict depends on having the certificate, not on hasPeer, so one whose details could
    // not be read is still judged.
    if (!check.check)
        report.verdict = "not checked";
    else if (!peer)
        report.verdict = "NOT verified: the peer's certificate is not at hand";
    else
        Verify(*peer, check, report);
    return report;
}

// Each line depends on its own field, so a report without a protocol still prints its verdict. An
// empty report gives an empty string.
std::string TlsReportText(const TlsReport& report, const std::string& indent)
{
    std::string text;
    if (!report.protocol.empty())
        text += indent + report.provider + ": " + report.protocol + ", cipher " + report.cipher + " (" +
                std::to_string(report.cipherBits) + " bits)\n";
    if (report.hasPeer)
        text += indent + "peer certificate: " + report.subject + "; issued by " + report.issuer + "; expires " +
                report.expires + "\n";
    if (!report.verdict.empty())
        text += indent + "certificate: " + report.verdict + "\n";
    return text;
}

Json TlsReportJson(const TlsReport& report)
{
    // Absent values become JSON null instead of dropping out, so these keys are present in every
    // report. Only verdictCode is left out, when it is 0.
    Json json = {{"provider", report.provider},
                 {"protocol", report.protocol.empty() ? Json() : Json(report.protocol)},
                 {"cipher", report.cipher.empty() ? Json() : Json(report.cipher)},
                 {"cipherBits", report.cipherBits}};
    json["peerCertificate"] = report.hasPeer ? Json{{"subject", report.subject},
                                                    {"issuer", report.issuer},
                                                    {"expires", report.expires}}
                                             : Json();
    json["checked"] = report.checked;
    // Null keeps "not checked" apart from false, which means the check was made and failed.
    json["verified"] = report.checked ? Json(report.verified) : Json();
    json["verdict"] = report.verdict;
    if (report.verdictCode != 0)
        json["verdictCode"] = report.verdictCode;
    return json;
}

int LoadPresentedCertificate(const std::string& spec, PasswordOptions& password, const TlsProvider& provider,
                             LoadedCertificate& out)
{
    ZUnicodeString secret;
    std::string what;
    if (const std::uint32_t error = ObtainPassword(password, secret, what); error != 0)
        return ReportFailure(what, error);
    // The certificate is loaded in the form that the provider works with: the platform's for
    // Schannel, OpenSSL's own for the other.
    const std::uint32_t kind = provider.kind == ZSslProviderSchannel ? ZCertificateKindCapi : ZCertificateKindOpenSsl;
    if (!LoadCertificate(spec, secret, out, kind))
        return ReportFailure(out.record);
    if (out.certificate->GetContext() == nullptr)
        return ReportFailure(spec + ": the certificate holds no context to present");
    return exitOk;
}

TrustAnchors::~TrustAnchors()
{
    if (installed)
        ZRemoveTrustAnchors();
}

std::uint32_t TrustAnchors::Install(const std::string& file)
{
    const unsigned error = ZInstallTrustAnchors(Wide(file).c_str());
    // Once true, the flag survives a later failed call. After results 0 and then 5 it is still
    // true, so the destructor removes the anchors; an object that never succeeded removes nothing.
    installed = installed || error == 0;
    return error;
}

}  // namespace tool
