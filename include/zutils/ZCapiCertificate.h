#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zutils/ZCapiCertificateContext.h"
#include "zutils/ZCapiCertificateStore.h"
#include "zutils/ZCapiHandles.h"
#include "zutils/ZCertificateBase.h"
#include "zutils/ZExport.h"
#include "zutils/ZRef.h"
#include "zutils/ZUnicodeString.h"

namespace CAPI {

// A chain VerifyChain built, kept for later calls with the same chain
// flags and trust anchors.
struct ZCachedChain {
    std::uint32_t flags = 0;
    ZRef<IUnknown> anchors;
    ZCertChain chain;
};

// A certificate held by CryptoAPI: from a system store ("capi::<store>::<common
// name>"), a key file with its companion certificate file (ZCapiCertificateStore),
// or a context given at construction.
class ZUTILS_API ZCertificate : public ZCertificateBase {
public:
    // Keeps a new context of context's certificate when context is of kind
    // ZCertificateKindCapi and holds one; otherwise starts empty.
    explicit ZCertificate(ZCertificateContextBase* context);
    ~ZCertificate() override;
    ZCertificate(const ZCertificate&) = delete;
    ZCertificate& operator=(const ZCertificate&) = delete;

    bool Load(const wchar_t* spec, const wchar_t* password, IReportMessageParams* report) override;
    bool Load(const wchar_t* spec, IReportMessageParams* report) override;
    bool Save(const wchar_t* path, IReportMessageParams* report) override;
    ZCertificateContextBase* GetContext() override;
    bool IsSameCertificate(ZCertificateContextBase* other) override;
    bool GetEncoded(IBuffer* out) override;
    bool GetInfo(ZCertificateInfo& out, unsigned flags) override;
    bool GetThumbprint(ZUnicodeString& out) override;
    bool HasExtendedKeyUsage(unsigned flags) override;
    bool VerifyChain(unsigned chainFlags, unsigned policy, unsigned authType, const wchar_t* serverName,
                     ZCertificateStatus* status) override;
    bool GetExpiry(_FILETIME* notAfter) override;
    void SetExportPassword(const wchar_t* password) override;

    // A DER certificate request Save writes beside the key file (".csr"),
    // copied; null or 0 removes it.
    void SetRequest(const unsigned char* der, unsigned length);
    // The certificate in use (GetContext's), not duplicated; may be null.
    const _CERT_CONTEXT* GetCertificate();
    // Certificates chain building may use besides the platform's stores
    // (the intermediates a peer sent, say): a duplicate of store is kept;
    // null removes it. Chains built before are dropped.
    void SetChainStore(void* store);

private:
    bool LoadFromSystemStore(const wchar_t* spec, const wchar_t* storeName, const wchar_t* commonName,
                             IReportMessageParams* report);
    bool BuildChain(std::uint32_t flags, const _CERT_CHAIN_CONTEXT** chain, unsigned* error);

    ZRef<ZCertificateContext> context;
    ZCapiCertificateStore store;
    ZRef<ZCertificateContext> storeContext;
    std::unique_ptr<unsigned char[]> request;
    std::int32_t requestLength = 0;
    std::vector<ZCachedChain> chains;
    ZCertStore chainStore;
    ZUnicodeString exportPassword;
};

}
