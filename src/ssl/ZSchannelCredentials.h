#pragma once

#define SECURITY_WIN32
#include <windows.h>
#include <sspi.h>
#include <wincrypt.h>

#include <cstdint>

// Acquiring Schannel credentials for one side and policy word, in the form
// chosen once per process: the old SCHANNEL_CRED, or SCH_CREDENTIALS on
// Windows 10 1809 (build 17763) and later.
namespace ZSchannelCredentials {

enum class Form { Old, New };

// The form credentials are built in, chosen on first use.
Form ChosenForm();

struct Result {
    // 0 on success.
    std::uint32_t status = 0;
    // The module whose message table explains status: the security
    // library's for provider statuses, null for the library's own.
    HMODULE module = nullptr;
};

// AcquireCredentialsHandleW for the side, allowing only the protocols of
// policy and never the weak block ciphers; certificate (may be null) is
// the one presented to the peer.
Result Acquire(bool server, std::uint32_t policy, PCCERT_CONTEXT certificate, CredHandle* handle,
               TimeStamp* expiry);

}
