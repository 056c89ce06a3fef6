// zutils cert show|verify|request against the test PKI (tests/cert/pki).
// Every run of the tool that imports a key file holds the key container
// lock, as the certificate tests do; the run that adds a certificate to the
// user's MY store holds the store lock.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "ToolProcess.h"
#include "ZKeyContainerLock.h"
#include "ZTestPki.h"
#include "zutils/ZCapiHandles.h"
#include "zutils/ZStatusCodes.h"
#include "zutils/ZUtf8.h"

namespace {

std::string Pki(const wchar_t* name)
{
    return PkiPath(name);
}

// Pads to eight upper-case digits, as the tool's messages are expected to show codes: 5 gives
// 0x00000005. That is ten characters and a terminator, which fits the buffer.
std::string Hex(std::uint32_t code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

// "00:9c:..." from openssl's "sha1 Fingerprint=00:9C:...".
std::string OpenSslThumbprint(const wchar_t* file)
{
    std::string text = ZReadFileBytes(Pki(file));
    // Keeps what follows the '='; without one, npos + 1 wraps to 0 and the whole text stays. The
    // line has to end in a line break, because resize throws when find_first_of returns npos.
    text = text.substr(text.find('=') + 1);
    text.resize(text.find_first_of("\r\n"));
    // The tool prints its thumbprint in lower case, openssl in upper case. The cast to unsigned
    // char is needed because tolower is undefined for negative values other than EOF.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The failure line of a certificate that could not be loaded.
std::string NotLoaded(const std::string& spec, std::uint32_t cause)
{
    // The code at the end is the same for every cause. Only the library's text for the cause
    // differs, so that text is what tells one failure from another in the tests below.
    return "zutils: The certificate " + spec + " could not be loaded: " + LibraryText(cause) + " (0xE104004F)\n";
}

TEST(ToolCertShow, DescribesAKeyFileAndItsCompanion)
{
    ZKeyContainerLock lock;
    const ToolResult result = RunTool({"cert", "show", Pki(L"localhost.pfx"), "--password", "test123"});
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    // rfind with position 0 tries only the start of the output, so this is a prefix test: the
    // result is 0 on a match and npos otherwise.
    EXPECT_EQ(result.out.rfind("The certificate " + Pki(L"localhost.pfx") +
                                   " was loaded and paired with the certificate file " + Pki(L"localhost.crt") + ".\n",
                               0),
              0u)
        << result.out;
    // The line breaks on both sides make each entry match a whole line, label padding included, so
    // extra text after a value fails too. The order of the lines is left open.
    for (const std::string& line : std::vector<std::string>{
             "kind:                key file", "common name:         localhost", "organization:        ZUtils Test",
          "unit:                Servers", "country:             DE", "locality:            Berlin",
          "key:                 2048 bits", "serial number:       10:01", "issuer:              ZUtils Test CA",
          "thumbprint (SHA-1):  " + OpenSslThumbprint(L"localhost.sha1"),
          "extended key usage:  Server Authentication (1.3.6.1.5.5.7.3.1)", "private key:         held"})
        EXPECT_NE(result.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << result.out;
    EXPECT_EQ(result.out.find("email:"), std::string::npos) << "empty fields are left out";
    EXPECT_EQ(result.out.find("test123"), std::string::npos);
    EXPECT_EQ(WithoutWineNoise(result.err), "");
}

// One run of cert show with --json and what it must report. A null companion means that the JSON
// value must be null, as for a certificate file, which is not paired with another file.
struct JsonCase {
    const char* name;
    const wchar_t* file;
    const char* kind;
    const char* commonName;
    bool server;
    bool client;
    bool privateKey;
    const wchar_t* companion;
    // The identifiers of the extended key usages, in their order.
    std::vector<std::string> usages;
};

// The dotted identifiers of server and client authentication, as they stand in a certificate's
// usage list. The tests compare these rather than the display names.
const std::string serverUsage = "1.3.6.1.5.5.7.3.1";
const std::string clientUsage = "1.3.6.1.5.5.7.3.2";

class ToolCertShowJson : public testing::TestWithParam<JsonCase> {};

TEST_P(ToolCertShowJson, ReadsBack)
{
    const JsonCase& c = GetParam();
    ZKeyContainerLock lock;
    // The password goes along for every source, certificate files included: they have no use for
    // it, and the run must still succeed.
    const ToolResult result = RunTool({"cert", "show", Pki(c.file), "--json", "--password", "test123"});
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    const auto json = nlohmann::json::parse(result.out);
    EXPECT_EQ(json["source"], Pki(c.file));
    EXPECT_EQ(json["kind"], c.kind);
    EXPECT_EQ(json["commonName"], c.commonName);
    EXPECT_EQ(json["issuerCommonName"], "ZUtils Test CA");
    EXPECT_EQ(json["keyBits"], 2048);
    EXPECT_EQ(json["extendedKeyUsage"]["serverAuthentication"], c.server);
    EXPECT_EQ(json["extendedKeyUsage"]["clientAuthentication"], c.client);
    EXPECT_EQ(json["privateKey"], c.privateKey);
    // Collects the identifiers in the order of the output, since the comparison of the vectors
    // below is by order too: eku-both.crt must give code signing first and client authentication
    // second. A name is only required not to be empty.
    std::vector<std::string> usages;
    for (const auto& usage : json["extendedKeyUsages"]) {
        usages.push_back(usage["identifier"]);
        EXPECT_FALSE(usage["name"].get<std::string>().empty()) << usage;
    }
    EXPECT_EQ(usages, c.usages);
    if (c.companion == nullptr)
        EXPECT_TRUE(json["companion"].is_null());
    else
        EXPECT_EQ(json["companion"], Pki(c.companion));
    // Checks the shape and not the date: a UTC time such as 2030-01-02T03:04:05Z has 10 + 1 + 8 +
    // 1 = 20 characters.
    const std::string notAfter = json["notAfter"];
    EXPECT_EQ(notAfter.size(), 20u) << notAfter;
    EXPECT_EQ(notAfter.back(), 'Z') << notAfter;
    // These fields must be strings for every source, even where the certificate has no such value.
    // The plain listing differs: it drops the email line of localhost.pfx altogether.
    for (const char* field : {"displayName", "organization", "organizationalUnit", "country", "locality", "state",
                              "email", "serialNumber", "validFrom", "validTo", "thumbprint"})
        EXPECT_TRUE(json[field].is_string()) << field;
}

// The two booleans after the common name report what the certificate lists, not what it may be
// used for: NoUsageListed expects false twice, although a certificate without a list is valid for
// every use. The lambda makes the first field the end of the test's name, so it must be unique
// here and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sources, ToolCertShowJson,
    testing::Values(
        JsonCase{"KeyFile", L"localhost.pfx", "key file", "localhost", true, false, true, L"localhost.crt",
                 {serverUsage}},
        JsonCase{"DerCompanionOfP12", L"pair-der.p12", "key file", "localhost", true, false, true, L"pair-der.cer",
                 {serverUsage}},
        JsonCase{"PemCertificate", L"localhost.crt", "certificate file", "localhost", true, false, false, nullptr,
                 {serverUsage}},
        JsonCase{"DerCertificate", L"localhost.cer", "certificate file", "localhost", true, false, false, nullptr,
                 {serverUsage}},
        JsonCase{"ClientUsage", L"client.crt", "certificate file", "ZUtils Test Client", false, true, false, nullptr,
                 {clientUsage}},
        JsonCase{"BothUsages", L"eku-both.crt", "certificate file", "localhost", false, true, false, nullptr,
                 {"1.3.6.1.5.5.7.3.3", clientUsage}},
        JsonCase{"NoUsageListed", L"eku-none.crt", "certificate file", "localhost", false, false, false, nullptr,
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolCertShow, ListsEveryUsageByNameAndIdentifier)
{
    const struct {
        const wchar_t* file;
        std::string line;
    } cases[] = {
        {L"eku-both.crt", "Code Signing (1.3.6.1.5.5.7.3.3), Client Authentication (1.3.6.1.5.5.7.3.2)"},
        {L"eku-none.crt", "none listed (valid for every use)"},
    };
    // Both files are bare certificates, so no key is imported and the key container lock is not
    // taken. It is also why each listing must say that there is no private key.
    for (const auto& c : cases) {
        const ToolResult result = RunTool({"cert", "show", Pki(c.file)});
        ASSERT_EQ(result.exitCode, 0u) << result.err;
        EXPECT_NE(result.out.find("\nextended key usage:  " + c.line + "\n"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("\nprivate key:         none\n"), std::string::npos) << result.out;
    }
}

TEST(ToolCertShow, TheSameCertificateFromEachSourceHasOneThumbprint)
{
    ZKeyContainerLock lock;
    const std::string expected = OpenSslThumbprint(L"localhost.sha1");
    // A thumbprint is the hash of the certificate's DER encoding, so the key file, the PEM text
    // and the DER file agree only if the tool gets the same bytes out of each. The expected value
    // comes from openssl and not from the tool.
    for (const wchar_t* file : {L"localhost.pfx", L"localhost.crt", L"localhost.cer"}) {
        const ToolResult result = RunTool({"cert", "show", Pki(file), "--json", "--password", "test123"});
        ASSERT_EQ(result.exitCode, 0u) << result.err;
        EXPECT_EQ(nlohmann::json::parse(result.out)["thumbprint"], expected);
        EXPECT_EQ(nlohmann::json::parse(result.out)["serialNumber"], "10:01");
    }
}

TEST(ToolCertShow, PasswordComesFromAFileOrTheEnvironmentAndIsNeverShown)
{
    ZTestFolder folder;
    // A UTF-8 byte order mark, a Windows line end and a second line surround the password. The run
    // below succeeds only if the tool drops the mark and stops at the first line end, leaving
    // test123.
    ASSERT_TRUE(ZWriteFileBytes(folder.File("password.txt"), "\xEF\xBB\xBFtest123\r\nsecond line\r\n"));
    ZKeyContainerLock lock;
    const ToolResult fromFile =
        RunTool({"cert", "show", Pki(L"localhost.pfx"), "--password-file", folder.File("password.txt")});
    EXPECT_EQ(fromFile.exitCode, 0u) << fromFile.err;
    {
        // The variable is set for this block alone, because the run without any password further
        // down must not find one.
        ScopedEnvironment password(L"ZUTILS_PASSWORD", L"test123");
        const ToolResult fromEnvironment = RunTool({"cert", "show", Pki(L"localhost.pfx"), "--json"});
        EXPECT_EQ(fromEnvironment.exitCode, 0u) << fromEnvironment.err;
        EXPECT_EQ(fromEnvironment.out.find("test123"), std::string::npos);
        // The option comes before the environment.
        const ToolResult wrong = RunTool({"cert", "show", Pki(L"localhost.pfx"), "--password", "Wrong-Secret-9"});
        // The environment still holds the right password at this point, so the failure shows that
        // the wrong option was used and that the tool did not fall back.
        EXPECT_EQ(wrong.exitCode, 1u);
        EXPECT_EQ(wrong.err.find("Wrong-Secret-9"), std::string::npos) << wrong.err;
    }
    const ToolResult none = RunTool({"cert", "show", Pki(L"localhost.pfx")});
    EXPECT_EQ(none.exitCode, 1u) << "no password: an empty one, which does not open this file";
    const ToolResult missing =
        RunTool({"cert", "show", Pki(L"localhost.pfx"), "--password-file", folder.File("missing.txt")});
    EXPECT_EQ(missing.exitCode, 1u);
    // An unreadable password file is reported as such, with the system's own code 2. Going on with
    // an empty password would give the message about the certificate instead.
    EXPECT_EQ(missing.err, "zutils: cannot read the password file " + folder.File("missing.txt") + ": " +
                               LibraryText(ERROR_FILE_NOT_FOUND) + " (0x00000002)\n");
}

// A certificate in the user's MY store while the object lives, added and
// removed through the registry provider with each change committed at once
// (Wine writes a registry store's changes when it is committed or closed).
class MyStoreCertificate {
public:
    // Nothing is thrown when a step fails: added then stays empty, the destructor has nothing to
    // remove, and the test finds out through Added().
    explicit MyStoreCertificate(const wchar_t* file)
        : store(CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY"))
    {
        ZCertStore source(CertOpenStore(CERT_STORE_PROV_FILENAME_W, X509_ASN_ENCODING, 0,
                                        CERT_STORE_OPEN_EXISTING_FLAG, ZTestPkiFile(file).c_str()));
        // Takes the first certificate of the file; passing null as the previous context starts the
        // enumeration. A file that did not open gives a null context, which the condition below
        // catches.
        const ZCertContext certificate(source ? CertEnumCertificatesInStore(source.get(), nullptr) : nullptr);
        PCCERT_CONTEXT stored = nullptr;
        // Replacing lets the test run again when an earlier run was cut short and left its
        // certificate behind. stored receives the context of the copy inside the store, which is
        // the one that has to be deleted later; deleting the file's context would leave the store
        // as it was.
        if (store && certificate &&
            CertAddCertificateContextToStore(store.get(), certificate.get(), CERT_STORE_ADD_REPLACE_EXISTING, &stored)) {
            added.reset(stored);
            CertControlStore(store.get(), 0, CERT_STORE_CTRL_COMMIT, nullptr);
        }
    }
    ~MyStoreCertificate()
    {
        if (added) {
            // CertDeleteCertificateFromStore frees the context it is given, even when it fails.
            // detach gives up ownership first, so that added does not free it a second time.
            CertDeleteCertificateFromStore(added.detach());
            CertControlStore(store.get(), 0, CERT_STORE_CTRL_COMMIT, nullptr);
        }
    }
    MyStoreCertificate(const MyStoreCertificate&) = delete;
    MyStoreCertificate& operator=(const MyStoreCertificate&) = delete;
    bool Added() const { return static_cast<bool>(added); }

private:
    // The order of the members matters. The lock is declared first, so it is taken before the
    // store is opened and, as members are destroyed in reverse, released only after the
    // certificate context and the store are closed.
    ZUserStoreLock lock;
    ZCertStore store;
    ZCertContext added;
};

TEST(ToolCertShow, FindsACertificateOfTheUsersStoreByCommonName)
{
    MyStoreCertificate entry(L"store-printable.crt");
    ASSERT_TRUE(entry.Added());
    const ToolResult result = RunTool({"cert", "show", "capi::MY::ZUtils Store Printable", "--json"});
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    const auto json = nlohmann::json::parse(result.out);
    EXPECT_EQ(json["kind"], "system store");
    EXPECT_EQ(json["commonName"], "ZUtils Store Printable");

    // Here the store exists and only the name has no match, so the cause is CRYPT_E_NOT_FOUND. A
    // store that does not exist gives ERROR_FILE_NOT_FOUND, as the next test shows.
    const ToolResult unknown = RunTool({"cert", "show", "capi::MY::ZUtils Nobody"});
    EXPECT_EQ(unknown.exitCode, 1u);
    EXPECT_EQ(unknown.err, NotLoaded("capi::MY::ZUtils Nobody", static_cast<std::uint32_t>(CRYPT_E_NOT_FOUND)));
}

// Opening a system store by name creates it when it is missing: a mistyped
// store name must be refused without leaving a store behind.
TEST(ToolCertShow, AnUnknownStoreIsRefusedAndNotCreated)
{
    const wchar_t* key = L"Software\\Microsoft\\SystemCertificates\\ZUtilsToolNoSuchStore";
    // Removes what an earlier failed run may have left, so that a key found afterwards can only
    // come from this run of the tool.
    RegDeleteTreeW(HKEY_CURRENT_USER, key);
    const ToolResult result = RunTool({"cert", "show", "capi::ZUtilsToolNoSuchStore::localhost"});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.err, NotLoaded("capi::ZUtilsToolNoSuchStore::localhost", ERROR_FILE_NOT_FOUND));
    HKEY opened = nullptr;
    // The key must still be absent. The checks here are EXPECT and not ASSERT, so the handle is
    // closed and the key deleted even when the tool did create the store.
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &opened), ERROR_SUCCESS);
    if (opened != nullptr)
        RegCloseKey(opened);
    RegDeleteTreeW(HKEY_CURRENT_USER, key);
}

TEST(ToolCertShow, BadInputIsOneLineWithTheRecordsTextAndCode)
{
    ZTestFolder folder;
    // Two ways not to be a certificate: text without any PEM marks, and a PEM block that breaks
    // off before its END line. Both must be reported as CRYPT_E_NO_MATCH, like the fingerprint
    // file given to verify below.
    ASSERT_TRUE(ZWriteFileBytes(folder.File("text.crt"), "not a certificate\n"));
    ASSERT_TRUE(ZWriteFileBytes(folder.File("cut.crt"), "-----BEGIN CERTIFICATE-----\nMIIB\n"));
    ZKeyContainerLock lock;
    const struct {
        std::vector<std::string> arguments;
        std::string report;
    } cases[] = {
        {{"cert", "show", folder.File("missing.crt")}, NotLoaded(folder.File("missing.crt"), ERROR_FILE_NOT_FOUND)},
        {{"cert", "show", folder.File("missing.pfx")}, NotLoaded(folder.File("missing.pfx"), ERROR_FILE_NOT_FOUND)},
        {{"cert", "show", folder.File("text.crt")},
         NotLoaded(folder.File("text.crt"), static_cast<std::uint32_t>(CRYPT_E_NO_MATCH))},
        {{"cert", "show", folder.File("cut.crt")},
         NotLoaded(folder.File("cut.crt"), static_cast<std::uint32_t>(CRYPT_E_NO_MATCH))},
        {{"cert", "show", Pki(L"localhost.pfx"), "--password", "wrong"},
         NotLoaded(Pki(L"localhost.pfx"), ZUTILS_E_KEY_FILE_NOT_IMPORTED)},
        {{"cert", "verify", Pki(L"localhost.sha1")},
         NotLoaded(Pki(L"localhost.sha1"), static_cast<std::uint32_t>(CRYPT_E_NO_MATCH))},
    };
    // Compares the whole error output, so a second line or a different wording fails. Standard
    // output must be empty: no part of a description may appear before the failure.
    for (const auto& c : cases) {
        const ToolResult result = RunTool(c.arguments);
        EXPECT_EQ(result.exitCode, 1u) << c.report;
        EXPECT_EQ(WithoutWineNoise(result.err), c.report);
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
}

// The arguments that follow "cert verify" and the status expected from the check. Code 0 stands
// for the single word on standard output; any other value must appear in the error line, both as
// text and as a number.
struct VerifyCase {
    const char* name;
    std::vector<std::string> arguments;
    // 0: verified.
    std::uint32_t code;
};

class ToolCertVerify : public testing::TestWithParam<VerifyCase> {};

TEST_P(ToolCertVerify, SaysVerifiedOrWhyNot)
{
    const VerifyCase& c = GetParam();
    std::vector<std::string> arguments = {"cert", "verify"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // Taken for every row, although only the KeyFile row imports a key; the others name
    // certificate files.
    ZKeyContainerLock lock;
    const ToolResult result = RunTool(arguments);
    if (c.code == 0) {
        EXPECT_EQ(result.exitCode, 0u) << result.err;
        EXPECT_EQ(result.out, "verified\n");
        EXPECT_EQ(result.err, "");
        return;
    }
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "zutils: not verified: " + LibraryText(c.code) + " (" + Hex(c.code) + ")\n");
}

// Initialized before main runs, so Pki must not depend on anything a test or fixture sets up.
const std::string ca = Pki(L"ca.crt");

// Rows differ in as little as possible, so that a code has one cause. ServerWithItsName and
// OtherName share the file and the anchor and differ only in the name asked for; SystemTrust is
// the first of these without --ca. The ClientCertificateForAServer row shows that the tool checks
// for server use even when no name is given.
INSTANTIATE_TEST_SUITE_P(
    Chains, ToolCertVerify,
    testing::Values(
        VerifyCase{"ServerWithItsName", {Pki(L"localhost.crt"), "--ca", ca, "--name", "localhost"}, 0},
        VerifyCase{"WithoutAName", {Pki(L"localhost.cer"), "--ca", ca}, 0},
        VerifyCase{"KeyFile", {Pki(L"localhost.pfx"), "--password", "test123", "--ca", ca, "--name", "localhost"}, 0},
        VerifyCase{"OtherName", {Pki(L"localhost.crt"), "--ca", ca, "--name", "other.example"}, 0x800B010F},
        VerifyCase{"Expired", {Pki(L"expired.crt"), "--ca", ca}, 0x800B0101},
        VerifyCase{"UntrustedRoot", {Pki(L"request-self.crt"), "--ca", ca}, 0x800B0109},
        VerifyCase{"BadSignature", {Pki(L"forgery.crt"), "--ca", ca}, 0x80096004},
        VerifyCase{"ClientCertificateForAServer", {Pki(L"eku-client.crt"), "--ca", ca}, 0x800B0110},
        // The test CA is no root of the system's.
        VerifyCase{"SystemTrust", {Pki(L"localhost.crt")}, 0x800B010A}),
    [](const auto& info) { return std::string(info.param.name); });

// revocable.crt names a revocation list at a loopback port where nothing
// listens: it verifies until revocation is asked for.
TEST(ToolCertVerifyRevocation, IsCheckedOnlyWhenAskedFor)
{
    // The run without the option comes first to show that the chain itself is good; the failure of
    // the second run is then due to revocation alone.
    const ToolResult plain = RunTool({"cert", "verify", Pki(L"revocable.crt"), "--ca", ca});
    EXPECT_EQ(plain.exitCode, 0u) << plain.err;
    const ToolResult checked = RunTool({"cert", "verify", Pki(L"revocable.crt"), "--ca", ca, "--revocation"});
    EXPECT_EQ(checked.exitCode, 1u);
    // The exact status is left open. It is enough that the line says not verified and that its
    // code is not zero, which would read as success.
    EXPECT_EQ(checked.err.rfind("zutils: not verified: ", 0), 0u) << checked.err;
    EXPECT_EQ(checked.err.find("(0x00000000)"), std::string::npos) << checked.err;
}

TEST(ToolCertVerifyAnchors, AMissingAnchorFileIsOneLine)
{
    ZTestFolder folder;
    // The certificate itself can be loaded, so the message must name the anchor file and not the
    // certificate. It has its own wording and carries the system's code, unlike a certificate that
    // could not be loaded.
    const ToolResult result = RunTool({"cert", "verify", Pki(L"localhost.crt"), "--ca", folder.File("none.crt")});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.err, "zutils: cannot trust the certificates of " + folder.File("none.crt") + ": " +
                              LibraryText(ERROR_FILE_NOT_FOUND) + " (0x00000002)\n");
}

// The request itself is checked by the Linux openssl command in the ctest
// step that follows (tool/VerifyRequest.sh): it reads this file.
std::wstring RequestFile()
{
    const std::wstring pki = ZTestPkiFile(L"");
    const std::wstring folder = pki.substr(0, pki.size() - 4) + L"tool-request";
    // The result is ignored because the folder is usually there from an earlier run. If it could
    // not be made for another reason, the tool's failure to write the file shows it.
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder + L"\\host.csr";
}

TEST(ToolCertRequest, WritesAPemRequestForTheKey)
{
    const std::wstring file = RequestFile();
    // Without this a request left by an earlier run could satisfy the checks on the file even if
    // the tool wrote nothing.
    DeleteFileW(file.c_str());
    std::string out;
    // The tool's arguments are passed as UTF-8, and its message repeats the path, so the same
    // converted string serves for the argument, the expected output and reading the file back.
    ZEncodeUTF8(file.data(), file.size(), out);
    ZTestFolder folder;
    ASSERT_TRUE(ZWriteFileBytes(folder.File("password.txt"), "test123\n"));
    ZKeyContainerLock lock;
    const ToolResult result = RunTool({"cert", "request", "--key", Pki(L"localhost.pfx"), "--password-file",
                                       folder.File("password.txt"), "--subject", "CN=host.example,O=Example", "--out",
                                       out});
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    EXPECT_EQ(result.out, "wrote a certificate request for \"CN=host.example,O=Example\" to " + out + "\n");
    const std::string pem = ZReadFileBytes(out);
    EXPECT_EQ(pem.rfind("-----BEGIN NEW CERTIFICATE REQUEST-----\r\n", 0), 0u) << pem;
    EXPECT_GE(pem.size(), 40u);
    // The closing line has 37 characters and its line end 2, so the last 39 bytes must be exactly
    // this: nothing may follow the request.
    EXPECT_EQ(pem.substr(pem.size() - 39), "-----END NEW CERTIFICATE REQUEST-----\r\n");
}

TEST(ToolCertRequest, FailuresNameTheStepAndTheCode)
{
    ZTestFolder folder;
    ZKeyContainerLock lock;
    // Each row fails one step later than the row before: a certificate without a private key, a
    // subject whose attribute is unknown, and an output path whose folder does not exist. The
    // third needs a valid key and subject to get as far as writing.
    const struct {
        std::vector<std::string> arguments;
        std::string report;
    } cases[] = {
        {{"cert", "request", "--key", Pki(L"localhost.crt"), "--subject", "CN=x", "--out", folder.File("x.csr")},
         "zutils: cannot make a request for " + Pki(L"localhost.crt") + ": " +
             LibraryText(static_cast<std::uint32_t>(CRYPT_E_NO_KEY_PROPERTY))},
        {{"cert", "request", "--key", Pki(L"localhost.pfx"), "--password", "test123", "--subject", "NOSUCH=x",
          "--out", folder.File("x.csr")},
         "zutils: cannot make a request for " + Pki(L"localhost.pfx") + ": " +
             LibraryText(static_cast<std::uint32_t>(CRYPT_E_INVALID_X500_STRING))},
        {{"cert", "request", "--key", Pki(L"localhost.pfx"), "--password", "test123", "--subject", "CN=x", "--out",
          folder.File("no-folder\\x.csr")},
         "zutils: cannot write " + folder.File("no-folder\\x.csr") + ": " + LibraryText(ERROR_PATH_NOT_FOUND)},
    };
    for (const auto& c : cases) {
        const ToolResult result = RunTool(c.arguments);
        EXPECT_EQ(result.exitCode, 1u) << c.report;
        // Fixes the text up to the start of the code and leaves the digits open.
        EXPECT_EQ(result.err.rfind(c.report + " (0x", 0), 0u) << result.err;
        // The first line break must be the last character, so the report is a single line. Empty
        // output would pass here, since npos equals 0 - 1 in size_t; the prefix check above rules
        // that out.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    }
}

}  // namespace
