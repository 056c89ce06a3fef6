#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "SchannelFixture.h"
#include "ZImportPatch.h"
#include "zseam/ZSspiSeams.h"
#include "zutils/ZModuleHandles.h"

#include <wincrypt.h>
#include <schannel.h>

namespace {

// The algorithms a provider might list, weak block ciphers among them.
const ALG_ID offered[] = {CALG_AES_256, CALG_DES, CALG_RC2, CALG_3DES, CALG_DESX, CALG_3DES_112,
                          ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_BLOCK | 5, CALG_RC4, CALG_AES_128};
const unsigned kept[] = {CALG_AES_256, CALG_RC4, CALG_AES_128};

// Wine's provider cannot list its algorithms; the old form needs the list.
void ListAlgorithms(ZSspiTestTable& table)
{
    table.queryCredentials = [&table](CredHandle* credentials, unsigned long attribute, void* buffer) {
        if (attribute != SECPKG_ATTR_SUPPORTED_ALGS)
            return table.Provider().QueryCredentialsAttributesW(credentials, attribute, buffer);
        auto* algorithms = static_cast<SecPkgCred_SupportedAlgs*>(buffer);
        algorithms->cSupportedAlgs = static_cast<DWORD>(std::size(offered));
        algorithms->palgSupportedAlgs = static_cast<ALG_ID*>(table.AllocateAsProvider(sizeof offered));
        std::copy(std::begin(offered), std::end(offered), algorithms->palgSupportedAlgs);
        return SEC_E_OK;
    };
}

class FormChoice {
public:
    explicit FormChoice(ZSchannelFormChoice choice) { ZSetSchannelFormChoice(choice); }
    ~FormChoice() { ZSetSchannelFormChoice(ZSchannelFormChoice::Automatic); }
};

std::atomic<int> versionChecks{0};
std::atomic<BOOL> versionAnswer{TRUE};
std::atomic<DWORD> versionError{0};

BOOL WINAPI FakeVerifyVersionInfo(OSVERSIONINFOEXW*, DWORD, DWORDLONG)
{
    ++versionChecks;
    SetLastError(versionError.load());
    return versionAnswer.load();
}

constexpr unsigned long clientFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;

}

class SchannelCredentials : public SchannelTest {
protected:
    // A context's own credentials; false when they were refused.
    bool Acquire(bool server, std::uint32_t policy, std::uint32_t* code = nullptr)
    {
        IUserContext* made = nullptr;
        EXPECT_EQ(CreateSslUserContext(ZSslProviderSchannel, server, nullptr, policy, &made), 0u);
        ZRef<ZSslUserContextBase> context(static_cast<ZSslUserContextBase*>(made), ZAdopt);
        const bool acquired = context->AcquireCredentials();
        if (code != nullptr)
            *code = Code(*context);
        return acquired;
    }

    ZSspiTestTable::Credentials LastRequest()
    {
        const auto requests = Table().CredentialRequests();
        return requests.empty() ? ZSspiTestTable::Credentials{} : requests.back();
    }
};

// The new form from Windows 10 version 1809 on; a check that fails because
// the platform is older is remembered, any other failure is not.
TEST_F(SchannelCredentials, TheFormFollowsThePlatformsVersion)
{
    struct Case {
        const char* name;
        BOOL answer;
        DWORD error;
        unsigned long version;
        int checks;
    };
    const Case cases[] = {
        {"new enough", TRUE, 0, SCH_CREDENTIALS_VERSION, 1},
        {"older", FALSE, ERROR_OLD_WIN_VERSION, SCHANNEL_CRED_VERSION, 1},
        {"the check itself failed", FALSE, ERROR_INVALID_PARAMETER, SCHANNEL_CRED_VERSION, 2},
    };
    ListAlgorithms(Table());
    ZImportPatch patch(ZLibraryModule(), "VerifyVersionInfoW", reinterpret_cast<void*>(&FakeVerifyVersionInfo));
    ASSERT_TRUE(patch.Valid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormChoice automatic(ZSchannelFormChoice::Automatic);
        versionChecks = 0;
        versionAnswer = c.answer;
        versionError = c.error;
        ASSERT_TRUE(Acquire(false, tls12));
        EXPECT_EQ(LastRequest().version, c.version);
        ASSERT_TRUE(Acquire(false, tls12));
        EXPECT_EQ(LastRequest().version, c.version);
        EXPECT_EQ(versionChecks.load(), c.checks);
    }
}

