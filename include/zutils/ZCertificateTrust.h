#pragma once

#include "zutils/ZExport.h"

// Chain verification (ZCertificateBase::VerifyChain) normally builds chains
// with the platform's default engine, which trusts the system's root
// stores. A program that opts in (a test suite, say) can install trust
// anchors of its own: while they are installed every chain is built by an
// engine whose only trusted roots are the certificates of that file, and
// the system's roots are not trusted. Nothing is written to any store.
// Process-wide; any thread may call these.

// Trusts the certificates of certificateFile (PEM or DER, one or more)
// from now on. Returns 0, the platform's error, or
// ZUTILS_E_TRUST_ANCHORS_EMPTY for a file without a certificate; the
// anchors installed before stay on failure.
ZUTILS_API unsigned ZInstallTrustAnchors(const wchar_t* certificateFile);

// Back to the platform's default engine.
ZUTILS_API void ZRemoveTrustAnchors();
