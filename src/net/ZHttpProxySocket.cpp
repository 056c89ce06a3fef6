#include "zutils/ZHttpProxySocket.h"

#include <cwchar>

#include "zutils/IBuffer.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZStatusCodes.h"
#include "zutils/ZSynchLock.h"

namespace {

constexpr std::size_t answerReadSize = 1024;

bool IsOctal(char ch)
{
    return ch >= '0' && ch <= '7';
}

}

ZHttpProxySocket::ZHttpProxySocket(IInternetAddress* proxyAddress, ISocket* below)
    : ZGenericProxySocket(proxyAddress, below)
{
    greeting.Empty();
    request = Unescape("CONNECT %h:%p HTTP/1.0\r\n\r\n");
}

ZHttpProxySocket::~ZHttpProxySocket() = default;

ZString ZHttpProxySocket::Unescape(const ZString& text)
{
    ZString result;
    const size_t length = text.GetLength();
    for (size_t i = 0; i < length; ++i) {
        const char ch = text[static_cast<int>(i)];
        if (ch != '\\') {
            result += ch;
            continue;
        }
        if (++i == length)
            break;
        const char next = text[static_cast<int>(i)];
        switch (next) {
        case 'b':
            result += '\b';
            break;
        case 'e':
            result += '\x1b';
            break;
        case 'n':
            result += '\n';
            break;
        case 'r':
            result += '\r';
            break;
        case 't':
            result += '\t';
            break;
        default:
            if (!IsOctal(next)) {
                result += next;
                break;
            }
            unsigned value = static_cast<unsigned>(next - '0');
            for (int digits = 1; digits < 3 && i + 1 < length; ++digits) {
                const char digit = text[static_cast<int>(i + 1)];
                if (!IsOctal(digit))
                    break;
                value = value * 8 + static_cast<unsigned>(digit - '0');
                ++i;
            }
            result.Append(static_cast<char>(value & 0xFF));
        }
    }
    return result;
}

void ZHttpProxySocket::CheckSettings()
{
    ZSynchLock guard(lock.get(), true);
    if (!proxyAddress && (proxyHost.IsEmpty() || proxyPort == 0))
        settingsError = ZUTILS_E_HTTP_PROXY_SETTINGS_INCOMPLETE;
}

std::uint32_t ZHttpProxySocket::FormatRequest(const ZUnicodeString& host, std::uint16_t port)
{
    // Only an IPv6 literal holds a colon; one already in brackets stays.
    const wchar_t* text = host;
    const bool literal = host.GetLength() > 0 && text[0] != L'[' && std::wcschr(text, L':') != nullptr;
    if (!literal)
        return ZGenericProxySocket::FormatRequest(host, port);
    ZUnicodeString bracketed(L"[");
    bracketed += host;
    bracketed += L"]";
    return ZGenericProxySocket::FormatRequest(bracketed, port);
}

void ZHttpProxySocket::OnConnect(std::uint64_t, std::uint32_t error)
{
    if (!InHandshake(CurrentPhase()))
        return;
    if (error != 0) {
        EndAttempt(ZUTILS_E_PROXY_CONNECTION_FAILED);
        return;
    }
    SendRequest();
}

void ZHttpProxySocket::OnWrite(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer,
                               std::uint64_t bytes)
{
    const Phase current = CurrentPhase();
    if (current != Phase::RequestSent && current != Phase::ClosedDuringHandshake) {
        ZGenericProxySocket::OnWrite(cookie, error, buffer, bytes);
        return;
    }
    if (error != 0) {
        EndAttempt(ZUTILS_E_PROXY_TUNNEL_REFUSED);
        return;
    }
    const ZRef<IBuffer> read = ZAdoptRef<IBuffer>(new ZBasicBuffer(answerReadSize, false));
    ReadFromBelow(read.get(), Phase::ReadingAnswer);
}

void ZHttpProxySocket::OnRead(std::uint64_t cookie, std::uint32_t error, IBuffer* buffer)
{
    const Phase current = CurrentPhase();
    if (current != Phase::ReadingAnswer && current != Phase::ClosedDuringHandshake) {
        ZGenericProxySocket::OnRead(cookie, error, buffer);
        return;
    }
    if (EndsHandshake(error, buffer))
        return;
    std::size_t consumed = 0;
    ZHttpProxyAnswer::Verdict verdict;
    std::uint32_t refusal;
    {
        ZSynchLock guard(lock.get(), true);
        verdict = answer.Feed(buffer->GetData(), buffer->GetDataLength(), consumed);
        refusal = answer.GetRefusal();
    }
    switch (verdict) {
    case ZHttpProxyAnswer::Verdict::NeedMore:
        ReadFromBelow(buffer, Phase::ReadingAnswer);
        return;
    case ZHttpProxyAnswer::Verdict::Accepted:
        OpenTunnel(buffer, consumed);
        return;
    case ZHttpProxyAnswer::Verdict::Rejected:
        EndAttempt(refusal);
        return;
    }
}
