#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContextPair.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZStatusCodes.h"

namespace {

class OpenSslSessions : public OpenSslPairTest {
protected:
    // A first connection's holders, taken once its data has flowed (TLS 1.3
    // tickets come after the handshake). It ends with close_notify both
    // ways: OpenSSL does not resume the session of a connection that ends
    // without one.
    struct Holders {
        ZRef<IUnknown> client;
        ZRef<IUnknown> server;
    };

    Holders FirstConnection(std::uint32_t flags, const wchar_t* target = L"localhost", std::uint32_t clientFlags = 0)
    {
        Holders holders;
        ZContextPair pair = Pair(clientFlags != 0 ? clientFlags : flags, flags, target);
        EXPECT_TRUE(pair.Handshake());
        EXPECT_TRUE(pair.Exchange(pair.server, "first"));
        EXPECT_TRUE(pair.client.context->GetSessionCache(holders.client.put()));
        EXPECT_TRUE(pair.server.context->GetSessionCache(holders.server.put()));
        EXPECT_TRUE(pair.Shutdown(pair.client));
        EXPECT_TRUE(pair.Pump());
        EXPECT_TRUE(pair.Shutdown(pair.server));
        return holders;
    }

    // A second connection set up with the holders, before its handshake.
    ZContextPair Second(const Holders& holders, std::uint32_t flags, const wchar_t* target = L"localhost")
    {
        ZContextPair pair = Pair(flags, flags, target);
        pair.client.context->SetSessionCache(holders.client.get());
        pair.server.context->SetSessionCache(holders.server.get());
        return pair;
    }
};

}

// A holder passes a session on; for TLS 1.3 it holds the ticket that came
// after the first handshake.
TEST_F(OpenSslSessions, ResumesThroughHolders)
{
    for (std::uint32_t protocol : {ZSslPolicy::Tls12, ZSslPolicy::Tls13}) {
        const Holders holders = FirstConnection(protocol);
        ZContextPair second = Second(holders, protocol);
        ASSERT_TRUE(second.Handshake()) << protocol;
        bool beforeTls13 = true;
        EXPECT_NE(second.client.context->WasSessionResumed(&beforeTls13), 0u) << protocol;
        EXPECT_EQ(beforeTls13, protocol != ZSslPolicy::Tls13);
        EXPECT_NE(second.server.context->WasSessionResumed(nullptr), 0u) << protocol;
        EXPECT_TRUE(second.Exchange(second.client, "resumed"));
        // The resumed session still answers for the server's certificate.
        std::uint32_t message = 0;
        ASSERT_TRUE(second.client.context->VerifyPeerCertificate(nullptr, &message, nullptr));
        EXPECT_EQ(message, ZUTILS_I_CERTIFICATE_VERIFIED);
    }
}

// A server that asks for client certificates resumes its sessions too.
TEST_F(OpenSslSessions, ResumesWhereTheServerAsksForACertificate)
{
    const std::uint32_t flags = ZSslPolicy::Tls12 | ZSslPolicy::RequestClientCertificate;
    const Holders holders = FirstConnection(flags, L"localhost", ZSslPolicy::Tls12);
    ZContextPair second = Pair(ZSslPolicy::Tls12, flags);
    second.client.context->SetSessionCache(holders.client.get());
    second.server.context->SetSessionCache(holders.server.get());
    ASSERT_TRUE(second.Handshake()) << std::hex << second.client.failure << " " << second.server.failure;
    EXPECT_NE(second.client.context->WasSessionResumed(nullptr), 0u);
}

// A session made for one host is never offered to another: a resumed
// server sends no certificate, so nothing would check it for the new name.
TEST_F(OpenSslSessions, SessionOfferedOnlyToItsHost)
{
    const Holders holders = FirstConnection(ZSslPolicy::Tls12);
    ZContextPair other = Second(holders, ZSslPolicy::Tls12, L"wrong.example");
    EXPECT_FALSE(other.Handshake());
    EXPECT_EQ(other.client.failure, static_cast<unsigned>(SEC_E_UNTRUSTED_ROOT));

    ZContextPair sameHost = Second(holders, ZSslPolicy::Tls12, L"LocalHost");
    ASSERT_TRUE(sameHost.Handshake());
    EXPECT_NE(sameHost.client.context->WasSessionResumed(nullptr), 0u);

    // A different host on the shared context: a full handshake, checked.
    ZContextPair trusting = Second(holders, ZSslPolicy::Tls12 | ZSslPolicy::ApplicationChecksServer, L"wrong.example");
    ASSERT_TRUE(trusting.Handshake());
    EXPECT_EQ(trusting.client.context->WasSessionResumed(nullptr), 0u);
}

