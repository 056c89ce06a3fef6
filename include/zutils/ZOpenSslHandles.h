#pragma once

#include "zutils/ZExport.h"
#include "zutils/ZOpenSslTypes.h"
#include "zutils/ZOwned.h"

// Owners of OpenSSL objects, freed through the entry points the program
// handed to the library (ZSetOpenSslFunctions).
#define ZUTILS_OPENSSL_OWNER(Name, Type)                                                            \
    struct ZUTILS_API Name##Traits {                                                               \
        using Handle = Type*;                                                                      \
        static Handle Invalid() noexcept { return nullptr; }                                       \
        static void Close(Handle handle) noexcept;                                                 \
    };                                                                                             \
    using Name = ZOwned<Name##Traits>;

ZUTILS_OPENSSL_OWNER(ZOwnedSsl, SSL)
ZUTILS_OPENSSL_OWNER(ZOwnedSslCtx, SSL_CTX)
ZUTILS_OPENSSL_OWNER(ZOwnedSslSession, SSL_SESSION)
ZUTILS_OPENSSL_OWNER(ZOwnedBio, BIO)
ZUTILS_OPENSSL_OWNER(ZOwnedX509, X509)
ZUTILS_OPENSSL_OWNER(ZOwnedEvpPkey, EVP_PKEY)
ZUTILS_OPENSSL_OWNER(ZOwnedPkcs12, PKCS12)
ZUTILS_OPENSSL_OWNER(ZOwnedX509Req, X509_REQ)
// A STACK_OF(X509) with the certificates in it.
ZUTILS_OPENSSL_OWNER(ZOwnedX509Stack, stack_st_X509)

#undef ZUTILS_OPENSSL_OWNER
