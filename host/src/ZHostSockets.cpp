/*
 * Checks, resolves and prepares what a TCP connect needs, reporting each failure as a returned
 * code instead of throwing. A destination starts as host text or an address object; text is tried
 * as a numeric address first and goes to the blocking resolver only if that fails. Address checks
 * compare family and raw bytes, and the port plays no part in them. Socket creation is separate
 * from these checks, so a caller has to run them before it connects. The only state kept between
 * calls is the connect seam pointer.
 */
#include "ZHostSockets.h"

#include <ws2tcpip.h>

#include <atomic>
#include <cstring>

#include "zutils/IInternetAddress.h"
#include "zutils/IReportMessageParams.h"
#include "zutils/ZAddressIPv4.h"
#include "zutils/ZAddressIPv6.h"
#include "zutils/ZBaseHostnameResolver.h"
#include "zutils/ZUnknown.h"
#include "zseam/ZHostConnectSeam.h"

#include "ZHostErrors.h"

namespace {

std::atomic<ZHostConnectSeam> connectSeam{nullptr};

// A set IPv4 or IPv6 address.
std::uint32_t CheckUsable(IInternetAddress* address)
{
    if (address == nullptr || !address->IsValid())
        return ZHostSocketError(WSAEINVAL);
    const std::uint32_t family = address->GetFamily();
    if (family != AF_INET && family != AF_INET6)
        return ZHostSocketError(WSAEAFNOSUPPORT);
    return 0;
}

}  // namespace

// Returns the seam that was installed before, so a caller can put it back later; null removes the
// current one.
ZHostConnectSeam ZSetHostConnectSeam(ZHostConnectSeam seam)
{
    return connectSeam.exchange(seam);
}

std::uint32_t ZHostCheckLoopback(IInternetAddress* address)
{
    if (const std::uint32_t error = CheckUsable(address); error != 0)
        return error;
    const std::uint32_t family = address->GetFamily();
    static const std::uint8_t loopback4[4] = {127, 0, 0, 1};
    static const std::uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const void* bytes = nullptr;
    std::uint32_t length = 0;
    if (!address->GetAddressBytes(&bytes, &length))
        return ZHostSocketError(WSAEINVAL);
    const void* allowed = family == AF_INET ? static_cast<const void*>(loopback4) : loopback6;
    const std::uint32_t allowedLength = family == AF_INET ? sizeof loopback4 : sizeof loopback6;
    // Comparing the lengths first keeps memcmp within both arrays.
    if (length != allowedLength || std::memcmp(bytes, allowed, length) != 0)
        return ZHostSocketError(WSAEACCES);
    return 0;
}

std::uint32_t ZHostCheckDestination(ZHostDestinations rule, IInternetAddress* address)
{
    return rule == ZHostDestinations::Any ? CheckUsable(address) : ZHostCheckLoopback(address);
}

std::uint32_t ZHostConnectSeamAnswer(IInternetAddress* address)
{
    // Loaded once, so the null test and the call use the same pointer even if another thread swaps
    // the seam in between.
    const ZHostConnectSeam seam = connectSeam.load();
    return seam != nullptr ? seam(address) : 0;
}

std::uint32_t ZHostParseNumeric(const char* host, std::uint16_t port, ZRef<IInternetAddress>& out)
{
    out.reset();
    if (host == nullptr)
        return ZHostSocketError(WSAEINVAL);
    ZRef<IInternetAddress> parsed = ZAdoptRef<IInternetAddress>(new ZAddressIPv4);
    if (!parsed->Parse(host, port)) {
        parsed = ZAdoptRef<IInternetAddress>(new ZAddressIPv6);
        // What a numeric-only lookup answers for any other text.
        if (std::strchr(host, ':') == nullptr || !parsed->Parse(host, port))
            return ZHostSocketError(WSAHOST_NOT_FOUND);
    }
    out = std::move(parsed);
    return 0;
}

namespace {

// Keeps the outcome of one synchronous lookup: the code, and a reference to
// the first address found that the rule allows. Lives on the caller's stack.
class FirstAllowedAddress : public ZUnknown<IHostnameResolverSink> {
public:
    explicit FirstAllowedAddress(ZHostDestinations rule) : rule(rule) {}

    void OnResolved(std::uint64_t, IReportMessageParams* error, const ResolveResults& results) override
    {
        code = error != nullptr ? error->GetCode() : ZHostSocketError(WSAEINVAL);
        if (code != 0)
            return;
        for (const ZRef<IInternetAddress>& candidate : results.addresses) {
            if (ZHostCheckDestination(rule, candidate.get()) == 0) {
                address = candidate;
                return;
            }
        }
        code = ZHostSocketError(WSAEACCES);
    }

    // Empty because the object is a local variable, which must not be freed through its reference
    // count.
    void DeleteThis() override {}

    const ZHostDestinations rule;
    // Starts as a failure, so a lookup that never reports is not taken for a success.
    std::uint32_t code = ZHostSocketError(WSAEINVAL);
    ZRef<IInternetAddress> address;
};

}  // namespace

std::uint32_t ZHostResolveDestination(ZHostDestinations rule, const char* host, std::uint16_t port,
                                      ZRef<IInternetAddress>& out)
{
    if (host == nullptr)
        return ZHostSocketError(WSAEINVAL);
    if (ZHostParseNumeric(host, port, out) == 0)
        return 0;
    SimpleResolver resolver;
    FirstAllowedAddress found(rule);
    // The result is read right after this call, which relies on the sink being called before
    // Resolve returns.
    resolver.Resolve(&found, 0, host, port, 0, IPPROTO_TCP);
    if (found.code != 0)
        return found.code;
    out = std::move(found.address);
    return 0;
}

std::uint32_t ZHostCreateSocket(int family, ZOwnedSocket& out)
{
    out.reset(WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                         WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!out)
        return ZHostSocketError(static_cast<unsigned>(WSAGetLastError()));
    return 0;
}

std::uint32_t ZHostCreateBoundSocket(int family, ZOwnedSocket& out)
{
    const std::uint32_t error = ZHostCreateSocket(family, out);
    if (error != 0)
        return error;
    sockaddr_storage any{};
    // Zeroed storage already holds the unspecified address and port 0, for which bind picks a free
    // port; only the family has to be set.
    any.ss_family = static_cast<ADDRESS_FAMILY>(family);
    const int length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(out.get(), reinterpret_cast<const sockaddr*>(&any), length) != 0) {
        // Saved before the reset, since closing the socket may overwrite the thread's last error.
        const int code = WSAGetLastError();
        out.reset();
        return ZHostSocketError(static_cast<unsigned>(code));
    }
    return 0;
}

std::uint32_t ZHostExtensionFunction(SOCKET socket, GUID id, void*& function)
{
    function = nullptr;
    DWORD bytes = 0;
    // With no overlapped structure the request finishes within the call, so the local variables it
    // writes to stay valid.
    if (WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function,
                 &bytes, nullptr, nullptr) != 0)
        return ZHostSocketError(static_cast<unsigned>(WSAGetLastError()));
    return function != nullptr ? 0 : ZHostSocketError(WSAEOPNOTSUPP);
}
