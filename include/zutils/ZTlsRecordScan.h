#pragma once

#include <cstdint>

#include "zutils/ZExport.h"

// TLS record framing, as the security contexts see their input: a record is
// a five-byte header (content type, major and minor version, big-endian
// length) followed by that many bytes.
namespace ZTlsRecord {
inline constexpr std::uint64_t HeaderSize = 5;
// 2^14 bytes of payload plus the 2048 a protected record may add.
inline constexpr std::uint64_t MaxLength = 18432;
inline constexpr std::uint8_t ChangeCipherSpec = 20;
inline constexpr std::uint8_t Alert = 21;
inline constexpr std::uint8_t Handshake = 22;
inline constexpr std::uint8_t ApplicationData = 23;
}

// What the first bytes of a range say about the record they start.
enum class ZTlsHeader {
    // Fewer than five bytes, none of them wrong so far.
    Incomplete,
    // A header of a TLS record: type 20 to 23, version 3.0 to 3.4, length
    // at most ZTlsRecord::MaxLength.
    Valid,
    // Anything else: the peer does not speak TLS (or the stream is
    // corrupt), and waiting for the rest of such a "record" would wait
    // forever.
    NotTls,
};

// Judges the header at the start of data[0, length); the bytes present of
// a short header are checked already, so garbage is refused at once.
ZUTILS_API ZTlsHeader ZCheckTlsHeader(const std::uint8_t* data, std::uint64_t length);

// The whole size (header included) of the record whose valid header
// starts data.
ZUTILS_API std::uint64_t ZTlsRecordSize(const std::uint8_t* data);

// Steps over the whole TLS records at the start of successive byte ranges
// of one stream. A record that a range cuts off is carried into the next
// call: its remaining bytes are stepped over first. Not locked; it belongs
// to one context.
class ZUTILS_API ZTlsRecordScan {
public:
    struct Result {
        // At least one record (or the carried rest of one) was stepped over.
        bool found = false;
        // Offset in the range just after the last record stepped over; it
        // lies beyond the range when that record is incomplete (the
        // difference is carried into the next call).
        std::uint64_t end = 0;
        // The scan stopped at a header that is not a TLS header.
        bool notTls = false;
    };

    // Scans data[0, length). The scan stops at the first header that is
    // incomplete or not TLS; bytes from end on are not records.
    Result Scan(const std::uint8_t* data, std::uint64_t length);
    // Bytes of a record cut off by the last range, still to be stepped
    // over at the start of the next one.
    std::uint64_t Carried() const noexcept { return carried; }
    void Reset() noexcept { carried = 0; }

private:
    std::uint64_t carried = 0;
};
