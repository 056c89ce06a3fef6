/*
 * Answers questions about a connection from OpenSSL's own state: its certificates, the
 * verification result, the current cipher, the ciphers it may use and the session to resume.
 * Cipher details come from the text of SSL_CIPHER_description, from which the helpers cut the Enc,
 * Mac and Kx values. Without a connection these queries fail or answer false or 0, except that
 * GetSessionCache can fall back on a stored session. GetSessionCache bundles the SSL_CTX, session
 * and target name, and SetSessionCache takes such a bundle over, which must happen before the
 * handshake starts.
 */
#include "zutils/ZOpenSslUserContext.h"

#include <windows.h>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "openssl/ZOpenSsl.h"
#include "zutils/ZCertificateOpenSsl.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"

namespace {

// A null out means the caller does not want this value.
template <class T>
void Set(T* out, T value)
{
    if (out != nullptr)
        *out = std::move(value);
}

struct Protocol {
    std::uint32_t bit;
    int version;
    const char* name;
};

// The policy bits, OpenSSL's version numbers and the names OpenSSL gives
// them, in the table's order.
const Protocol kProtocols[] = {
    {ZSslPolicy::Ssl30, SSL3_VERSION, "SSLv3"},     {ZSslPolicy::Tls10, TLS1_VERSION, "TLSv1.0"},
    {ZSslPolicy::Tls11, TLS1_1_VERSION, "TLSv1.1"}, {ZSslPolicy::Tls12, TLS1_2_VERSION, "TLSv1.2"},
    {ZSslPolicy::Tls13, TLS1_3_VERSION, "TLSv1.3"},
};

// Returns a pointer into the static table, or null when the name is null or not listed there.
const Protocol* ProtocolByName(const char* name)
{
    for (const Protocol& protocol : kProtocols) {
        if (name != nullptr && std::strcmp(name, protocol.name) == 0)
            return &protocol;
    }
    return nullptr;
}

// The value after "<key>=" in a cipher description, up to the next space.
std::string DescriptionValue(const std::string& description, const char* key)
{
    // The leading space keeps a key from matching the end of a longer word. In " AES128-SHA
    // Enc=AES(128) Mac=SHA1" the key "Enc" gives "AES(128)". A missing key gives an empty string.
    const std::string marker = std::string(" ") + key + "=";
    const std::size_t start = description.find(marker);
    if (start == std::string::npos)
        return std::string();
    const std::size_t from = start + marker.size();
    // The newline counts as an end too, because OpenSSL closes the description with one.
    const std::size_t end = description.find_first_of(" \n", from);
    return description.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::string Description(const SSL_CIPHER* cipher)
{
    char text[256] = {};
    const char* written = ZOpenSsl().SSL_CIPHER_description(cipher, text, sizeof text);
    // The added space lets DescriptionValue find a key even at the very start. Empty means that
    // OpenSSL gave no description.
    return written != nullptr ? std::string(" ") + written : std::string();
}

// "AESGCM(256)" as the name and the strength.
void SplitStrength(const std::string& value, std::string& name, std::uint32_t& strength)
{
    // For "AESGCM(256)" open is 6, the name is the first six characters and strtoul stops at the
    // closing bracket. A value without a bracket becomes the name as a whole, with strength 0.
    const std::size_t open = value.find('(');
    name = value.substr(0, open);
    strength = open == std::string::npos ? 0 : static_cast<std::uint32_t>(std::strtoul(value.c_str() + open + 1, nullptr, 10));
}

// The MAC of a cipher: "AEAD" for an AEAD cipher, else the last part of the
// cipher's name, a bare "SHA" meaning SHA-1.
std::string MacName(const SSL_CIPHER* cipher, const std::string& description)
{
    if (DescriptionValue(description, "Mac") == "AEAD")
        return "AEAD";
    const char* name = ZOpenSsl().SSL_CIPHER_get_name(cipher);
    const std::string text = name != nullptr ? name : "";
    // "ECDHE-RSA-AES128-SHA256" gives "SHA256" and "AES128-SHA" gives "SHA1". A name without a
    // separator is returned whole.
    const std::size_t last = text.find_last_of("-_");
    const std::string part = last == std::string::npos ? text : text.substr(last + 1);
    return part == "SHA" ? "SHA1" : part;
}

// Names must match exactly. Others, "AEAD" among them, give 0, which GetConnectionInfo takes to
// mean that there is no hash strength to report.
std::uint32_t HashStrength(const std::string& name)
{
    const struct {
        const char* name;
        std::uint32_t bits;
    } hashes[] = {{"MD5", 128}, {"SHA1", 160}, {"SHA224", 224}, {"SHA256", 256}, {"SHA384", 384}, {"SHA512", 512}};
    for (const auto& hash : hashes) {
        if (name == hash.name)
            return hash.bits;
    }
    return 0;
}

ZUnicodeString Wide(const std::string& text)
{
    return ZUnicodeString(text.c_str());
}

// Adds a name once, keeping the order of first appearance.
void Join(std::vector<std::string>& names, const std::string& name)
{
    for (const std::string& known : names) {
        if (known == name)
            return;
    }
    names.push_back(name);
}

// "TLSv1.2" and "TLSv1.3" become "TLSv1.2,TLSv1.3"; an empty list gives an empty string.
ZUnicodeString Joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ",") + name;
    return Wide(text);
}

