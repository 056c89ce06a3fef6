#include <winsock2.h>
#include <ws2tcpip.h>

#include "zutils/ZBaseHostnameResolver.h"

#include "zutils/IInternetAddress.h"
#include "zutils/MapSocketError.h"
#include "zutils/ZModuleHandles.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"
#include "zutils/ZUnicodeString.h"

#include "net/ZAddrinfoList.h"

namespace {

constexpr int idnBufferUnits = 1024;
constexpr DWORD hostBufferBytes = 1025;

struct ResolverErrorRow {
    int platform;
    unsigned library;
};

constexpr ResolverErrorRow resolverErrors[] = {
    {WSAHOST_NOT_FOUND, ZUTILS_E_HOST_NOT_FOUND},
    {WSATRY_AGAIN, ZUTILS_E_NAME_SERVER_TRY_AGAIN},
    {WSANO_RECOVERY, ZUTILS_E_NAME_SERVER_FAILURE},
    {WSATYPE_NOT_FOUND, ZUTILS_E_SERVICE_NOT_FOUND},
    {WSA_NOT_ENOUGH_MEMORY, ZUTILS_E_OUT_OF_MEMORY},
    {WSAEINVAL, ZUTILS_E_INVALID_ARGUMENT},
    {WSAESOCKTNOSUPPORT, ZUTILS_E_SOCKET_TYPE_NOT_SUPPORTED},
    {WSAEAFNOSUPPORT, ZUTILS_E_ADDRESS_FAMILY_NOT_SUPPORTED},
};

// The platform may also answer with codes of its own (Wine lets glibc's
// negative ones through): those travel as the insert.
void SetResolverError(ZReportMessageParams& record, int platformCode)
{
    for (const ResolverErrorRow& row : resolverErrors) {
        if (row.platform == platformCode) {
            record.SetCode(row.library);
            return;
        }
    }
    record.SetCode(ZUTILS_E_NAME_RESOLUTION_FAILED);
    record.AddFormattedInsert(L"%1!d!", static_cast<unsigned long>(platformCode));
}

int SocketTypeFor(std::uint32_t protocol)
{
    if (protocol == IPPROTO_TCP)
        return SOCK_STREAM;
    if (protocol == IPPROTO_UDP)
        return SOCK_DGRAM;
    return 0;
}

// False when a host text could not be converted: it must not turn into the
// empty name, which the platform answers with the local machine's addresses.
bool QueryName(const char* host, ZString& name)
{
    if (!host)
        return false;
    const ZUnicodeString wide(host);
    if (wide.IsEmpty() && *host != '\0')
        return false;
    wchar_t ascii[idnBufferUnits];
    const int units = IdnToAscii(IDN_USE_STD3_ASCII_RULES, wide, static_cast<int>(wide.GetLength() + 1),
                                 ascii, idnBufferUnits);
    name = units > 0 ? ZString(ascii) : ZString(wide);
    return true;
}

struct SplitName {
    ZString label;
    ZString domain;
    bool hasDomain;
};

SplitName Split(const ZString& name)
{
    const ptrdiff_t dot = name.Find('.');
    if (dot < 0)
        return {name, ZString(), false};
    ZString domain = name.Mid(static_cast<size_t>(dot) + 1);
    const bool hasDomain = dot > 0 && !domain.IsEmpty();
    return {name.Left(static_cast<size_t>(dot)), domain, hasDomain};
}

// A short name whose canonical name starts differently is also known under
// the canonical domain, which a caller comparing names wants to see.
void AddExtraName(const ZString& queried, const ZString& canonical, std::list<ZString>& aliases)
{
    const SplitName asked = Split(queried);
    const SplitName found = Split(canonical);
    if (asked.label == found.label)
        return;
    ZString extra = asked.label;
    if (found.hasDomain)
        extra += "." + found.domain;
    else if (asked.hasDomain)
        extra += "." + asked.domain;
    aliases.push_back(extra);
}

int Collect(addrinfo* list, const ZString& queried, std::uint16_t port, int socketType,
            ResolveResults& results)
{
    if (list && list->ai_canonname) {
        results.name = list->ai_canonname;
        AddExtraName(queried, results.name, results.aliases);
    }
    for (addrinfo* entry = list; entry; entry = entry->ai_next) {
        entry->ai_socktype = socketType;
        ZRef<IInternetAddress> address = ZAdoptRef(CreateAddressFromAddrinfo(entry));
        if (!address)
            continue;
        address->SetPort(port);
        results.addresses.push_back(std::move(address));
    }
    return results.addresses.empty() ? WSAEAFNOSUPPORT : 0;
}

}

void ZBaseHostnameResolver::Resolve(IHostnameResolverSink* sink, std::uint64_t cookie, const char* host,
                                    std::uint16_t port, std::uint64_t, std::uint32_t protocol)
{
    ZString name;
    const bool named = QueryName(host, name);
    ZReportMessageParams record(0, ZLibraryModule());
    ResolveResults results;
    int status = WSAEINVAL;
    if (named) {
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SocketTypeFor(protocol);
        hints.ai_protocol = static_cast<int>(protocol);
        ZAddrinfoList found;
        status = getaddrinfo(name, nullptr, &hints, found.put());
        if (status == 0)
            status = Collect(found.get(), name, port, hints.ai_socktype, results);
    }
    if (status != 0)
        SetResolverError(record, status);
    Deliver(sink, cookie, &record, results);
}

void ZBaseHostnameResolver::CancelResolve(IHostnameResolverSink*, std::uint64_t) {}

void ZBaseHostnameResolver::ReverseResolve(IHostnameResolverSink* sink, std::uint64_t cookie,
                                           IInternetAddress* address)
{
    ZReportMessageParams record(0, ZLibraryModule());
    ResolveResults results;
    const sockaddr* platform = nullptr;
    std::uint32_t length = 0;
    int status = WSAEINVAL;
    if (address && address->GetSockaddr(&platform, &length)) {
        char host[hostBufferBytes];
        status = getnameinfo(platform, static_cast<socklen_t>(length), host, hostBufferBytes, nullptr, 0,
                             NI_NAMEREQD);
        if (status == 0) {
            results.name = host;
            ZRef<IInternetAddress> copy = ZAdoptRef(CreateAddressFromSockaddr(platform, length));
            if (copy)
                results.addresses.push_back(std::move(copy));
            else
                status = WSAEAFNOSUPPORT;
        }
    }
    if (status != 0)
        SetResolverError(record, status);
    Deliver(sink, cookie, &record, results);
}

void ZBaseHostnameResolver::Deliver(IHostnameResolverSink* sink, std::uint64_t cookie,
                                    IReportMessageParams* error, const ResolveResults& results)
{
    if (sink)
        sink->OnResolved(cookie, error, results);
}

void SimpleResolver::ReportLastSocketError(IReportMessageParams* out, const char* sourceFile, int line)
{
    const unsigned code = static_cast<unsigned>(WSAGetLastError());
    const ZReportMessageParams record = MapSocketError(code, sourceFile, line);
    if (out)
        out->CopyFrom(&record);
}
