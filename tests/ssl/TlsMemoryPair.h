#pragma once

#include <cstdint>
#include <string>

#include "zutils/ZRef.h"
#include "zutils/ZSslUserContextBase.h"

// A client and a server context joined by bytes alone, driven the way the
// TLS socket drives a context: each end reads what the other wrote in
// pieces of a chosen size, a piece is offered until the context has taken
// it all, and a reader's buffer of a chosen size is filled and emptied.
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
    // The server asks for a new handshake, which both ends then run; false
    // in outcome when the server cannot ask or the client does not hear it.
    Outcome ServerRenegotiates();

    // What a Decrypt sequence produced for the reader.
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
    // Decrypts wire at one end as the socket would, after what the other
    // end wrote once this end's handshake was over (TLS 1.3 tickets, say).
    Received Deliver(bool toClient, const std::string& wire, std::size_t piece = 0, std::size_t room = 4096);
    // Tells one end the stream ended (an empty input), after what it was
    // given before.
    Received EndOfStream(bool toClient);
    // This end's close_notify; empty when it gives none.
    std::string ShutdownToken(bool client);

    ZSslUserContextBase* Client() { return client.get(); }
    ZSslUserContextBase* Server() { return server.get(); }
    ZSslUserContextBase* Side(bool isClient) { return isClient ? client.get() : server.get(); }

private:
    // Handshake steps until both ends are done, starting from what each
    // end has been sent.
    Outcome Run(std::size_t piece, Outcome outcome);
    bool HearRenegotiation(bool isClient, Outcome& outcome, bool& moved);
    bool StepOnce(bool isClient, std::string& input, std::string& output, Outcome& outcome, bool& progressed);

    ZRef<ZSslUserContextBase> client;
    ZRef<ZSslUserContextBase> server;
    // Bytes written to the client ([0]) and to the server ([1]) that they
    // have not read yet.
    std::string unread[2];
};
