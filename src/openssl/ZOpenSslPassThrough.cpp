#include "zutils/ZOpenSslUserContext.h"

#include <windows.h>

#include "zutils/ZStatusCodes.h"

namespace OpenSSL {

bool ZSslUserContext::PassThrough(const std::uint8_t* in, std::uint64_t length, IBuffer* out,
                                  std::uint64_t* consumed, std::uint32_t* state)
{
    // Without TLS a context serves only a session that ended with a
    // close_notify, and passes data only after this end's own.
    if (!shutdownSent)
        return Fail(static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE));
    if (length == 0) {
        *state = in != nullptr ? ZSslDecryptState::EndOfStream : ZSslDecryptState::NeedMoreData;
        Record(0);
        return true;
    }
    if (!ownShutdown)
        return Fail(static_cast<std::uint32_t>(SEC_E_INVALID_HANDLE));
    *consumed = DeliverPlain(in, length, out);
    Record(0);
    return true;
}

}