void Report(IReportMessageParams* error, std::uint32_t status)
{
    if (error != nullptr)
        error->Reset(status);
}

}

namespace OpenSSL {

// Expects the caller to hand over a certificate reference of its own. Null, as when the peer sent
// no certificate, is reported as missing credentials, and *out is then left as the caller set it.
bool ZSslUserContext::WrapCertificate(X509* certificate, ZCertificateBase** out, IReportMessageParams* error)
{
    if (certificate == nullptr) {
        Report(error, static_cast<std::uint32_t>(SEC_E_NO_CREDENTIALS));
        return Fail(static_cast<std::uint32_t>(SEC_E_NO_CREDENTIALS));
    }
    auto context = ZAdoptRef(new ZCertificateContext(certificate, nullptr));
    *out = new ZCertificate(context.get());
    Report(error, 0);
    Record(0);
    return true;
}

bool ZSslUserContext::GetPeerCertificate(ZCertificateBase** out, IReportMessageParams* error)
{
    *out = nullptr;
    if (!ssl) {
        Report(error, static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE));
        return Fail(static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE));
    }
    return WrapCertificate(ZOpenSsl().SSL_get1_peer_certificate(ssl.get()), out, error);
}

bool ZSslUserContext::GetLocalCertificate(ZCertificateBase** out, IReportMessageParams* error)
{
    *out = nullptr;
    if (!ssl) {
        Report(error, static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE));
        return Fail(static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE));
    }
    // SSL_get_certificate only lends its pointer, so a reference is taken for WrapCertificate.
    // SSL_get1_peer_certificate already returns one.
    return WrapCertificate(ZShareX509(ZOpenSsl().SSL_get_certificate(ssl.get())).detach(), out, error);
}

// A true result means that there was a certificate to judge, not that it passed: the verdict is in
// *messageId, which must not be null. The certificate and the detail are optional.
bool ZSslUserContext::VerifyPeerCertificate(ZCertificateBase** certificate, std::uint32_t* messageId,
                                            IReportMessageParams** detail)
{
    const ZOpenSslFunctions& api = ZOpenSsl();
    if (certificate != nullptr)
        *certificate = nullptr;
    if (detail != nullptr)
        *detail = nullptr;
    ZRef<ZCertificateBase> peer;
    ZReportMessageParams failure;
    if (!GetPeerCertificate(peer.put(), &failure)) {
        *messageId = ZUTILS_I_CERTIFICATE_NOT_VERIFIED;
        if (detail != nullptr)
            *detail = new ZReportMessageParams(lastError);
        return false;
    }
    // OpenSSL also reports X509_V_OK when the peer presented no certificate, which is why the
    // certificate is fetched first.
    const long result = api.SSL_get_verify_result(ssl.get());
    *messageId = result == X509_V_OK ? ZUTILS_I_CERTIFICATE_VERIFIED : ZUTILS_I_CERTIFICATE_NOT_VERIFIED;
    if (detail != nullptr) {
        auto* record = new ZReportMessageParams(ZUTILS_I_CERTIFICATE_VERIFICATION_RESULT, ZLibraryModule());
        // A recorded verification supplies the text and status of the detail, else OpenSSL's
        // result does. *messageId follows OpenSSL's result in both cases.
        if (verifyRecorded) {
            record->AddInsert(static_cast<const wchar_t*>(verifyText));
            record->AddFormattedInsert(L"%1!d!", static_cast<unsigned long>(verifyStatus));
        } else {
            const char* text = api.X509_verify_cert_error_string(result);
            record->AddInsert(text != nullptr ? text : "");
            record->AddFormattedInsert(L"%1!ld!", static_cast<unsigned long>(result));
        }
        *detail = record;
    }
    if (certificate != nullptr)
        *certificate = peer.detach();
    return true;
}

