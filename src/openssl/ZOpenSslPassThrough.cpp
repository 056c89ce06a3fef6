#include "zutils/ZOpenSslUserContext.h"

#include <windows.h>

#include <algorithm>

#include "zutils/IBuffer.h"
#include "zutils/ZStatusCodes.h"

namespace OpenSSL {

// Without TLS a context serves only a session that ended with a
// close_notify, and passes data only after this end's own: the peer's last
// records (its close_notify, records in flight) are stepped over, even when
// a read cuts one, and the clear bytes after them go to the reader; what
// does not fit is kept for the next Decrypt, which takes no input before it
// is handed out.
bool ZSslUserContext::PassThrough(const std::uint8_t* in, std::uint64_t length, IBuffer* out,
                                  std::uint64_t* consumed, std::uint32_t* state)
{
    if (!shutdownSent)
        return Fail(static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE));
    if (length == 0) {
        const bool insideRecord = recordScan.Carried() > 0 || heldHeader;
        *state = in != nullptr && !insideRecord ? ZSslDecryptState::EndOfStream : ZSslDecryptState::NeedMoreData;
        Record(0);
        return true;
    }
    if (!ownShutdown)
        return Fail(static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE));
    *consumed = length;
    Record(0);
    if (clearStarted) {
        DeliverPlain(in, length, out);
        return true;
    }
    ZRef<ZBasicBuffer> joined = std::move(heldHeader);
    if (joined)
        joined->Append(in, static_cast<std::size_t>(length), 0);
    const std::uint8_t* data = joined ? joined->GetData() : in;
    const std::uint64_t size = joined ? joined->GetDataLength() : length;
    const ZTlsRecordScan::Result scan = recordScan.Scan(data, size);
    peerClosed = peerClosed || scan.found;
    const std::uint64_t start = std::min(scan.end, size);
    if (start < size && !scan.notTls && size - start < ZTlsRecord::HeaderSize) {
        heldHeader = ZAdoptRef(new ZBasicBuffer(data + start, static_cast<std::size_t>(size - start), true));
        *state = ZSslDecryptState::NeedMoreData;
        return true;
    }
    if (start == size) {
        *state = ZSslDecryptState::NeedMoreData;
        return true;
    }
    clearStarted = true;
    DeliverPlain(data + start, size - start, out);
    return true;
}

}
