#include "ZContextPair.h"

#include <algorithm>

#include "zutils/IReportMessageParams.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZSslPolicy.h"

ZContextPair::ZContextPair(ZRef<ZSslUserContextBase> clientContext, ZRef<ZSslUserContextBase> serverContext)
{
    client.context = std::move(clientContext);
    server.context = std::move(serverContext);
    server.server = true;
}

bool ZContextPair::Fail(ZContextEnd& end)
{
    end.failed = true;
    end.failure = end.context->GetLastError()->GetCode();
    return false;
}

bool ZContextPair::StepEnd(ZContextEnd& end, bool& progress)
{
    if (!end.handshaking || (end.started && end.inbound.empty()))
        return true;
    const std::size_t length = std::min(end.inbound.size(), piece);
    const auto* in = reinterpret_cast<const std::uint8_t*>(end.inbound.data());
    std::uint8_t* token = nullptr;
    std::uint64_t tokenLength = 0;
    std::uint64_t consumed = 0;
    if (beforeCall)
        beforeCall();
    const bool ok = end.server ? end.context->ServerStep(length ? in : nullptr, length, &token, &tokenLength, &consumed)
                               : end.context->ClientStep(length ? in : nullptr, length, &token, &tokenLength, &consumed);
    end.started = true;
    stepsGiven += length;
    stepsConsumed += consumed;
    if (consumed > length)
        return Fail(end);
    end.inbound.erase(0, static_cast<std::size_t>(consumed));
    if (token != nullptr && tokenLength > 0) {
        PeerOf(end).inbound.append(reinterpret_cast<const char*>(token), static_cast<std::size_t>(tokenLength));
        end.context->FreeToken(token, tokenLength);
    }
    if (!ok)
        return Fail(end);
    if (end.context->IsHandshakeDone())
        end.handshaking = false;
    progress = progress || consumed > 0 || tokenLength > 0 || !end.handshaking;
    return true;
}

bool ZContextPair::DecryptEnd(ZContextEnd& end, bool& progress)
{
    if (end.handshaking)
        return true;
    for (;;) {
        const std::size_t length = std::min(end.inbound.size(), piece);
        ZRef<ZBasicBuffer> out = ZAdoptRef(new ZBasicBuffer(readRoom, true));
        std::uint64_t consumed = 0;
        std::uint32_t state = 0;
        const auto* in = length > 0 ? reinterpret_cast<const std::uint8_t*>(end.inbound.data()) : nullptr;
        if (beforeCall)
            beforeCall();
        if (!end.context->Decrypt(in, length, out.get(), &consumed, &state))
            return Fail(end);
        end.states.push_back(state);
        if (consumed > length)
            return Fail(end);
        end.inbound.erase(0, static_cast<std::size_t>(consumed));
        end.received.append(reinterpret_cast<const char*>(out->GetData()), out->GetDataLength());
        const bool produced = out->GetDataLength() > 0;
        progress = progress || consumed > 0 || produced;
        if (state == ZSslDecryptState::PeerClosed) {
            end.peerClosed = true;
            continue;
        }
        if (state == ZSslDecryptState::Renegotiate) {
            // As the TLS socket does when the peer asks for a new handshake.
            end.context->ResetHandshake();
            end.handshaking = true;
            end.started = false;
            progress = true;
            return true;
        }
        if (consumed == 0 && !produced)
            return true;
        if (end.inbound.empty() && out->GetDataLength() < readRoom)
            return true;
    }
}

bool ZContextPair::Pump()
{
    for (int rounds = 0; rounds < 100000; ++rounds) {
        bool progress = false;
        for (ZContextEnd* end : {&client, &server}) {
            if (!StepEnd(*end, progress) || !DecryptEnd(*end, progress))
                return false;
        }
        if (!progress)
            return true;
    }
    return false;
}

bool ZContextPair::Handshake()
{
    client.handshaking = true;
    server.handshaking = true;
    client.started = false;
    server.started = true;
    return Pump() && !client.handshaking && !server.handshaking;
}

std::string ZContextPair::Encrypt(ZContextEnd& from, const std::string& text)
{
    ZRef<ZBasicBuffer> plain = ZAdoptRef(new ZBasicBuffer(text.data(), text.size(), true));
    ZRef<ZBasicBuffer> wire = ZAdoptRef(new ZBasicBuffer(0, false));
    if (beforeCall)
        beforeCall();
    if (!from.context->Encrypt(plain.get(), wire.get())) {
        Fail(from);
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(wire->GetData()), wire->GetDataLength());
}

bool ZContextPair::Send(ZContextEnd& from, const std::string& text)
{
    const std::string wire = Encrypt(from, text);
    if (from.failed)
        return false;
    PeerOf(from).inbound += wire;
    return true;
}

bool ZContextPair::Exchange(ZContextEnd& from, const std::string& text)
{
    ZContextEnd& to = PeerOf(from);
    const std::size_t before = to.received.size();
    return Send(from, text) && Pump() && to.received.size() == before + text.size()
        && to.received.compare(before, text.size(), text) == 0;
}

bool ZContextPair::Renegotiate(ZContextEnd& end)
{
    end.handshaking = true;
    end.started = false;
    const bool stepped = [&] {
        bool progress = false;
        return StepEnd(end, progress);
    }();
    return stepped && Pump() && !client.handshaking && !server.handshaking;
}

std::string ZContextPair::ShutdownToken(ZContextEnd& end)
{
    ZRef<ZBasicBuffer> token = ZAdoptRef(new ZBasicBuffer(0, false));
    if (beforeCall)
        beforeCall();
    if (!end.context->GetShutdownToken(token.get())) {
        Fail(end);
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(token->GetData()), token->GetDataLength());
}

bool ZContextPair::Shutdown(ZContextEnd& end)
{
    const std::string token = ShutdownToken(end);
    if (end.failed)
        return false;
    PeerOf(end).inbound += token;
    return true;
}

bool ZContextPair::EndOfStream(ZContextEnd& end)
{
    ZRef<ZBasicBuffer> out = ZAdoptRef(new ZBasicBuffer(readRoom, true));
    static const std::uint8_t none = 0;
    std::uint64_t consumed = 0;
    std::uint32_t state = 0;
    if (beforeCall)
        beforeCall();
    if (!end.context->Decrypt(&none, 0, out.get(), &consumed, &state))
        return Fail(end);
    end.states.push_back(state);
    end.received.append(reinterpret_cast<const char*>(out->GetData()), out->GetDataLength());
    return true;
}
