#pragma once

#include <cstdint>
#include <list>

#include <unknwn.h>

#include "zutils/IInternetAddress.h"
#include "zutils/ZExport.h"
#include "zutils/ZRef.h"
#include "zutils/ZString.h"

struct IReportMessageParams;

// What a lookup found. Each element of addresses holds one reference,
// released with the structure; a copy references the same addresses again.
struct ZUTILS_API ResolveResults {
    // Forward: the canonical name the platform reported (empty if none).
    // Reverse: the host name found.
    ZString name;
    // At most one extra name, derived from the queried and canonical names.
    std::list<ZString> aliases;
    // In the order the platform returned them.
    std::list<ZRef<IInternetAddress>> addresses;

    // Releases every address and empties all three fields.
    void Clear();
};

// Receives the outcome of one request. error and results are destroyed when
// the request call returns: copy what must be kept.
struct IHostnameResolverSink : IUnknown {
    // error is never null; its code is 0 on success.
    virtual void OnResolved(std::uint64_t cookie, IReportMessageParams* error,
                            const ResolveResults& results) = 0;
};

// Turns host names into endpoints and endpoints into names.
struct IHostnameResolver : IUnknown {
    // Every address carries port. protocol 6 (TCP) asks for stream entries,
    // 17 (UDP) for datagram entries, 0 for any. reserved is not used.
    virtual void Resolve(IHostnameResolverSink* sink, std::uint64_t cookie, const char* host,
                         std::uint16_t port, std::uint64_t reserved, std::uint32_t protocol) = 0;
    // Stops the request started with this sink and cookie, if it is still
    // running; a resolver that finishes its requests inside the call has
    // nothing to stop.
    virtual void CancelResolve(IHostnameResolverSink* sink, std::uint64_t cookie) = 0;
    // The host name registered for address; results.addresses holds a copy
    // of address.
    virtual void ReverseResolve(IHostnameResolverSink* sink, std::uint64_t cookie,
                                IInternetAddress* address) = 0;
};
