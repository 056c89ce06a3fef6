/*
 * Finds where TLS records end in a stream that arrives in pieces: ZCheckTlsHeader judges as many
 * header bytes as are there, ZTlsRecordSize adds the body length, and Scan steps from record to
 * record, keeping in carried the bytes still due.
 */
#include "zutils/ZTlsRecordScan.h"

#include <algorithm>

ZTlsHeader ZCheckTlsHeader(const std::uint8_t* data, std::uint64_t length)
{
    if (length >= 1 && (data[0] < ZTlsRecord::ChangeCipherSpec || data[0] > ZTlsRecord::ApplicationData))
        return ZTlsHeader::NotTls;
    if (length >= 2 && data[1] != 3)
        return ZTlsHeader::NotTls;
    if (length >= 3 && data[2] > 4)
        return ZTlsHeader::NotTls;
    if (length < ZTlsRecord::HeaderSize)
        return ZTlsHeader::Incomplete;
    const std::uint64_t body = (static_cast<std::uint64_t>(data[3]) << 8) | data[4];
    return body <= ZTlsRecord::MaxLength ? ZTlsHeader::Valid : ZTlsHeader::NotTls;
}

std::uint64_t ZTlsRecordSize(const std::uint8_t* data)
{
    return ZTlsRecord::HeaderSize + ((static_cast<std::uint64_t>(data[3]) << 8) | data[4]);
}

ZTlsRecordScan::Result ZTlsRecordScan::Scan(const std::uint8_t* data, std::uint64_t length)
{
    Result result;
    std::uint64_t position = 0;
    if (carried > 0) {
        result.found = true;
        result.end = carried;
        position = std::min(carried, length);
        carried -= position;
        if (carried > 0)
            return result;
    }
    while (position < length) {
        const ZTlsHeader header = ZCheckTlsHeader(data + position, length - position);
        // Bytes of an incomplete header are not carried, so the caller must present them again at
        // the start of the next piece.
        if (header != ZTlsHeader::Valid) {
            result.notTls = header == ZTlsHeader::NotTls;
            break;
        }
        const std::uint64_t end = position + ZTlsRecordSize(data + position);
        result.found = true;
        result.end = end;
        // With length 100 and end 130, carried becomes 30 and the next Scan first skips 30 bytes.
        if (end > length) {
            carried = end - length;
            break;
        }
        position = end;
    }
    return result;
}
