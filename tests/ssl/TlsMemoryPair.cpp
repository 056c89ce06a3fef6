#include "TlsMemoryPair.h"

#include <algorithm>
#include <vector>

#include "zutils/IReportMessageParams.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZSslPolicy.h"

namespace {

std::uint32_t LastCode(ZSslUserContextBase* context)
{
    IReportMessageParams* error = context->GetLastError();
    return error != nullptr && error->GetCode() != 0 ? error->GetCode() : 0xFFFFFFFF;
}

}

TlsMemoryPair::TlsMemoryPair(ZRef<ZSslUserContextBase> clientEnd, ZRef<ZSslUserContextBase> serverEnd,
                             const wchar_t* targetName)
    : client(std::move(clientEnd)), server(std::move(serverEnd))
{
    if (client && targetName != nullptr)
        client->SetTargetName(targetName);
}

// One step of an end over the front of its input, as the socket makes it;
// its token goes to the other end's input.
bool TlsMemoryPair::StepOnce(bool isClient, std::string& input, std::string& output, Outcome& outcome,
                             bool& progressed)
{
    ZSslUserContextBase* end = isClient ? client.get() : server.get();
    std::vector<std::uint8_t> bytes(input.begin(), input.end());
    std::uint8_t* token = nullptr;
    std::uint64_t tokenLength = 0;
    std::uint64_t consumed = 0;
    const std::uint8_t* in = bytes.empty() ? nullptr : bytes.data();
    const bool ok = isClient ? end->ClientStep(in, bytes.size(), &token, &tokenLength, &consumed)
                             : end->ServerStep(in, bytes.size(), &token, &tokenLength, &consumed);
    if (token != nullptr) {
        if (ok)
            output.append(reinterpret_cast<const char*>(token), static_cast<std::size_t>(tokenLength));
        end->FreeToken(token, tokenLength);
    }
    if (!ok) {
        (isClient ? outcome.clientError : outcome.serverError) = LastCode(end);
        return false;
    }
    if (consumed > bytes.size()) {
        (isClient ? outcome.clientError : outcome.serverError) = 0xFFFFFFFE;
        return false;
    }
    input.erase(0, static_cast<std::size_t>(consumed));
    progressed = consumed > 0 || tokenLength > 0;
    return true;
}

TlsMemoryPair::Outcome TlsMemoryPair::Handshake(std::size_t piece)
{
    Outcome outcome;
    std::string nothing;
    bool progressed = false;
    if (!StepOnce(true, nothing, unread[1], outcome, progressed))
        return outcome;
    return Run(piece, outcome);
}

TlsMemoryPair::Outcome TlsMemoryPair::ServerRenegotiates()
{
    Outcome outcome;
    // As the socket's Renegotiate: a step on the established context.
    std::string nothing, toClient;
    bool progressed = false;
    if (!StepOnce(false, nothing, toClient, outcome, progressed))
        return outcome;
    const Received asked = Deliver(true, toClient);
    if (!asked.ok || asked.state != 2) {
        outcome.clientError = asked.ok ? 0xFFFFFFFD : asked.error;
        return outcome;
    }
    client->ResetHandshake();
    if (!StepOnce(true, nothing, unread[1], outcome, progressed))
        return outcome;
    return Run(0, outcome);
}

// An end whose handshake is over reads what the peer sent as the socket
// would: when the peer asks for a new handshake there, the end answers.
bool TlsMemoryPair::HearRenegotiation(bool isClient, Outcome& outcome, bool& moved)
{
    const Received heard = Deliver(isClient, std::string());
    if (!heard.ok) {
        (isClient ? outcome.clientError : outcome.serverError) = heard.error;
        return false;
    }
    moved = true;
    if (heard.state != ZSslDecryptState::Renegotiate)
        return true;
    Side(isClient)->ResetHandshake();
    std::string nothing;
    bool progressed = false;
    return StepOnce(isClient, nothing, unread[isClient ? 1 : 0], outcome, progressed);
}

TlsMemoryPair::Outcome TlsMemoryPair::Run(std::size_t piece, Outcome outcome)
{
    std::string& toClient = unread[0];
    std::string& toServer = unread[1];
    // The piece each end is reading now.
    std::string clientPiece, serverPiece;
    bool progressed = false;
    for (int rounds = 0; rounds < 100000; ++rounds) {
        outcome.clientDone = client->IsHandshakeDone();
        outcome.serverDone = server->IsHandshakeDone();
        if (outcome.clientDone && outcome.serverDone)
            return outcome;
        bool moved = false;
        for (bool isClient : {false, true}) {
            std::string& pending = isClient ? toClient : toServer;
            std::string& current = isClient ? clientPiece : serverPiece;
            std::string& other = isClient ? toServer : toClient;
            ZSslUserContextBase* end = isClient ? client.get() : server.get();
            if (end->IsHandshakeDone()) {
                if (!pending.empty() && !HearRenegotiation(isClient, outcome, moved))
                    return outcome;
                continue;
            }
            if (current.empty() && !pending.empty()) {
                const std::size_t count = piece == 0 ? pending.size() : std::min(piece, pending.size());
                current = pending.substr(0, count);
                pending.erase(0, count);
                moved = true;
            }
            // The piece is offered while the context takes from it or
            // answers, as the socket does.
            while (!current.empty() && !end->IsHandshakeDone()) {
                if (!StepOnce(isClient, current, other, outcome, progressed))
                    return outcome;
                moved = moved || progressed;
                if (!progressed)
                    break;
            }
            if (end->IsHandshakeDone() && !current.empty())
                pending.insert(0, current), current.clear();
        }
        if (!moved)
            return outcome;
    }
    return outcome;
}

