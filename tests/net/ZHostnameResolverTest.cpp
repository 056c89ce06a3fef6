/*
 * Checks how SimpleResolver turns name service answers and failures into sink callbacks, and how
 * copies of ResolveResults share their addresses. Resolve and ReverseResolve run one lookup with a
 * fresh resolver and a CapturingSink, whose Outcome is a plain copy for the test to compare. Tests
 * on HostnameResolver go through the platform's name service, while those on HostnameResolverFake
 * prepare the fake's answer before the lookup and can then read back what it was asked. Both
 * fixtures hold a Winsock session for the length of a test. The last two tests use no fixture and
 * drive the error mapping and the reference counts directly.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZFakeNameService.h"
#include "zhost/ZWinsock.h"
#include "zutils/IHostnameResolver.h"
#include "zutils/IInternetAddress.h"
#include "zutils/ZAddressIPv4.h"
#include "zutils/ZAddressIPv6.h"
#include "zutils/ZBaseHostnameResolver.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZString.h"
#include "zutils/ZUnicodeString.h"

namespace {

// What one lookup delivered, copied into standard types so that it outlives the callback. A test
// checks calls first, because the other fields keep their defaults when no callback came and the
// lists would hold two answers after a second one.
struct Outcome {
    int calls = 0;
    std::uint64_t cookie = 0;
    std::thread::id thread;
    unsigned code = 0;
    std::vector<std::wstring> inserts;
    std::string name;
    std::vector<std::string> aliases;
    // "text with port / socket type / protocol"
    std::vector<std::string> addresses;
    // Taken without a reference, so these serve to compare identity and must not be dereferenced
    // once the callback has returned.
    std::vector<const IInternetAddress*> objects;
};

std::string Describe(IInternetAddress* address)
{
    ZString text;
    address->ToString(text, true);
    return std::string(static_cast<const char*>(text)) + "/" + std::to_string(address->GetSocketType()) + "/" +
           std::to_string(address->GetProtocol());
}

class CapturingSink : public ZUnknown<IHostnameResolverSink> {
public:
    // Copies everything during the call, because error and results are the resolver's and are not
    // kept here. The lists are appended to, not replaced, so a second delivery shows up in them as
    // well as in calls.
    void OnResolved(std::uint64_t cookie, IReportMessageParams* error, const ResolveResults& results) override
    {
        ++outcome.calls;
        outcome.cookie = cookie;
        outcome.thread = std::this_thread::get_id();
        outcome.code = error->GetCode();
        for (const ZUnicodeString& insert : *error->GetInserts())
            outcome.inserts.emplace_back(static_cast<const wchar_t*>(insert));
        outcome.name = static_cast<const char*>(results.name);
        for (const ZString& alias : results.aliases)
            outcome.aliases.emplace_back(static_cast<const char*>(alias));
        for (const ZRef<IInternetAddress>& address : results.addresses) {
            outcome.addresses.push_back(Describe(address.get()));
            outcome.objects.push_back(address.get());
        }
    }
    Outcome outcome;
};

// Returns the outcome straight after the call without waiting, which works because the resolver
// delivers before it returns; DeliversOnTheCallingThreadBeforeReturning holds it to that. Sink and
// resolver live on this stack frame, so a later callback would find them gone.
Outcome Resolve(const char* host, std::uint16_t port, std::uint32_t protocol)
{
    SimpleResolver resolver;
    CapturingSink sink;
    resolver.Resolve(&sink, 0x5151, host, port, 0, protocol);
    return sink.outcome;
}

// The reverse counterpart of Resolve, relying on the same delivery before return. Its cookie
// differs from the forward one, so the two cannot be mistaken for each other.
Outcome ReverseResolve(IInternetAddress* address)
{
    SimpleResolver resolver;
    CapturingSink sink;
    resolver.ReverseResolve(&sink, 0x7272, address);
    return sink.outcome;
}

std::vector<std::string> Sorted(std::vector<std::string> items)
{
    std::sort(items.begin(), items.end());
    return items;
}

class HostnameResolver : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so a missing Winsock session is
    // reported once and not as a string of failed lookups.
    void SetUp() override { ASSERT_EQ(winsock.GetError(), 0u); }
    ZWinsockSession winsock;
};

class HostnameResolverFake : public HostnameResolver {
protected:
    // The base runs first, so the Winsock check comes before the check on the fake. If the fake
    // cannot take the place of the imported functions, the body must not run, as it would query
    // the real name service.
    void SetUp() override
    {
        HostnameResolver::SetUp();
        ASSERT_TRUE(fake.Valid()) << "zutils.dll does not import the name service functions";
    }
    // Runs after each test on this fixture, so failure paths are checked for unfreed lists as well
    // as successful ones.
    void TearDown() override { EXPECT_TRUE(fake.outstanding.empty()) << "a platform list was not freed"; }
    // Belongs to the derived class, so it is built after the Winsock session and destroyed before
    // it.
    ZFakeNameService fake;
};

}

// Real lookups that the test root answers locally: numeric texts need no
// name service, and "localhost" comes from its hosts file (with both
// families, in an order that must not be assumed).
TEST_F(HostnameResolver, LocalNamesThroughThePlatform)
{
    struct Case {
        const char* host;
        std::uint32_t protocol;
        std::vector<std::string> addresses;
    };
    const Case cases[] = {
        {"127.0.0.1", 6, {"127.0.0.1:8080/1/6"}},
        {"::1", 6, {"[::1]:8080/1/6"}},
        {"127.0.0.1", 17, {"127.0.0.1:8080/2/17"}},
        {"localhost", 6, {"127.0.0.1:8080/1/6", "[::1]:8080/1/6"}},
        {"localhost", 17, {"127.0.0.1:8080/2/17", "[::1]:8080/2/17"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " protocol " + std::to_string(c.protocol));
        const Outcome outcome = Resolve(c.host, 8080, c.protocol);
        ASSERT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.code, 0u);
        EXPECT_EQ(Sorted(outcome.addresses), c.addresses);
        EXPECT_TRUE(outcome.aliases.empty());
    }
}

TEST_F(HostnameResolver, ReverseLookupOfLoopback)
{
    ZAddressIPv4 address;
    ASSERT_TRUE(address.Parse("127.0.0.1", 80));
    const Outcome outcome = ReverseResolve(&address);
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.cookie, 0x7272u);
    EXPECT_EQ(outcome.code, 0u);
    EXPECT_EQ(outcome.name, "localhost");
    // Parse was given just a text and a port, and the copy comes back with socket type 1 and
    // protocol 6.
    ASSERT_EQ(outcome.addresses, std::vector<std::string>{"127.0.0.1:80/1/6"});
    EXPECT_NE(outcome.objects[0], &address) << "the results must hold a copy of their own";
}

TEST_F(HostnameResolver, ReverseLookupOfNoAddressIsAnInvalidArgument)
{
    ZAddressIPv6 unset;
    ASSERT_FALSE(unset.Parse("not an address", 1));
    // A null pointer and an address whose Parse failed must end the same way: one callback with
    // the invalid argument code, not silence.
    for (IInternetAddress* address : {static_cast<IInternetAddress*>(nullptr), static_cast<IInternetAddress*>(&unset)}) {
        const Outcome outcome = ReverseResolve(address);
        ASSERT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.code, 0xE1040001u);
        EXPECT_TRUE(outcome.addresses.empty());
    }
}

TEST_F(HostnameResolverFake, DeliversOnTheCallingThreadBeforeReturning)
{
    fake.answer.entries = {{AF_INET, "127.0.0.1", SOCK_STREAM, IPPROTO_TCP}};
    SimpleResolver resolver;
    CapturingSink sink;
    resolver.Resolve(&sink, 0xC00C1E, "anything", 1, 0, 6);
    EXPECT_EQ(sink.outcome.calls, 1);
    EXPECT_EQ(sink.outcome.cookie, 0xC00C1Eu);
    EXPECT_EQ(sink.outcome.thread, std::this_thread::get_id());
}

TEST_F(HostnameResolverFake, AsksForCanonicalNamesWithTheProtocolsSocketType)
{
    struct Case {
        std::uint32_t protocol;
        int socketType;
    };
    // Protocols 6 and 17 choose a socket type. Others, such as 41, leave it at 0 but still go into
    // the hints unchanged.
    const Case cases[] = {{6, SOCK_STREAM}, {17, SOCK_DGRAM}, {0, 0}, {41, 0}};
    fake.answer.entries = {{AF_INET, "127.0.0.1", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        // Drops the query of the previous case, so that the size check below counts this lookup
        // alone.
        fake.asked.clear();
        Resolve("host.test", 1, c.protocol);
        ASSERT_EQ(fake.asked.size(), 1u);
        const ZFakeNameService::Asked& asked = fake.asked[0];
        EXPECT_EQ(asked.name, "host.test");
        // The port is not handed to the name service; the resolver puts it on the addresses
        // afterwards, as AddressesInPlatformOrder shows with 443.
        EXPECT_FALSE(asked.serviceGiven);
        EXPECT_EQ(asked.hints.ai_flags, AI_CANONNAME);
        EXPECT_EQ(asked.hints.ai_family, AF_UNSPEC);
        EXPECT_EQ(asked.hints.ai_socktype, c.socketType);
        EXPECT_EQ(asked.hints.ai_protocol, static_cast<int>(c.protocol));
    }
}

// Entries keep the platform's order, take the hinted socket type and the
// requested port, and entries of other families are left out.
TEST_F(HostnameResolverFake, AddressesInPlatformOrder)
{
    // None of the address entries carries the hinted SOCK_STREAM, so the "/1/" in the expected
    // texts can come only from the hint. The AF_APPLETALK entry sits in the middle to show that
    // skipping it does not end the walk.
    fake.answer.entries = {
        {AF_INET6, "::1", SOCK_DGRAM, IPPROTO_TCP},
        {AF_INET, "127.0.0.9", 0, IPPROTO_TCP},
        {AF_APPLETALK, "", SOCK_STREAM, 0},
        {AF_INET, "127.0.0.1", SOCK_RAW, IPPROTO_TCP},
    };
    const Outcome outcome = Resolve("host.test", 443, 6);
    EXPECT_EQ(outcome.code, 0u);
    EXPECT_EQ(outcome.addresses,
              (std::vector<std::string>{"[::1]:443/1/6", "127.0.0.9:443/1/6", "127.0.0.1:443/1/6"}));
}

TEST_F(HostnameResolverFake, NoAddressOfAKnownFamily)
{
    // The lookup itself succeeds here, but nothing usable is left after the filter, and that must
    // be reported as an error and not as an empty success.
    fake.answer.entries = {{AF_APPLETALK, "", SOCK_STREAM, 0}};
    const Outcome outcome = Resolve("host.test", 443, 6);
    EXPECT_EQ(outcome.code, 0xE1040009u);
    EXPECT_TRUE(outcome.addresses.empty());
}

TEST_F(HostnameResolverFake, CanonicalNameAndExtraName)
{
    struct Case {
        const char* queried;
        const char* canonical;
        const char* name;
        std::vector<std::string> aliases;
    };
    const Case cases[] = {
        {"www", "web01.example.com", "web01.example.com", {"www.example.com"}},
        {"web01", "web01.example.com", "web01.example.com", {}},
        {"web01.other.test", "web01.example.com", "web01.example.com", {}},
        {"WEB01", "web01.example.com", "web01.example.com", {"WEB01.example.com"}},
        {"www.foo.test", "cdn.bar.test", "cdn.bar.test", {"www.bar.test"}},
        {"www.foo.test", "cdn", "cdn", {"www.foo.test"}},
        {"www", "cdn", "cdn", {"www"}},
        {"www", ".cdn", ".cdn", {"www"}},
        {"www", nullptr, "", {}},
    };
    fake.answer.entries = {{AF_INET, "127.0.0.1", SOCK_STREAM, IPPROTO_TCP}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.queried) + " / " + (c.canonical ? c.canonical : "none"));
        fake.answer.canonical = c.canonical;
        const Outcome outcome = Resolve(c.queried, 1, 6);
        EXPECT_EQ(outcome.code, 0u);
        EXPECT_EQ(outcome.name, c.name);
        EXPECT_EQ(outcome.aliases, c.aliases);
    }
}

TEST_F(HostnameResolverFake, PlatformFailuresBecomeLibraryCodes)
{
    struct Case {
        int platform;
        unsigned library;
        std::vector<std::wstring> inserts;
    };
    // Codes without a counterpart share 0xE1040017 and carry the platform's number as their
    // insert, printed signed, so -9 stays "-9". WSAECONNREFUSED is among them here, although
    // ReportLastSocketError gives it a code of its own: lookups and socket calls use different
    // mappings.
    const Case cases[] = {
        {WSAHOST_NOT_FOUND, 0xE1040005, {}},
        {WSATRY_AGAIN, 0xE104000F, {}},
        {WSANO_RECOVERY, 0xE1040010, {}},
        {WSATYPE_NOT_FOUND, 0xE1040015, {}},
        {8, 0xE1040014, {}},
        {WSAEINVAL, 0xE1040001, {}},
        {WSAESOCKTNOSUPPORT, 0xE1040013, {}},
        {WSAEAFNOSUPPORT, 0xE1040009, {}},
        {WSANO_DATA, 0xE1040017, {L"11004"}},
        {WSAECONNREFUSED, 0xE1040017, {L"10061"}},
        // What Wine lets through from the host's resolver.
        {-9, 0xE1040017, {L"-9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platform);
        fake.answer.status = c.platform;
        const Outcome forward = Resolve("gone.test", 1, 6);
        ASSERT_EQ(forward.calls, 1);
        EXPECT_EQ(forward.code, c.library);
        EXPECT_EQ(forward.inserts, c.inserts);
        EXPECT_TRUE(forward.addresses.empty());

        // The reverse lookup has its own status in the fake, and the same table must hold for both
        // directions.
        fake.reverseStatus = c.platform;
        ZAddressIPv4 address;
        ASSERT_TRUE(address.Parse("127.0.0.1", 1));
        const Outcome reverse = ReverseResolve(&address);
        ASSERT_EQ(reverse.calls, 1);
        EXPECT_EQ(reverse.code, c.library);
        EXPECT_EQ(reverse.inserts, c.inserts);
        EXPECT_TRUE(reverse.name.empty());
        EXPECT_TRUE(reverse.addresses.empty());
    }
}

TEST_F(HostnameResolverFake, ReverseAsksForARequiredNameIntoAFullSizeBuffer)
{
    fake.reverseName = "box.test";
    ZAddressIPv6 address;
    ASSERT_TRUE(address.Parse("::1", 22));
    const Outcome outcome = ReverseResolve(&address);
    EXPECT_EQ(outcome.code, 0u);
    EXPECT_EQ(outcome.name, "box.test");
    EXPECT_EQ(outcome.addresses, std::vector<std::string>{"[::1]:22/1/6"});
    ASSERT_EQ(fake.reverseAsked.size(), 1u);
    // The pair holds the buffer size and the flags of the query. With NI_NAMEREQD an address
    // without a name is a failure; without it the platform would return the numeric text as if it
    // were a name.
    EXPECT_EQ(fake.reverseAsked[0].first, 1025u);
    EXPECT_EQ(fake.reverseAsked[0].second, NI_NAMEREQD);
}

TEST_F(HostnameResolverFake, NullHostIsRefusedWithoutAQuery)
{
    const Outcome outcome = Resolve(nullptr, 1, 6);
    EXPECT_EQ(outcome.code, 0xE1040001u);
    EXPECT_TRUE(fake.asked.empty());
}

// International names are asked for in their ASCII form; a name that the
// conversion refuses is asked for as given.
TEST_F(HostnameResolverFake, InternationalNamesAreQueriedInAsciiForm)
{
    struct Case {
        const wchar_t* host;
        const char* queried; // null: the host as given
    };
    // The capital letter is folded during conversion, so the first two hosts lead to the same
    // query. The third has an empty label between its dots, which the conversion refuses.
    const Case cases[] = {
        {L"b\u00fccher.example", "xn--bcher-kva.example"},
        {L"B\u00dcCHER.example", "xn--bcher-kva.example"},
        {L"b\u00fc..cher", nullptr},
        {L"plain.example", "plain.example"},
    };
    fake.answer.entries = {{AF_INET, "127.0.0.1", SOCK_STREAM, IPPROTO_TCP}};
    wchar_t probe[64];
    // Tries the platform's conversion once, so that the loop can tell a refusal by the platform
    // from a mistake of the resolver.
    const bool std3Works = IdnToAscii(IDN_USE_STD3_ASCII_RULES, L"b\u00fccher.example", -1, probe, 64) > 0;
    for (const Case& c : cases) {
        const ZString host(c.host);
        SCOPED_TRACE(static_cast<const char*>(host));
        fake.asked.clear();
        const Outcome outcome = Resolve(host, 1, 6);
        EXPECT_EQ(outcome.code, 0u);
        ASSERT_EQ(fake.asked.size(), 1u);
        const std::string expected = c.queried ? c.queried : static_cast<const char*>(host);
        // Relaxes only the cases whose query should differ from the host. "plain.example" and the
        // refused name are held to their expected text on any platform.
        if (!std3Works && c.queried && expected != static_cast<const char*>(host)) {
            // The library asks for the converted name; this platform's
            // conversion refused it, so the name went out as given.
            EXPECT_EQ(fake.asked[0].name, static_cast<const char*>(host));
            continue;
        }
        EXPECT_EQ(fake.asked[0].name, expected);
    }
    // Stands after the loop so that the checks that do work have run; the test then counts as
    // skipped and not as passed.
    if (!std3Works)
        GTEST_SKIP() << "IdnToAscii with IDN_USE_STD3_ASCII_RULES refuses every non-ASCII name on this "
                        "platform (a Wine bug), so the \"xn--\" form could not be checked";
}

TEST(SimpleResolver, ReportsTheLastSocketErrorThroughTheSocketMapping)
{
    SimpleResolver resolver;
    ZReportMessageParams record;
    WSASetLastError(WSAECONNREFUSED);
    resolver.ReportLastSocketError(&record, "C:\\src\\net\\Lookup.cpp", 12);
    EXPECT_EQ(record.GetCode(), 0xE104000Du);

    // No mapping exists for 10999, so the general code is expected, with the number, the file name
    // without its directories and the line as inserts. The record is used a second time, and
    // exactly three inserts means that nothing of the first report remains.
    WSASetLastError(10999);
    resolver.ReportLastSocketError(&record, "C:\\src\\net\\Lookup.cpp", 12);
    EXPECT_EQ(record.GetCode(), 0xE1040018u);
    std::vector<std::wstring> inserts;
    for (const ZUnicodeString& insert : *record.GetInserts())
        inserts.emplace_back(static_cast<const wchar_t*>(insert));
    EXPECT_EQ(inserts, (std::vector<std::wstring>{L"10999", L"Lookup.cpp", L"12"}));
}

TEST(ResolveResults, CopiesReferenceTheSameAddresses)
{
    // Starts with one reference, held by the test until the last line.
    auto* address = new ZAddressIPv4;
    {
        ResolveResults results;
        results.addresses.push_back(ZShareRef<IInternetAddress>(address));
        results.aliases.push_back("alias");
        {
            ResolveResults copy(results);
            ResolveResults assigned;
            assigned = copy;
            // Release returns the count that is left, so this pair reads it without changing it.
            // Four holders remain: the test, results, copy and assigned.
            address->AddRef();
            EXPECT_EQ(address->Release(), 4u);
            EXPECT_EQ(assigned.aliases.size(), 1u);
            EXPECT_EQ(assigned.addresses.front().get(), address);
        }
        // With copy and assigned gone, the test and results are left.
        address->AddRef();
        EXPECT_EQ(address->Release(), 2u);
    }
    EXPECT_EQ(address->Release(), 0u);
}
