#pragma once

#include "zutils/ZOpenSslFunctions.h"

// The library's entry points with some of them replaced by a test, to make
// OpenSSL fail in ways a real peer cannot be made to: a copy of the real
// table to change, installed by Install, with the real table back when the
// object goes. The replacements call Real() for everything they pass on.
class ForwardingTable {
public:
    ForwardingTable();
    ~ForwardingTable();
    ForwardingTable(const ForwardingTable&) = delete;
    ForwardingTable& operator=(const ForwardingTable&) = delete;

    void Install();
    static const ZOpenSslFunctions& Real();

    ZOpenSslFunctions table;

private:
    std::uint32_t flags = 0;
};
