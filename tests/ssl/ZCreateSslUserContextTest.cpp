/*
 * Pins down which argument CreateSslUserContext judges first and what it leaves in its output: a
 * refusal clears the output, a null output still gets the checks' status, and missing OpenSSL
 * entry points outrank a certificate of the wrong kind.
 */
#include <gtest/gtest.h>

#include "zutils/ZCertificateContextBase.h"
#include "zutils/ZSslUserContextBase.h"
#include "zutils/ZStatusCodes.h"

namespace {

// Stands in for a certificate where only its kind is looked at; it holds no certificate data.
class KindOnly : public ZCertificateContextBase {
public:
    explicit KindOnly(std::uint32_t kind) : kind(kind) {}
    std::uint32_t GetKind() override { return kind; }

private:
    std::uint32_t kind;
};

// A non-null marker that tells a cleared output from one never written. It points at no object and
// must not be dereferenced.
IUserContext* const untouched = reinterpret_cast<IUserContext*>(0x1);

}

TEST(CreateSslUserContext, ACertificateOfTheOtherProviderCreatesNothing)
{
    auto openSsl = ZAdoptRef(new KindOnly(ZCertificateKindOpenSsl));
    IUserContext* made = untouched;
    EXPECT_EQ(CreateSslUserContext(ZSslProviderSchannel, false, openSsl.get(), ZSslPolicy::Tls12, &made), 87u);
    EXPECT_EQ(made, nullptr) << "the output is cleared first";
}

TEST(CreateSslUserContext, WithoutAnOutputOnlyTheChecksRun)
{
    auto capi = ZAdoptRef(new KindOnly(ZCertificateKindCapi));
    EXPECT_EQ(CreateSslUserContext(ZSslProviderSchannel, true, capi.get(), ZSslPolicy::Tls12, nullptr), 0u);
    EXPECT_EQ(CreateSslUserContext(ZSslProviderSchannel, false, nullptr, ZSslPolicy::Tls12, nullptr), 0u);
}

TEST(CreateSslUserContext, ASchannelContextOrTheProvidersStatus)
{
    IUserContext* made = untouched;
    const std::uint32_t status = CreateSslUserContext(ZSslProviderSchannel, false, nullptr, ZSslPolicy::Tls12, &made);
    // Adopted before the checks, so a context that was made is released however they turn out.
    ZRef<IUserContext> owned(made, ZAdopt);
    if (status == 0)
        EXPECT_NE(made, nullptr);
    else
        EXPECT_EQ(made, nullptr);
}

TEST(CreateSslUserContext, OpenSslNeedsItsEntryPointsFirst)
{
    auto capi = ZAdoptRef(new KindOnly(ZCertificateKindCapi));
    IUserContext* made = untouched;
    // The program has made no OpenSSL entry points available.
    for (std::uint32_t kind : {ZSslProviderOpenSsl, 0u, 7u}) {
        // Kinds 0 and 7 are expected to answer just as the OpenSSL kind does. Only the first round
        // starts from the marker; later ones start from the null left before.
        EXPECT_EQ(CreateSslUserContext(kind, false, nullptr, ZSslPolicy::Tls12, &made), ZUTILS_E_OPENSSL_NOT_AVAILABLE);
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(CreateSslUserContext(kind, false, capi.get(), ZSslPolicy::Tls12, nullptr),
                  ZUTILS_E_OPENSSL_NOT_AVAILABLE)
            << "availability is checked before the certificate's kind";
    }
}
