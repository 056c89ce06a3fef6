#pragma once

#include <cstdint>
#include <string>

#include "ZContextPair.h"
#include "zutils/ZRef.h"
#include "zutils/ZSslUserContextBase.h"

// A client and a server context joined by bytes alone (ZContextPair drives
// them as two TLS sockets would), asked the way the TLS provider tests ask:
// each call reads what one end wrote in pieces of a chosen size into a
// reader's buffer of a chosen size, and answers with what came of it.
class TlsMemoryPair {
public:
    TlsMemoryPair(ZRef<ZSslUserContextBase> client, ZRef<ZSslUserContextBase> server,
                  const wchar_t* targetName = L"localhost");

    struct Outcome {
        bool clientDone = false;
        bool serverDone = false;
        // The contexts' last statuses when a step failed, else 0.
        std::uint32_t clientError = 0;
        std::uint32_t serverError = 0;
        bool Succeeded() const { return clientDone && serverDone && clientError == 0 && serverError == 0; }
    };

    // Runs the handshake with each flight read in pieces of piece bytes (0:
    // as one piece).
    Outcome Handshake(std::size_t piece = 0);
    // The server asks for a new handshake, which both ends then run.
    Outcome ServerRenegotiates();

    // What the reader got from one call.
    struct Received {
        std::string data;
        bool ok = true;
        std::uint32_t error = 0;
        // The first state other than Data and NeedMoreData, else the last.
        std::uint32_t state = 0;
    };

    // Encrypts plain at one end and decrypts it at the other, which reads
    // the records in pieces of piece bytes into a buffer of room bytes.
    Received Send(bool fromClient, const std::string& plain, std::size_t piece = 0, std::size_t room = 4096);
    // The records Encrypt made for plain (empty after a failure).
    std::string Encrypt(bool client, const std::string& plain);
    // Decrypts wire at one end as the socket would, after what that end was
    // sent and has not read yet.
    Received Deliver(bool toClient, const std::string& wire, std::size_t piece = 0, std::size_t room = 4096);
    // Tells one end the stream ended (an empty input), after what it was
    // given before.
    Received EndOfStream(bool toClient);
    // This end's close_notify; empty when it gives none.
    std::string ShutdownToken(bool client);

    ZSslUserContextBase* Client() { return pair.client.context.get(); }
    ZSslUserContextBase* Server() { return pair.server.context.get(); }
    ZSslUserContextBase* Side(bool isClient) { return End(isClient).context.get(); }

private:
    ZContextEnd& End(bool isClient) { return isClient ? pair.client : pair.server; }
    Outcome OutcomeNow() const;
    // What end got since it had received bytes and states.
    Received Since(ZContextEnd& end, bool ok, std::size_t bytes, std::size_t states) const;

    ZContextPair pair;
};
