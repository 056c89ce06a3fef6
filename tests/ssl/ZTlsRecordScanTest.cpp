/*
 * Tests the check of a TLS record header and the scan that steps from record to record through a
 * stream arriving in pieces. The scan reports where the last record it stepped over ends, even if
 * that lies beyond the bytes given, and carries the missing length into the next call. A header
 * cut short is not carried: the caller has to pass those bytes again with the next range. The
 * tests build records with plain filler bodies, since only the headers are looked at.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zutils/ZTlsRecordScan.h"

namespace {

std::string Record(std::uint8_t type, std::size_t length, std::uint8_t minor = 3)
{
    std::string bytes{static_cast<char>(type), '\x03', static_cast<char>(minor),
                      static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
    // The filler is 0x72, which is no record type, so a scan that loses its place inside a body
    // reports notTls instead of going on unnoticed.
    bytes.append(length, 'r');
    return bytes;
}

const std::uint8_t* Bytes(const std::string& text)
{
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

struct HeaderCase {
    const char* name;
    std::string bytes;
    ZTlsHeader expected;
};

class TlsHeaderCheck : public testing::TestWithParam<HeaderCase> {};

// Types 20 to 23, major 3, minor 0 to 4 and lengths up to 18432 are valid. A wrong byte is refused
// as soon as it is seen, even if the header is incomplete. The four good bytes end in 0x48, the
// highest length byte still possible, as 0x4800 is 18432.
TEST_P(TlsHeaderCheck, JudgesTheFirstBytes)
{
    const HeaderCase& c = GetParam();
    EXPECT_EQ(ZCheckTlsHeader(Bytes(c.bytes), c.bytes.size()), c.expected);
}

std::string Header(int type, int major, int minor, int length)
{
    return {static_cast<char>(type), static_cast<char>(major), static_cast<char>(minor),
            static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsHeaderCheck,
    testing::Values(
        HeaderCase{"ChangeCipherSpec", Header(20, 3, 3, 1), ZTlsHeader::Valid},
        HeaderCase{"Alert", Header(21, 3, 1, 2), ZTlsHeader::Valid},
        HeaderCase{"HandshakeSsl30", Header(22, 3, 0, 200), ZTlsHeader::Valid},
        HeaderCase{"ApplicationDataVersion34", Header(23, 3, 4, 18432), ZTlsHeader::Valid},
        HeaderCase{"TypeBelow", Header(19, 3, 3, 1), ZTlsHeader::NotTls},
        HeaderCase{"TypeAbove", Header(24, 3, 3, 1), ZTlsHeader::NotTls},
        HeaderCase{"Ssl2Hello", Header(0x80, 0x2C, 1, 3), ZTlsHeader::NotTls},
        HeaderCase{"MajorTwo", Header(22, 2, 0, 1), ZTlsHeader::NotTls},
        HeaderCase{"MinorFive", Header(22, 3, 5, 1), ZTlsHeader::NotTls},
        HeaderCase{"LengthTooLarge", Header(23, 3, 3, 18433), ZTlsHeader::NotTls},
        HeaderCase{"PlainHttp", "GET / HTTP/1.1\r\n", ZTlsHeader::NotTls},
        HeaderCase{"Empty", "", ZTlsHeader::Incomplete},
        HeaderCase{"TypeOnly", "\x17", ZTlsHeader::Incomplete},
        HeaderCase{"FourGoodBytes", "\x17\x03\x03\x48", ZTlsHeader::Incomplete},
        HeaderCase{"ShortGarbageAtOnce", "G", ZTlsHeader::NotTls},
        HeaderCase{"ShortWrongMajor", std::string("\x16\x04", 2), ZTlsHeader::NotTls}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// Two whole records and the first half of a third.
const std::string first = Record(22, 40);
const std::string second = Record(23, 100);
const std::string third = Record(21, 60);
// 45 + 105 + 30 = 180 bytes. The third record would end at 215, so 35 bytes of it are missing.
const std::string stream = first + second + third.substr(0, 30);

}

TEST(TlsRecordScan, StepsOverWholeRecordsAndReportsWhereTheLastEnds)
{
    ZTlsRecordScan scan;
    const ZTlsRecordScan::Result result = scan.Scan(Bytes(stream), stream.size());
    EXPECT_TRUE(result.found);
    EXPECT_FALSE(result.notTls);
    EXPECT_EQ(result.end, first.size() + second.size() + third.size()) << "the cut-off record's end";
    EXPECT_EQ(scan.Carried(), third.size() - 30);
}

TEST(TlsRecordScan, FindsTheSameEndWhereverTheStreamIsSplit)
{
    const std::uint64_t lastEnd = first.size() + second.size() + third.size();
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        ZTlsRecordScan scan;
        const ZTlsRecordScan::Result one = scan.Scan(Bytes(stream), split);
        EXPECT_FALSE(one.notTls);
        // A record cut off in its body is carried; one cut off in its
        // header is not stepped over, and its caller keeps those bytes for
        // the next range.
        const std::size_t resume = scan.Carried() > 0 ? split : (one.found ? one.end : 0);
        const ZTlsRecordScan::Result two = scan.Scan(Bytes(stream) + resume, stream.size() - resume);
        EXPECT_FALSE(two.notTls);
        ASSERT_TRUE(one.found || two.found);
        // The second result counts from resume, so that is added back. If the second range finds
        // no record, the end from the first one must already be right.
        EXPECT_EQ(two.found ? resume + two.end : one.end, lastEnd);
        EXPECT_EQ(scan.Carried(), lastEnd - stream.size());
    }
}

TEST(TlsRecordScan, CarriesALongRecordOverManyRanges)
{
    const std::string record = Record(23, 1000);
    ZTlsRecordScan scan;
    std::uint64_t position = 0;
    // The record is 1005 bytes long, so ten ranges of 100 leave 5 for the last call. Each result
    // gives the same end seen from its own range: 1005 at first, then 905, and so on.
    for (; position + 100 <= record.size(); position += 100) {
        const ZTlsRecordScan::Result result = scan.Scan(Bytes(record) + position, 100);
        ASSERT_TRUE(result.found);
        EXPECT_EQ(position + result.end, record.size());
    }
    const ZTlsRecordScan::Result last = scan.Scan(Bytes(record) + position, record.size() - position);
    EXPECT_TRUE(last.found);
    EXPECT_EQ(position + last.end, record.size());
    EXPECT_EQ(scan.Carried(), 0u);
}

TEST(TlsRecordScan, StopsAtAHeaderThatIsNotTls)
{
    const std::string garbage = "HTTP/1.1 400 Bad Request\r\n";
    ZTlsRecordScan scan;
    ZTlsRecordScan::Result result = scan.Scan(Bytes(garbage), garbage.size());
    EXPECT_FALSE(result.found);
    EXPECT_TRUE(result.notTls);
    EXPECT_EQ(scan.Carried(), 0u) << "nothing is waited for";

    const std::string mixed = first + garbage;
    // The scan is used again without a Reset, which works because a refused header leaves nothing
    // carried. Here both flags are set: one good record, then bytes that are none.
    result = scan.Scan(Bytes(mixed), mixed.size());
    EXPECT_TRUE(result.found);
    EXPECT_TRUE(result.notTls);
    EXPECT_EQ(result.end, first.size()) << "the bytes after the record are not records";

    const std::string huge = Header(23, 3, 3, 0xFFFF) + "x";
    result = scan.Scan(Bytes(huge), huge.size());
    EXPECT_FALSE(result.found);
    EXPECT_TRUE(result.notTls) << "a length no record has is refused, not waited for";
}

TEST(TlsRecordScan, ResetForgetsTheCarriedRest)
{
    ZTlsRecordScan scan;
    // Ten of 65 bytes are given, so 55 are carried. Without the reset the next scan would skip 55
    // bytes, more than the whole 45-byte record it is given.
    scan.Scan(Bytes(third), 10);
    ASSERT_GT(scan.Carried(), 0u);
    scan.Reset();
    const ZTlsRecordScan::Result result = scan.Scan(Bytes(first), first.size());
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.end, first.size());
}