// Connections that share one SSL_CTX are each checked against their own
// target, whichever was set up last, and one that went away first leaves
// the others working.
TEST_F(OpenSslSessions, EachConnectionOnASharedContextChecksItsOwnTarget)
{
    const Holders holders = FirstConnection(ZSslPolicy::Tls12, L"origin.example", kTrusting);
    ZContextPair good = Second(holders, kChecking, L"localhost");
    ZContextPair wrong = Second(holders, kChecking, L"wrong.example");
    ASSERT_TRUE(good.client.context->AcquireCredentials());
    ASSERT_TRUE(wrong.client.context->AcquireCredentials());
    {
        ZContextPair gone = Second(holders, kChecking, L"wrong.example");
        ASSERT_TRUE(gone.client.context->AcquireCredentials());
    }
    EXPECT_TRUE(good.Handshake()) << std::hex << good.client.failure;
    EXPECT_FALSE(wrong.Handshake());
    EXPECT_EQ(wrong.client.failure, static_cast<unsigned>(SEC_E_UNTRUSTED_ROOT));
    EXPECT_TRUE(good.Exchange(good.server, "still fine"));
}

// Every owner holds its own references: holders and contexts go in any
// order, and a holder outlives the connection it came from.
TEST_F(OpenSslSessions, HolderSharedByManyOutlivesEveryOwner)
{
    Holders holders = FirstConnection(ZSslPolicy::Tls13);
    std::vector<ZContextPair> pairs;
    for (int i = 0; i < 3; ++i)
        pairs.push_back(Second(holders, ZSslPolicy::Tls13));
    holders = Holders();
    for (ZContextPair& pair : pairs) {
        ASSERT_TRUE(pair.Handshake());
        EXPECT_TRUE(pair.Exchange(pair.client, "shared"));
    }
    ZRef<IUnknown> again;
    ASSERT_TRUE(pairs[0].client.context->GetSessionCache(again.put()));
    pairs.clear();
    ZContextPair last = Pair(ZSslPolicy::Tls13, ZSslPolicy::Tls13);
    last.client.context->SetSessionCache(again.get());
    again.reset();
    EXPECT_TRUE(last.Handshake());
}

TEST_F(OpenSslSessions, ForeignHoldersAreIgnored)
{
    const Holders holders = FirstConnection(ZSslPolicy::Tls12);
    auto schannel = ZAdoptRef(new ZSslSessionCacheBase(ZSslProviderSchannel, false));
    ZRef<ZBasicBuffer> stranger = ZAdoptRef(new ZBasicBuffer(0, false));
    for (IUnknown* foreign : {static_cast<IUnknown*>(schannel.get()), static_cast<IUnknown*>(stranger.get()),
                              holders.server.get()}) {
        ZContextPair pair = Pair(ZSslPolicy::Tls12, ZSslPolicy::Tls12);
        pair.client.context->SetSessionCache(foreign);
        EXPECT_EQ(pair.client.context->GetLastError()->GetCode(), static_cast<unsigned>(ERROR_INVALID_PARAMETER));
        ASSERT_TRUE(pair.Handshake());
        EXPECT_EQ(pair.client.context->WasSessionResumed(nullptr), 0u);
    }
}

TEST_F(OpenSslSessions, NoHolderBeforeASession)
{
    ZContextPair pair = Pair(kChecking, kChecking);
    ZRef<IUnknown> holder;
    EXPECT_FALSE(pair.client.context->GetSessionCache(holder.put()));
    EXPECT_EQ(pair.client.context->GetLastError()->GetCode(), ZUTILS_E_NO_SESSION_TO_CACHE);
    EXPECT_FALSE(holder);
}
