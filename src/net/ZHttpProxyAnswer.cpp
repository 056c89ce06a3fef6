#include "zutils/ZHttpProxyAnswer.h"

#include <string_view>

#include "zutils/ZStatusCodes.h"

namespace {

constexpr std::size_t statusLineMinimum = 6;  // longer than "HTTP/"
constexpr std::size_t firstSpaceMinimum = 6;

// The status code of a status line ("HTTP/x.y code reason"); false, with
// code empty, for a line of another form. The line is taken as bytes: a
// zero byte in it is a character like any other.
bool ReadStatusLine(std::string_view line, std::string_view& code)
{
    code = {};
    if (line.size() < statusLineMinimum || line.substr(0, 5) != "HTTP/")
        return false;
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos || first < firstSpaceMinimum || first + 1 >= line.size())
        return false;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos)
        return false;
    code = line.substr(first + 1, second - first - 1);
    return true;
}

std::uint32_t RefusalFor(std::string_view code)
{
    if (code == "407")
        return ZUTILS_E_PROXY_AUTHENTICATION_REQUIRED;
    if (code == "502")
        return ZUTILS_E_PROXY_DESTINATION_UNREACHABLE;
    return ZUTILS_E_PROXY_TUNNEL_REFUSED;
}

}

ZHttpProxyAnswer::Verdict ZHttpProxyAnswer::Reject(std::uint32_t code)
{
    refusal = code;
    verdict = Verdict::Rejected;
    state = State::Done;
    return verdict;
}

bool ZHttpProxyAnswer::Count(std::size_t bytes)
{
    length += bytes;
    return length <= MaxHeader;
}

// The collected text starts with the status line, so only the first line
// end can refuse; the later ones check the same line again.
bool ZHttpProxyAnswer::StatusLineAccepted()
{
    std::string_view code;
    if (ReadStatusLine(std::string_view(collected, collected.GetLength()), code) && code == "200")
        return true;
    Reject(RefusalFor(code));
    return false;
}

ZHttpProxyAnswer::Verdict ZHttpProxyAnswer::Feed(const std::uint8_t* data, std::size_t size, std::size_t& consumed)
{
    consumed = 0;
    std::size_t i = 0;
    while (i < size && state != State::Done) {
        if (state == State::InLine) {
            // The bulk of a line in one step.
            std::size_t end = i;
            while (end < size && data[end] != '\r')
                ++end;
            if (!Count(end - i))
                return Reject(ZUTILS_E_PROXY_TUNNEL_REFUSED);
            collected.Append(reinterpret_cast<const char*>(data) + i, end - i);
            i = end;
            if (i == size)
                break;
        }
        const std::uint8_t byte = data[i++];
        if (!Count(1))
            return Reject(ZUTILS_E_PROXY_TUNNEL_REFUSED);
        switch (state) {
        case State::InLine:
            state = State::AfterCarriageReturn;
            break;
        case State::AfterCarriageReturn:
            if (byte == '\n') {
                if (!StatusLineAccepted()) {
                    consumed = i;
                    return verdict;
                }
                state = State::AtLineStart;
            } else {
                // A lone CR is dropped; the byte after it belongs to the line.
                collected.Append(static_cast<char>(byte));
                state = State::InLine;
            }
            break;
        case State::AtLineStart:
            state = byte == '\r' ? State::AfterEmptyCarriageReturn : State::InLine;
            break;
        case State::AfterEmptyCarriageReturn:
            if (byte == '\n') {
                state = State::Done;
                verdict = Verdict::Accepted;
                consumed = i;
                return verdict;
            }
            state = State::InLine;
            break;
        case State::Done:
            break;
        }
    }
    consumed = i;
    return verdict;
}
