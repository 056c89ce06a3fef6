#pragma once

#include <cstddef>
#include <cstdint>

#include "zutils/ZExport.h"
#include "zutils/ZGenericProxySocket.h"
#include "zutils/ZHttpProxyAnswer.h"
#include "zutils/ZString.h"

// The proxy layer for HTTP proxies: it opens the tunnel with
// "CONNECT host:port HTTP/1.0" followed by an empty line, accepts the answer
// only with status 200 and then passes data through like its base, the
// bytes that came after the answer's header first. An IPv6 literal goes
// into the request in brackets ("CONNECT [::1]:443 HTTP/1.0"), as the
// request's authority form wants it. It does no proxy authentication.
//
// Outcomes of the attempt (OnConnect): ZUTILS_E_PROXY_CONNECTION_FAILED when
// the proxy cannot be reached or closes the connection before the header
// ends; ZUTILS_E_PROXY_AUTHENTICATION_REQUIRED for status 407;
// ZUTILS_E_PROXY_DESTINATION_UNREACHABLE for 502; ZUTILS_E_PROXY_TUNNEL_REFUSED
// for any other status, an answer that is not HTTP, a header longer than
// MaxAnswerHeader bytes, or a failed request write; a failed read its own
// error.
class ZUTILS_API ZHttpProxySocket : public ZGenericProxySocket {
public:
    static constexpr std::size_t MaxAnswerHeader = ZHttpProxyAnswer::MaxHeader;

    ZHttpProxySocket(IInternetAddress* proxyAddress, ISocket* below);
    ~ZHttpProxySocket() override;

    // Sets settingsError to ZUTILS_E_HTTP_PROXY_SETTINGS_INCOMPLETE when there
    // is no proxy address and the proxy host or port is missing.
    void CheckSettings() override;
    // The base's formatting, with an IPv6 literal put in brackets.
    std::uint32_t FormatRequest(const ZUnicodeString& host, std::uint16_t port) override;

    void OnRead(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer) override;
    void OnWrite(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer,
                 std::uint64_t bytes) override;
    void OnConnect(std::uint64_t cookie, std::uint32_t error) override;

    // Decodes backslash sequences: \b \e \n \r \t, one to three octal digits
    // (the byte of their value modulo 256), any other character as itself;
    // a backslash at the very end is dropped.
    static ZString Unescape(const ZString& text);

protected:
    // The proxy's answer as far as it has been read; guarded by the lock.
    ZHttpProxyAnswer answer;
};
