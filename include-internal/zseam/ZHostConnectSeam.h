#pragma once

#include <cstdint>

struct IInternetAddress;

// Test seam of the host library's raw sockets (not installed; see
// zseam/ZFileWriteFault.h): called with every destination a connect has
// been allowed to go to by the socket's destination rule, just before the
// socket for it is made. An answer other than 0 ends the connect with that
// code instead, before any socket exists, so nothing is sent; 0 lets it go
// on. Process-wide; called on the thread that starts the connect, under no
// lock.
using ZHostConnectSeam = std::uint32_t (*)(IInternetAddress* destination);

// Installs seam (null removes it) and returns the previous one.
ZHostConnectSeam ZSetHostConnectSeam(ZHostConnectSeam seam);
