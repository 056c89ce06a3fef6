#pragma once

#include <cstdint>

#include "zutils/ZOpenSslTypes.h"

struct IBuffer;

// OpenSSL's per-connection data slot that leads from an SSL object to its
// ZSslUserContext; -1 when OpenSSL could not give one. Taken once per
// process.
int ZOpenSslConnectionIndex();

// Moves everything a memory BIO holds to the end of out's data and empties
// the BIO; false when it held nothing.
bool ZAppendBio(BIO* bio, IBuffer& out);
// The same in place of out's data.
bool ZDrainBio(BIO* bio, IBuffer& out);

// An IPv4 or IPv6 address literal (with or without brackets), which a
// client never sends as a server name.
bool ZIsIpLiteral(const wchar_t* name);
