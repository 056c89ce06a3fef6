// The destination rule of the host's raw sockets: loopback only by default,
// any address when the program asks. Non-loopback destinations are only
// ever seen by the connect seam, which stops them before a socket is made;
// names come from a scripted name service.
#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostTestPeers.h"
#include "HostTestSupport.h"
#include "ZFakeNameService.h"
#include "zseam/ZHostConnectSeam.h"
#include "zutils/IInternetAddress.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZAddressIPv4.h"
#include "zutils/ZAddressIPv6.h"
#include "zutils/ZStatusCodes.h"
#include "zutils/ZString.h"

namespace {

// A destination the rule does not allow is refused with the platform's
// code, which has a text of its own.
constexpr std::uint32_t refused = WSAEACCES;

// Whether a code the host delivered reads as a whole sentence: a bare code
// carries no inserts to fill placeholders with.
bool ReadsWhole(std::uint32_t code)
{
    ZReportMessageParams record(code, ZLibraryModule());
    const std::wstring text = record.GetMessage();
    return record.IsTextFound() && text.find(L'%') == std::wstring::npos;
}

// What the seam answers: a code no platform path gives a connect.
constexpr std::uint32_t stoppedBySeam = ERROR_NETWORK_ACCESS_DENIED;

// Records every destination a connect was allowed to go to and stops it.
class StoppingSeam {
public:
    StoppingSeam() : previous(ZSetHostConnectSeam(&Stop)) { seen().clear(); }
    ~StoppingSeam() { ZSetHostConnectSeam(previous); }
    StoppingSeam(const StoppingSeam&) = delete;
    StoppingSeam& operator=(const StoppingSeam&) = delete;

    static std::vector<std::string>& seen()
    {
        static std::vector<std::string> destinations;
        return destinations;
    }

private:
    static std::uint32_t Stop(IInternetAddress* destination)
    {
        ZString text;
        destination->ToString(text, true);
        seen().push_back(static_cast<const char*>(text));
        return stoppedBySeam;
    }

