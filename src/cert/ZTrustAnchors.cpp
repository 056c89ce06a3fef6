#include "cert/ZTrustAnchors.h"

#include <cstddef>
#include <utility>

#include "cert/ZCryptHandles.h"
#include "zutils/ZCapiHandles.h"
#include "zutils/ZCertificateTrust.h"
#include "zutils/ZStatusCodes.h"
#include "zutils/ZUnknown.h"

namespace {

class ZTrustEngine : public ZUnknown<IUnknown> {
public:
    explicit ZTrustEngine(ZCertChainEngine engine) : engine(std::move(engine)) {}
    HCERTCHAINENGINE Get() const noexcept { return engine.get(); }

private:
    ZCertChainEngine engine;
};

SRWLOCK lock = SRWLOCK_INIT;
// Left to the process at exit: freeing an engine while the library unloads
// would call into crypt32 from the loader lock.
ZTrustEngine* installed = nullptr;

void Replace(ZRef<ZTrustEngine> next)
{
    AcquireSRWLockExclusive(&lock);
    ZTrustEngine* old = std::exchange(installed, next.detach());
    ReleaseSRWLockExclusive(&lock);
    const ZRef<ZTrustEngine> replaced(old, ZAdopt);
}

}

unsigned ZInstallTrustAnchors(const wchar_t* certificateFile)
{
    ZCertStore anchors(CertOpenStore(CERT_STORE_PROV_FILENAME_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
        CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, certificateFile));
    if (!anchors)
        return ZLastErrorOr(ERROR_OPEN_FAILED);
    ZCertContext first(CertEnumCertificatesInStore(anchors.get(), nullptr));
    if (!first)
        return ZUTILS_E_TRUST_ANCHORS_EMPTY;
    CERT_CHAIN_ENGINE_CONFIG config{};
    // The size before the exclusive flags: the form Windows 7 introduced
    // with hExclusiveRoot, which Wine accepts where it refuses the full one.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    config.hExclusiveRoot = anchors.get();
    ZCertChainEngine engine;
    if (!CertCreateCertificateChainEngine(&config, engine.put()))
        return ZLastErrorOr(static_cast<unsigned>(E_INVALIDARG));
    Replace(ZAdoptRef(new ZTrustEngine(std::move(engine))));
    return 0;
}

void ZRemoveTrustAnchors()
{
    Replace(ZRef<ZTrustEngine>());
}

ZRef<IUnknown> ZCurrentTrustAnchors(void** engine)
{
    AcquireSRWLockShared(&lock);
    ZRef<IUnknown> holder = ZShareRef<IUnknown>(installed);
    *engine = installed != nullptr ? installed->Get() : nullptr;
    ReleaseSRWLockShared(&lock);
    return holder;
}