// The old form: the policy's protocols enabled, the provider's algorithms
// less the weak block ciphers, and the validation flags of the policy.
TEST_F(SchannelCredentials, TheOldFormEnablesThePolicysProtocolsAndStrongCiphers)
{
    struct Case {
        const char* name;
        bool server;
        std::uint32_t policy;
        unsigned long protocols;
        unsigned long flags;
    };
    const Case cases[] = {
        {"client, TLS 1.2", false, tls12, 0x800, clientFlags | SCH_CRED_AUTO_CRED_VALIDATION},
        {"client checking the server itself", false, tls12 | ZSslPolicy::ApplicationChecksServer, 0x800,
         clientFlags | SCH_CRED_MANUAL_CRED_VALIDATION},
        {"client, TLS 1.1 and 1.2", false, ZSslPolicy::Tls11 | tls12, 0xA00, clientFlags | SCH_CRED_AUTO_CRED_VALIDATION},
        {"server, SSL 3.0 and TLS 1.0", true, ZSslPolicy::Ssl30 | ZSslPolicy::Tls10, 0x50, SCH_USE_STRONG_CRYPTO},
        {"server, every protocol", true, ZSslPolicy::AllProtocols, 0x1550, SCH_USE_STRONG_CRYPTO},
    };
    FormChoice old(ZSchannelFormChoice::Old);
    ListAlgorithms(Table());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t code = 0;
        const bool acquired = Acquire(c.server, c.policy, &code);
        const ZSspiTestTable::Credentials request = LastRequest();
        EXPECT_EQ(request.version, static_cast<unsigned long>(SCHANNEL_CRED_VERSION));
        EXPECT_EQ(request.inbound, c.server);
        EXPECT_EQ(request.enabledProtocols, c.protocols);
        EXPECT_EQ(request.flags, c.flags);
        EXPECT_EQ(request.minimumStrength, 40u);
        EXPECT_EQ(request.algorithms, std::vector<unsigned>(std::begin(kept), std::end(kept)));
        EXPECT_TRUE(acquired) << std::hex << code;
    }
}

TEST_F(SchannelCredentials, TheNewFormDisablesEverythingElse)
{
    struct Case {
        const char* name;
        bool server;
        std::uint32_t policy;
        unsigned long disabled;
    };
    const Case cases[] = {
        {"client, TLS 1.2", false, tls12, 0x2 | 0x8 | 0x20 | 0x80 | 0x200 | 0x2000 | 0x20000 | 0x80000 | 0x80000000},
        {"server, TLS 1.0 to 1.3", true, ZSslPolicy::Tls10 | ZSslPolicy::Tls11 | tls12 | ZSslPolicy::Tls13,
         0x1 | 0x4 | 0x10 | 0x10000 | 0x40000 | 0x40000000},
    };
    FormChoice fresh(ZSchannelFormChoice::New);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Acquire(c.server, c.policy);
        const ZSspiTestTable::Credentials request = LastRequest();
        EXPECT_EQ(request.version, static_cast<unsigned long>(SCH_CREDENTIALS_VERSION));
        EXPECT_EQ(request.disabledProtocols, c.disabled);
        EXPECT_EQ(request.flags, c.server ? SCH_USE_STRONG_CRYPTO : clientFlags | SCH_CRED_AUTO_CRED_VALIDATION);
        EXPECT_EQ(request.disabledCiphers, (std::vector<std::wstring>{L"DES", L"DESX", L"3DES", L"3DES_112", L"RC2"}));
        EXPECT_EQ(request.chainingModes,
                  (std::vector<std::wstring>{L"ChainingModeCBC", L"ChainingModeECB", L"ChainingModeCFB",
                                             L"ChainingModeCCM", L"ChainingModeGCM"}));
    }
}