    ZHostConnectSeam previous;
};

ZRef<IInternetAddress> Numeric(const char* text, std::uint16_t port)
{
    ZRef<IInternetAddress> v4(new ZAddressIPv4, ZAdopt);
    if (v4->Parse(text, port))
        return v4;
    ZRef<IInternetAddress> v6(new ZAddressIPv6, ZAdopt);
    v6->Parse(text, port);
    return v6;
}

struct Attempt {
    const char* name;
    // A numeric destination for Connect, or a name for ConnectByName.
    const char* destination;
    bool byName;
    // What the scripted name service lists for a name, in this order.
    std::vector<ZFakeNameService::Entry> listed;
    // What a loopback-only socket and a socket for any destination report,
    // and the destination the seam saw ("" for none).
    std::uint32_t loopbackOnlyError;
    const char* loopbackOnlySeen;
    std::uint32_t anyError;
    const char* anySeen;
};

const ZFakeNameService::Entry v4Far{AF_INET, "192.0.2.1", SOCK_STREAM, IPPROTO_TCP};
const ZFakeNameService::Entry v6Far{AF_INET6, "2001:db8::1", SOCK_STREAM, IPPROTO_TCP};
const ZFakeNameService::Entry v4Loopback{AF_INET, "127.0.0.1", SOCK_STREAM, IPPROTO_TCP};

class HostDestinations : public testing::TestWithParam<Attempt> {
protected:
    // The connect's error through the host's socket, with the seam in place.
    static std::uint32_t ConnectThrough(ZHostServices& host, const Attempt& attempt)
    {
        EXPECT_EQ(host.GetStartError(), 0u);
        auto* sink = new ZRecordingSink;
        ISocket* socket = NewSocket(host, sink);
        if (attempt.byName) {
            socket->ConnectByName(3, attempt.destination, 80, 0);
        } else {
            const ZRef<IInternetAddress> address = Numeric(attempt.destination, 80);
            socket->Connect(3, address.get());
        }
        const ZSinkEvent event = NextEvent(sink, 0);
        EXPECT_EQ(event.kind, ZSinkEvent::Connect);
        socket->Release();
        sink->Release();
        return event.error;
    }
};

TEST_P(HostDestinations, FollowTheRuleAndNeverMakeASocketForARefusal)
{
    const Attempt& attempt = GetParam();
    ZFakeNameService names;
    ASSERT_TRUE(names.Valid()) << "zutils.dll does not import the name service functions";
    names.answer.entries = attempt.listed;
    StoppingSeam seam;
    {
        ZHostServices host;
        EXPECT_EQ(host.GetDestinations(), ZHostDestinations::LoopbackOnly);
        const std::uint32_t error = ConnectThrough(host, attempt);
        EXPECT_EQ(error, attempt.loopbackOnlyError);
        EXPECT_TRUE(ReadsWhole(error)) << error;
        const std::vector<std::string> expected =
            *attempt.loopbackOnlySeen ? std::vector<std::string>{attempt.loopbackOnlySeen} : std::vector<std::string>{};
        EXPECT_EQ(StoppingSeam::seen(), expected) << "loopback only";
    }
    StoppingSeam::seen().clear();
    {
        ZHostServices host(2, ZHostDestinations::Any);
        EXPECT_EQ(host.GetDestinations(), ZHostDestinations::Any);
        EXPECT_EQ(ConnectThrough(host, attempt), attempt.anyError);
        const std::vector<std::string> expected =
            *attempt.anySeen ? std::vector<std::string>{attempt.anySeen} : std::vector<std::string>{};
        EXPECT_EQ(StoppingSeam::seen(), expected) << "any destination";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Attempts, HostDestinations,
    testing::Values(
        Attempt{"NumericIPv4", "192.0.2.1", false, {}, refused, "", stoppedBySeam, "192.0.2.1:80"},
        Attempt{"NumericIPv6", "2001:db8::1", false, {}, refused, "", stoppedBySeam, "[2001:db8::1]:80"},
        Attempt{"NumericTextByName", "192.0.2.1", true, {}, refused, "", stoppedBySeam, "192.0.2.1:80"},
        Attempt{"OtherLoopbackAddress", "127.0.0.2", false, {}, refused, "", stoppedBySeam,
                "127.0.0.2:80"},
        Attempt{"NameWithoutLoopbackAddress", "far.example", true, {v4Far}, refused, "", stoppedBySeam,
                "192.0.2.1:80"},
        // Loopback only skips to the name's loopback address; any destination
        // takes the first address in the order the resolver gives.
        Attempt{"NameListingLoopbackSecond", "far.example", true, {v4Far, v4Loopback}, stoppedBySeam,
                "127.0.0.1:80", stoppedBySeam, "192.0.2.1:80"},
        Attempt{"NameListingIPv6First", "far.example", true, {v6Far, v4Far}, refused, "", stoppedBySeam,
                "[2001:db8::1]:80"},
        Attempt{"Loopback", "127.0.0.1", false, {}, stoppedBySeam, "127.0.0.1:80", stoppedBySeam, "127.0.0.1:80"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostDestinationRule, AnyDestinationStillChecksTheAddressAndConnectsToLoopback)
{
    ZHostServices host(2, ZHostDestinations::Any);
    ASSERT_EQ(host.GetStartError(), 0u);
    auto* sink = new ZRecordingSink;
    ISocket* socket = NewSocket(host, sink);
    const ZRef<IInternetAddress> distant = Numeric("192.0.2.1", 80);
    EXPECT_EQ(socket->Open(distant.get()), 0u);
    socket->Connect(1, nullptr);
    EXPECT_EQ(NextEvent(sink, 0).error, ZUTILS_E_INVALID_ARGUMENT);

    BlockingPeer peer(AF_INET, EchoUntilClosed);
    EXPECT_EQ(ConnectAndWait(socket, sink, AF_INET, peer.Port()), 0u);
    socket->Close();
    socket->Release();
    sink->Release();

    ZHostServices loopbackOnly;
    ISocket* refusing = loopbackOnly.CreateSocket();
    EXPECT_EQ(refusing->Open(distant.get()), refused);
    refusing->Release();
}

}  // namespace