bool ZSslUserContext::GetConnectionInfo(std::uint32_t* valid, ZUnicodeString* protocolName,
                                        ZUnicodeString* cipherName, std::uint32_t* cipherStrength,
                                        ZUnicodeString* hashName, std::uint32_t* hashStrength,
                                        ZUnicodeString* exchangeName, std::uint32_t* exchangeStrength)
{
    const ZOpenSslFunctions& api = ZOpenSsl();
    // Callers ask for the parts they want: the others are null.
    Set<std::uint32_t>(valid, 0);
    const SSL_CIPHER* cipher = ssl ? api.SSL_get_current_cipher(ssl.get()) : nullptr;
    const std::string description = cipher != nullptr ? Description(cipher) : std::string();
    // Covers a missing connection, a cipher not yet agreed on and a failed description alike;
    // *valid is then 0 and the other outputs are untouched.
    if (description.empty())
        return Fail(ZUTILS_E_NO_CIPHER_DESCRIPTION);
    const int version = api.SSL_version(ssl.get());
    std::string protocol;
    for (const Protocol& known : kProtocols) {
        if (known.version == version)
            protocol = known.name;
    }
    std::string name;
    std::uint32_t strength = 0;
    SplitStrength(DescriptionValue(description, "Enc"), name, strength);
    // Bit 2 is added only for a hash of known strength: a SHA256 MAC gives 7, an AEAD cipher 5
    // with a hash strength of 0.
    std::uint32_t parts = 1 | 4;
    const std::string mac = MacName(cipher, description);
    const std::uint32_t macStrength = HashStrength(mac);
    if (macStrength != 0)
        parts |= 2;
    // Both ends measure the server's key: a server looks at its own certificate, a client at the
    // peer's. Each branch yields a reference that holder releases. Without a certificate the
    // exchange strength is 0.
    X509* keyHolder = isServer ? ZShareX509(api.SSL_get_certificate(ssl.get())).detach()
                               : api.SSL_get1_peer_certificate(ssl.get());
    ZOwnedX509 holder(keyHolder);
    ZOwnedEvpPkey key(holder ? api.X509_get_pubkey(holder.get()) : nullptr);
    Set(protocolName, Wide(protocol));
    Set(cipherName, Wide(name));
    Set(cipherStrength, strength);
    Set(hashName, Wide(mac));
    Set(hashStrength, macStrength);
    Set(exchangeName, Wide(DescriptionValue(description, "Kx")));
    Set<std::uint32_t>(exchangeStrength, key ? static_cast<std::uint32_t>(api.EVP_PKEY_get_bits(key.get())) : 0);
    Set(valid, parts);
    Record(0);
    return true;
}

bool ZSslUserContext::GetSupportedParameters(std::uint32_t* protocols, ZUnicodeString* protocolNames,
                                             ZUnicodeString* algorithmNames, std::uint32_t* minimumStrength,
                                             std::uint32_t* maximumStrength)
{
    const ZOpenSslFunctions& api = ZOpenSsl();
    *protocols = 0;
    *minimumStrength = 0;
    *maximumStrength = 0;
    if (!ssl)
        return Fail(static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE));
    // The typed cipher stack is a generic OPENSSL_STACK underneath, which the untyped stack
    // functions called here need.
    const auto* ciphers = reinterpret_cast<const OPENSSL_STACK*>(api.SSL_get_ciphers(ssl.get()));
    std::vector<std::string> versions;
    std::vector<std::string> algorithms;
    const int count = ciphers != nullptr ? api.OPENSSL_sk_num(ciphers) : 0;
    for (int i = 0; i < count; ++i) {
        const auto* cipher = static_cast<const SSL_CIPHER*>(api.OPENSSL_sk_value(ciphers, i));
        // This is the version that introduced the cipher, so the result describes the cipher list
        // and not the range of versions the connection allows.
        if (const Protocol* protocol = ProtocolByName(api.SSL_CIPHER_get_version(cipher))) {
            Join(versions, protocol->name);
            *protocols |= protocol->bit;
        }
        const std::string description = Description(cipher);
        std::string algorithm;
        std::uint32_t ignored = 0;
        SplitStrength(DescriptionValue(description, "Enc"), algorithm, ignored);
        if (!algorithm.empty())
            Join(algorithms, algorithm);
        // MAC names share the list with the encryption names, so an AEAD cipher adds "AEAD" beside
        // its algorithm.
        Join(algorithms, MacName(cipher, description));
        // The first cipher sets the minimum, which would otherwise stay at its initial 0.
        // Strengths of 256, 128 and 256 give 128 and 256.
        const auto bits = static_cast<std::uint32_t>(api.SSL_CIPHER_get_bits(cipher, nullptr));
        *minimumStrength = i == 0 ? bits : std::min(*minimumStrength, bits);
        *maximumStrength = std::max(*maximumStrength, bits);
    }
    // An empty cipher list ends here. The name outputs are written only on success, but the mask
    // and strengths may already have changed.
    if (versions.empty())
        return Fail(ZUTILS_E_NO_PROTOCOL_NAMES);
    if (algorithms.empty())
        return Fail(ZUTILS_E_NO_ALGORITHM_NAMES);
    *protocolNames = Joined(versions);
    *algorithmNames = Joined(algorithms);
    Record(0);
    return true;
}

