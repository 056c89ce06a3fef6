#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

#include "zhost/ZHostServices.h"
#include "zhost/ZWinsock.h"
#include "zutils/ZRef.h"

struct IInternetAddress;

// Winsock steps shared by the host's socket and listener. Each answers 0 or
// the library's code for the failure.

// Whether address is one of the loopback addresses 127.0.0.1 and ::1 (any
// port): anything else is refused with the code of WSAEACCES. A null,
// invalid or non-IP address gives the code of WSAEINVAL or WSAEAFNOSUPPORT.
std::uint32_t ZHostCheckLoopback(IInternetAddress* address);

// Whether a raw socket under rule may connect to address: the checks of
// ZHostCheckLoopback for LoopbackOnly, only those of a usable IP address
// for Any.
std::uint32_t ZHostCheckDestination(ZHostDestinations rule, IInternetAddress* address);

// What the connect seam (zseam/ZHostConnectSeam.h) answers for address; 0
// when none is installed.
std::uint32_t ZHostConnectSeamAnswer(IInternetAddress* address);

// The address of numeric host text ("127.0.0.1", "::1") and port; any other
// text gives the code of WSAHOST_NOT_FOUND, as the resolver's work is not
// done here.
std::uint32_t ZHostParseNumeric(const char* host, std::uint16_t port, ZRef<IInternetAddress>& out);

// The address a connect by name goes to: numeric text as it is, else the
// first address the library's resolver finds for the name that rule allows
// (it blocks while the name is looked up, so never call it under a lock). A
// name with no such address is refused like any other destination.
std::uint32_t ZHostResolveDestination(ZHostDestinations rule, const char* host, std::uint16_t port,
                                      ZRef<IInternetAddress>& out);

// A new overlapped TCP socket of family, not inherited by child processes.
std::uint32_t ZHostCreateSocket(int family, ZOwnedSocket& out);

// The same, bound to the family's unspecified address and an ephemeral
// port, as ConnectEx needs.
std::uint32_t ZHostCreateBoundSocket(int family, ZOwnedSocket& out);

// An extension function (ConnectEx, AcceptEx, ...) of socket's provider.
std::uint32_t ZHostExtensionFunction(SOCKET socket, GUID id, void*& function);

template <class Function>
std::uint32_t ZHostExtensionFunction(SOCKET socket, GUID id, Function& function)
{
    void* found = nullptr;
    const std::uint32_t error = ZHostExtensionFunction(socket, id, found);
    function = reinterpret_cast<Function>(found);
    return error;
}
