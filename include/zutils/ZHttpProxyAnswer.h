#pragma once

#include <cstddef>
#include <cstdint>

#include "zutils/ZExport.h"
#include "zutils/ZString.h"

// Reads an HTTP proxy's answer to a CONNECT request from the bytes it is
// fed, in pieces of any size, and decides whether the tunnel is open. Lines
// end with CR LF; the first line must be a status line
// ("HTTP/x.y code reason", code 200 to be accepted) and the header ends
// with an empty line. Header lines are ignored. A header longer than
// MaxHeader bytes is refused, so a proxy cannot keep the reader collecting.
class ZUTILS_API ZHttpProxyAnswer {
public:
    static constexpr std::size_t MaxHeader = 64 * 1024;

    enum class Verdict { NeedMore, Accepted, Rejected };

    // Takes the next bytes of the answer. consumed tells how many of them
    // belonged to it: after Accepted, the bytes from there on are the
    // destination's. Once the verdict is in, later calls consume nothing and
    // repeat it.
    Verdict Feed(const std::uint8_t* data, std::size_t length, std::size_t& consumed);

    Verdict GetVerdict() const noexcept { return verdict; }
    // After Rejected: ZUTILS_E_PROXY_AUTHENTICATION_REQUIRED for status 407,
    // ZUTILS_E_PROXY_DESTINATION_UNREACHABLE for 502,
    // ZUTILS_E_PROXY_TUNNEL_REFUSED for any other answer; 0 before.
    std::uint32_t GetRefusal() const noexcept { return refusal; }
    // The answer's characters so far, the line ends left out.
    const ZString& GetCollected() const noexcept { return collected; }

private:
    // Where the reader is: in a line, after its CR, after a line end, after
    // the CR of what may be the empty line, past the header.
    enum class State { InLine, AfterCarriageReturn, AtLineStart, AfterEmptyCarriageReturn, Done };

    Verdict Reject(std::uint32_t code);
    bool Count(std::size_t bytes);
    // A line has ended: the status line must still pass.
    bool StatusLineAccepted();

    State state = State::InLine;
    Verdict verdict = Verdict::NeedMore;
    std::uint32_t refusal = 0;
    ZString collected;
    std::size_t length = 0;
};
