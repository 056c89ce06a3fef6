#pragma once

#include <cstdint>
#include <memory>

#include "support/Parse.h"
#include "zutils/ZRef.h"

class ZHostServices;
struct ISocket;

namespace tool {

// A connection's socket stack as a program builds it: the host's raw TCP
// socket at the bottom and, with a proxy, the HTTP CONNECT tunnel on it.
class SocketStack {
public:
    // proxy may be null. A proxy given numerically is reached at that
    // address; a name is resolved when the tunnel connects.
    SocketStack(ZHostServices& host, const Endpoint* proxy);
    ~SocketStack();
    SocketStack(const SocketStack&) = delete;
    SocketStack& operator=(const SocketStack&) = delete;

    // Null when the host services are not running.
    ISocket* Top() const { return top.get(); }

private:
    ZRef<ISocket> raw;
    ZRef<ISocket> top;
};

}  // namespace tool