TEST_F(SchannelCredentials, RefusedBeforeTheProviderIsAsked)
{
    struct Case {
        const char* name;
        ZSchannelFormChoice form;
        bool listsAlgorithms;
        std::uint32_t policy;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"new form, no protocol", ZSchannelFormChoice::New, true, ZSslPolicy::ApplicationChecksServer,
         ZUTILS_E_NO_PROTOCOL_ALLOWED},
        {"old form, no protocol", ZSchannelFormChoice::Old, true, ZSslPolicy::RequestClientCertificate,
         ZUTILS_E_NO_PROTOCOL_ALLOWED},
        {"old form, the provider lists no algorithms", ZSchannelFormChoice::Old, false, tls12,
         ZUTILS_E_CIPHERS_NOT_AVAILABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormChoice form(c.form);
        if (c.listsAlgorithms) {
            ListAlgorithms(Table());
        } else {
            Table().queryCredentials = [](CredHandle*, unsigned long, void*) { return SEC_E_UNSUPPORTED_FUNCTION; };
        }
        const std::size_t before = Table().CredentialRequests().size();
        std::uint32_t code = 0;
        EXPECT_FALSE(Acquire(false, c.policy, &code));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(Table().CredentialRequests().size() - before, c.listsAlgorithms ? 0u : 1u)
            << "only the old form's probe for the algorithms";
    }
}

// Wine keeps to the old form's protocol limits (not to the new form's).
TEST_F(SchannelCredentials, AnOldFormPairKeepsToItsProtocols)
{
    FormChoice old(ZSchannelFormChoice::Old);
    ListAlgorithms(Table());
    Make(ZSslPolicy::Tls11, ZSslPolicy::Tls11 | tls12);
    ASSERT_TRUE(pair->Handshake().Succeeded());
    ZUnicodeString protocol;
    std::uint32_t valid = 0;
    ASSERT_TRUE(Client().GetConnectionInfo(&valid, &protocol, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(protocol, L"TLS1.1");
    EXPECT_EQ(pair->Send(true, "over TLS 1.1").data, "over TLS 1.1");
}

// A credential holder handed from one connection to the next; one of the
// other side or provider is ignored, and the context makes its own.
TEST_F(SchannelCredentials, HoldersAreSharedBetweenConnectionsOfOneSide)
{
    Establish();
    ZRef<IUnknown> clientHolder, serverHolder;
    ASSERT_TRUE(Client().GetSessionCache(clientHolder.put()));
    ASSERT_TRUE(Server().GetSessionCache(serverHolder.put()));
    pair.reset();

    struct Case {
        const char* name;
        IUnknown* holder;
        bool shared;
    };
    auto otherProvider = ZAdoptRef(new ZSslSessionCacheBase(ZSslProviderOpenSsl, false));
    const Case cases[] = {
        {"this side's holder", clientHolder.get(), true},
        {"the server's holder", serverHolder.get(), false},
        {"another provider's holder", otherProvider.get(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = Table().CredentialRequests().size();
        Make();
        Client().SetSessionCache(c.holder);
        ASSERT_TRUE(pair->Handshake().Succeeded());
        ZRef<IUnknown> used;
        ASSERT_TRUE(Client().GetSessionCache(used.put()));
        EXPECT_EQ(used.get() == clientHolder.get(), c.shared);
        // The server's key file credentials are new each time.
        EXPECT_EQ(Table().CredentialRequests().size() - before, c.shared ? 1u : 2u);
        pair.reset();
    }
}