std::string TlsMemoryPair::Encrypt(bool isClient, const std::string& plain)
{
    ZRef<IBuffer> in = ZAdoptRef<IBuffer>(new ZBasicBuffer(plain.data(), plain.size(), false));
    ZRef<IBuffer> out = ZAdoptRef<IBuffer>(new ZBasicBuffer(std::size_t{0}, false));
    if (!Side(isClient)->Encrypt(in.get(), out.get()))
        return std::string();
    return std::string(reinterpret_cast<const char*>(out->GetData()), out->GetDataLength());
}

TlsMemoryPair::Received TlsMemoryPair::Deliver(bool toClient, const std::string& fresh, std::size_t piece,
                                                std::size_t room)
{
    Received received;
    ZSslUserContextBase* end = Side(toClient);
    std::string& before = unread[toClient ? 0 : 1];
    const std::string wire = before + fresh;
    before.clear();
    ZRef<IBuffer> out = ZAdoptRef<IBuffer>(new ZBasicBuffer(room, true));
    auto take = [&] {
        received.data.append(reinterpret_cast<const char*>(out->GetData()), out->GetDataLength());
        out->SetDataLength(0);
    };
    auto note = [&](std::uint32_t state) {
        if (received.state == 0 || received.state == 3)
            received.state = state;
    };
    std::size_t offset = 0;
    while (offset < wire.size() && received.ok) {
        const std::size_t count = piece == 0 ? wire.size() - offset : std::min(piece, wire.size() - offset);
        // The socket's receive buffer: the context may decrypt in it.
        std::vector<std::uint8_t> current(wire.begin() + offset, wire.begin() + offset + count);
        offset += count;
        std::size_t used = 0;
        for (int calls = 0; calls < 100000; ++calls) {
            std::uint64_t consumed = 0;
            std::uint32_t state = 0;
            const bool full = out->GetDataLength() == out->GetBufferSize();
            const bool feed = used < current.size() && !full;
            if (!end->Decrypt(feed ? current.data() + used : nullptr, feed ? current.size() - used : 0, out.get(),
                              &consumed, &state)) {
                received.ok = false;
                received.error = LastCode(end);
                break;
            }
            used += static_cast<std::size_t>(consumed);
            note(state);
            const bool filled = out->GetDataLength() == out->GetBufferSize();
            const bool produced = out->GetDataLength() > 0;
            if (produced)
                take();
            if (state == 1 || state == 2)
                break;
            if (used >= current.size() && !filled)
                break;
            if (!filled && !produced && (!feed || consumed == 0))
                break;
        }
        if (received.state == 1 || received.state == 2)
            break;
    }
    return received;
}

TlsMemoryPair::Received TlsMemoryPair::EndOfStream(bool toClient)
{
    Received received;
    ZRef<IBuffer> out = ZAdoptRef<IBuffer>(new ZBasicBuffer(std::size_t{4096}, true));
    static const std::uint8_t none = 0;
    std::uint64_t consumed = 0;
    std::uint32_t state = 0;
    received.ok = Side(toClient)->Decrypt(&none, 0, out.get(), &consumed, &state);
    received.state = state;
    received.data.assign(reinterpret_cast<const char*>(out->GetData()), out->GetDataLength());
    if (!received.ok)
        received.error = LastCode(Side(toClient));
    return received;
}

TlsMemoryPair::Received TlsMemoryPair::Send(bool fromClient, const std::string& plain, std::size_t piece,
                                             std::size_t room)
{
    const std::string wire = Encrypt(fromClient, plain);
    if (wire.empty() && !plain.empty()) {
        Received failed;
        failed.ok = false;
        failed.error = LastCode(Side(fromClient));
        return failed;
    }
    return Deliver(!fromClient, wire, piece, room);
}

std::string TlsMemoryPair::ShutdownToken(bool isClient)
{
    ZRef<IBuffer> out = ZAdoptRef<IBuffer>(new ZBasicBuffer(std::size_t{128}, false));
    if (!Side(isClient)->GetShutdownToken(out.get()))
        return std::string();
    return std::string(reinterpret_cast<const char*>(out->GetData()), out->GetDataLength());
}