// Names follow the table's order, oldest version first; bits that the table does not list are
// ignored.
ZUnicodeString ZSslUserContext::GetProtocolNames(std::uint32_t mask)
{
    std::vector<std::string> names;
    for (const Protocol& protocol : kProtocols) {
        if ((mask & protocol.bit) != 0)
            names.push_back(protocol.name);
    }
    return Joined(names);
}

// Says only that the current cipher has a key length above 0, so it is false before a cipher is
// agreed on and for ciphers that do not encrypt. The peer's certificate plays no part.
bool ZSslUserContext::IsSecure()
{
    const SSL_CIPHER* cipher = ssl ? ZOpenSsl().SSL_get_current_cipher(ssl.get()) : nullptr;
    return cipher != nullptr && ZOpenSsl().SSL_CIPHER_get_bits(cipher, nullptr) > 0;
}

// Without a connection both answers are negative: 0 is returned and *beforeTls13 is false.
std::uint32_t ZSslUserContext::WasSessionResumed(bool* beforeTls13)
{
    if (beforeTls13 != nullptr)
        *beforeTls13 = ssl && ZOpenSsl().SSL_version(ssl.get()) < TLS1_3_VERSION;
    return ssl && ZOpenSsl().SSL_session_reused(ssl.get()) != 0 ? 1 : 0;
}

bool ZSslUserContext::GetSessionCache(IUnknown** out)
{
    *out = nullptr;
    // Taken now rather than at the end of the handshake: TLS 1.3 tickets
    // arrive after it.
    ZOwnedSslSession current(ssl ? ZOpenSsl().SSL_get1_session(ssl.get()) : ZShareSslSession(session.get()).detach());
    // A session is resumed on an SSL_CTX, so neither is of use without the other. The cache object
    // takes its own shares, and current gives up its reference on return.
    if (!sslContext || !current)
        return Fail(ZUTILS_E_NO_SESSION_TO_CACHE);
    *out = new ZSslSessionCache(isServer, sslContext.get(), current.get(), targetName);
    Record(0);
    return true;
}

void ZSslUserContext::SetSessionCache(IUnknown* holder)
{
    ZRef<ZSslSessionCacheBase> accepted = AcceptSessionCache(holder);
    if (!accepted)
        return;
    // Too late to change the SSL_CTX or session: the present ones stay in place.
    if (handshakeStarted) {
        Record(ERROR_INVALID_STATE);
        return;
    }
    // The cast is unchecked and relies on AcceptSessionCache having turned away caches of another
    // kind.
    const auto* cache = static_cast<const ZSslSessionCache*>(accepted.get());
    sslContext = ZShareSslCtx(cache->GetContext());
    session = ZShareSslSession(cache->GetSession());
    sessionTarget = cache->GetTargetName();
    // The connection is made on the shared SSL_CTX by the first handshake
    // step, once the target is known.
    FreeConnection();
    Record(0);
}

// Takes shares of the context and session instead of the caller's references, so the cache can
// outlive the connection it came from.
ZSslSessionCache::ZSslSessionCache(bool isServer, SSL_CTX* context, SSL_SESSION* session,
                                   const ZUnicodeString& targetName)
    : ZSslSessionCacheBase(ZSslProviderOpenSsl, isServer), context(ZShareSslCtx(context)),
      session(ZShareSslSession(session)), targetName(targetName)
{
}

ZSslSessionCache::~ZSslSessionCache() = default;

}
