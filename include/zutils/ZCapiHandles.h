#pragma once

#include <cstdint>

#include "zutils/ZExport.h"
#include "zutils/ZOwned.h"

// CryptoAPI handles, named without <wincrypt.h>: PCCERT_CONTEXT is
// const _CERT_CONTEXT*, PCCERT_CHAIN_CONTEXT const _CERT_CHAIN_CONTEXT* and
// HCERTSTORE / HCERTCHAINENGINE are void*, HCRYPTPROV is ULONG_PTR.
struct _CERT_CONTEXT;
struct _CERT_CHAIN_CONTEXT;

// CertFreeCertificateContext.
struct ZUTILS_API ZCertContextTraits {
    using Handle = const _CERT_CONTEXT*;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle handle) noexcept;
};

// CertCloseStore without flags.
struct ZUTILS_API ZCertStoreTraits {
    using Handle = void*;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle handle) noexcept;
};

// CertFreeCertificateChain.
struct ZUTILS_API ZCertChainTraits {
    using Handle = const _CERT_CHAIN_CONTEXT*;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle handle) noexcept;
};

// CertFreeCertificateChainEngine.
struct ZUTILS_API ZCertChainEngineTraits {
    using Handle = void*;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle handle) noexcept;
};

// CryptReleaseContext without flags.
struct ZUTILS_API ZCryptProvTraits {
    using Handle = std::uintptr_t;
    static Handle Invalid() noexcept { return 0; }
    static void Close(Handle handle) noexcept;
};

using ZCertContext = ZOwned<ZCertContextTraits>;
using ZCertStore = ZOwned<ZCertStoreTraits>;
using ZCertChain = ZOwned<ZCertChainTraits>;
using ZCertChainEngine = ZOwned<ZCertChainEngineTraits>;
using ZCryptProv = ZOwned<ZCryptProvTraits>;
