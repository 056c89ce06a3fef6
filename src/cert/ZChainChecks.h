#pragma once

#include <windows.h>
#include <wincrypt.h>

// The chain flags that ask for revocation checks (the platform's
// CERT_CHAIN_REVOCATION_CHECK_* flags, which the library's flags share).
constexpr DWORD ZRevocationCheckFlags = 0xF0000000;

// Checks made after the platform's policy accepted chain, for what Windows'
// policies refuse and Wine's accept: a partial chain, an untrusted root, a
// bad signature, revocation that could not be checked (when chainFlags asked
// for it), and for the SSL policy an end certificate whose extended key
// usage excludes authType's purpose or a server name matched only through a
// wildcard over a single label ("*.com") or an empty one. Returns the status
// Windows' policy reports for the first failure found, or 0. On Windows the
// policy has already refused all of these, so nothing changes there.
DWORD ZCheckAcceptedChain(PCCERT_CHAIN_CONTEXT chain, DWORD chainFlags, bool sslPolicy, DWORD authType,
                          const wchar_t* serverName);
