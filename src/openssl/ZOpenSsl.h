#pragma once

#include <string>

#include "zutils/ZOpenSslFunctions.h"
#include "zutils/ZOpenSslHandles.h"

// The entry points in use (ZSetOpenSslFunctions); callers check
// ZIsOpenSslAvailable before creating anything that calls them.
const ZOpenSslFunctions& ZOpenSsl();

// The text of one OpenSSL error code, formed in the caller's thread (the
// bounded form, not the shared static buffer).
std::string ZOpenSslErrorText(unsigned long error);

// Empties this thread's error queue (a look first: emptying an empty queue
// costs more than looking at it).
void ZClearOpenSslErrors();

// Takes the oldest error off this thread's queue and empties the rest of
// it: the error's code and its text ("" and 0 when the queue was empty).
unsigned long ZTakeOpenSslError(std::string& text);

// Adds one reference for a new owner.
ZOwnedX509 ZShareX509(X509* certificate);
ZOwnedEvpPkey ZShareEvpPkey(EVP_PKEY* key);
ZOwnedSslCtx ZShareSslCtx(SSL_CTX* context);
ZOwnedSslSession ZShareSslSession(SSL_SESSION* session);

class ZString;
struct _FILETIME;

// text as UTF-8 in a sensitive string (wiped when freed): how passwords go
// to OpenSSL. An empty text gives an empty string; text that is not valid
// UTF-16 gives false.
bool ZSensitiveUtf8(const wchar_t* text, ZString& out);

// The time as a FILETIME (UTC); false when OpenSSL cannot read it.
bool ZAsn1TimeToFileTime(const ASN1_TIME* time, _FILETIME* out);
