#include "ContextPair.h"

ZRef<ZSslUserContextBase> NewOpenSslContext(bool server, std::uint32_t flags, ZCertificateContextBase* certificate,
                                            const wchar_t* target)
{
    ZRef<ZSslUserContextBase> context = ZAdoptRef<ZSslUserContextBase>(
        new OpenSSL::ZSslUserContext(server, certificate, flags));
    if (!server && target != nullptr)
        context->SetTargetName(target);
    return context;
}

void OpenSslPairTest::SetUp()
{
    OpenSslTest::SetUp();
    ASSERT_TRUE(trust.Installed());
    certificate = PkiCertificateContext(L"checked.pfx");
    ASSERT_TRUE(certificate);
}

ZContextPair OpenSslPairTest::Pair(std::uint32_t clientFlags, std::uint32_t serverFlags, const wchar_t* target)
{
    return ZContextPair(NewOpenSslContext(false, clientFlags, nullptr, target),
                        NewOpenSslContext(true, serverFlags, certificate.get()));
}
