#include <gtest/gtest.h>

#include "CertTestSupport.h"
#include "zutils/ZCapiCertificate.h"
#include "zutils/ZCertificateFactory.h"
#include "zutils/ZStatusCodes.h"

namespace {

class OpenSslLikeContext : public ZCertificateContextBase {
public:
    std::uint32_t GetKind() override { return ZCertificateKindOpenSsl; }
};

TEST(CreateCertificate, ChecksTheContextsKind)
{
    OpenSslLikeContext foreign;
    ZCertificateBase* out = reinterpret_cast<ZCertificateBase*>(1);
    EXPECT_EQ(CreateCertificate(ZCertificateKindCapi, &foreign, &out), 87u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(CreateCertificate(ZCertificateKindCapi, nullptr, nullptr), 0u);
    EXPECT_EQ(CreateCertificate(ZCertificateKindCapi, &foreign, nullptr), 87u);
}

TEST(CreateCertificate, OpenSslKindIsNotAvailableWithoutItsEntryPoints)
{
    ZRef<ZCertificateBase> out;
    EXPECT_EQ(CreateCertificate(ZCertificateKindOpenSsl, nullptr, out.put()), ZUTILS_E_OPENSSL_NOT_AVAILABLE);
    EXPECT_EQ(out, nullptr);
}

TEST(CreateCertificate, CapiCertificateKeepsAContextOfItsOwn)
{
    ZCertContext platform = PlatformCertificate(L"localhost.crt");
    ASSERT_TRUE(platform);
    ZRef<CAPI::ZCertificateContext> given = ZAdoptRef(new CAPI::ZCertificateContext(platform.get()));
    ZRef<ZCertificateBase> certificate;
    ASSERT_EQ(CreateCertificate(ZCertificateKindCapi, given.get(), certificate.put()), 0u);
    ZCertificateContextBase* held = certificate->GetContext();
    ASSERT_NE(held, nullptr);
    EXPECT_NE(held, given.get());
    EXPECT_EQ(held->GetKind(), ZCertificateKindCapi);
    EXPECT_TRUE(certificate->IsSameCertificate(given.get()));

    ZRef<ZCertificateBase> empty = NewCapiCertificate();
    EXPECT_EQ(empty->GetContext(), nullptr);
    ZCertificateInfo info;
    EXPECT_FALSE(empty->GetInfo(info, 0));
    EXPECT_FALSE(empty->GetExpiry(nullptr));
}

TEST(CreateCertificateFromEncoded, RefusesBytesThatAreNoCertificate)
{
    const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    ZRef<ZCertificateBase> out;
    EXPECT_NE(CreateCertificateFromEncoded(X509_ASN_ENCODING, garbage, sizeof garbage, out.put()), 0u);
    EXPECT_EQ(out, nullptr);
}

}
