// The Schannel context end to end over loopback: the host's raw socket,
// ZHttpProxySocket, ZSslSocket, the local CONNECT proxy, and a Schannel
// server on the host's listener (or a peer that speaks no TLS at all).
#include <optional>

#include <gtest/gtest.h>

#include "ZTlsLoopback.h"
#include "TlsTestSupport.h"
#include "zutils/ZSslPolicy.h"
#include "zutils/ZStatusCodes.h"

namespace {

constexpr std::uint32_t tls12 = ZSslPolicy::Tls12;

using SchannelLoopback = SchannelChecked<>;

}

TEST_F(SchannelLoopback, SeveralMebibytesBothWaysThenCloseNotify)
{
    ZTlsLoopback net;
    ASSERT_TRUE(net.Start());
    ASSERT_TRUE(net.Connect(SchannelProvider().make(false, nullptr, tls12),
                            SchannelProvider().make(true, L"localhost.pfx", tls12), L"localhost"));
    ASSERT_EQ(net.ClientEnd().connectError, 0u);
    std::string why;
    EXPECT_TRUE(net.ExchangeBothWays(8u << 20, why)) << why;
    EXPECT_TRUE(net.CloseNotifyBothWays(why)) << why;
}

// A destination that answers the handshake with text: the client hears at
// once that it is no TLS server.
TEST_F(SchannelLoopback, APeerThatSpeaksNoTls)
{
    ZLocalEchoDestination plain("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(plain.Start("127.0.0.1"));
    ZTlsLoopback net;
    ASSERT_TRUE(net.Start());
    ASSERT_TRUE(net.ConnectTo(SchannelProvider().make(false, nullptr, tls12), L"localhost", "127.0.0.1", plain.Port()));
    EXPECT_EQ(net.ClientEnd().connectError, ZUTILS_E_TLS_NOT_A_RECORD);
}
