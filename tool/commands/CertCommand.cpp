// zutils cert show|verify|request: a certificate's description, its chain
// verified by the platform's chain engine, and certificate requests for
// the key of a key file.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands/Commands.h"
#include "support/Certificates.h"
#include "support/Failure.h"
#include "support/Json.h"
#include "support/Output.h"
#include "support/Tls.h"
#include "zutils/ZArray.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZCertificateDetails.h"
#include "zutils/ZCertificateRequest.h"
#include "zutils/ZCertificateTrust.h"
#include "zutils/ZStatusCodes.h"

namespace tool {

namespace {

// Arguments for HasExtendedKeyUsage in RunShow, which reports the answers as serverAuthentication
// and clientAuthentication.
constexpr unsigned serverUsage = 2;
constexpr unsigned clientUsage = 1;

// One set of options for all three subcommands. Exactly one of them runs, so they can share the
// fields; those a subcommand has no option for keep their defaults.
struct CertOptions {
    std::string spec;
    PasswordOptions password;
    bool json = false;
    std::string name;
    bool revocation = false;
    std::string ca;
    std::string subject;
    std::string out;
};

// One description field: its JSON key, its label and its text.
struct InfoField {
    const char* key;
    const char* label;
    std::string value;
};

// The description fields in the order they are shown.
std::vector<InfoField> InfoFields(const ZCertificateInfo& info)
{
    // RunShow compares a key with "serialNumber" to place the key size, so renaming that key would
    // drop the size from the text output.
    return {{"displayName", "display name", Utf8(info.displayName)},
            {"commonName", "common name", Utf8(info.commonName)},
            {"organization", "organization", Utf8(info.organization)},
            {"organizationalUnit", "unit", Utf8(info.organizationalUnit)},
            {"country", "country", Utf8(info.country)},
            {"locality", "locality", Utf8(info.locality)},
            {"state", "state", Utf8(info.state)},
            {"email", "email", Utf8(info.email)},
            {"serialNumber", "serial number", Utf8(info.serialNumber)},
            {"validFrom", "valid from", Utf8(info.validFrom)},
            {"validTo", "valid to", Utf8(info.validTo)},
            {"issuerCommonName", "issuer", Utf8(info.issuerCommonName)},
            {"thumbprint", "thumbprint (SHA-1)", Utf8(info.thumbprint)}};
}

// "2031-01-01T00:00:00Z", or empty.
std::string ExpiryText(ZCertificateBase* certificate)
{
    FILETIME notAfter{};
    SYSTEMTIME time{};
    // FileTimeToSystemTime does not convert to local time, and certificate times are in UTC, hence
    // the Z at the end of the text.
    if (!certificate->GetExpiry(&notAfter) || !FileTimeToSystemTime(&notAfter, &time))
        return "";
    // The text takes 20 characters and the null; snprintf would cut it off rather than write past
    // the array.
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", time.wYear, time.wMonth, time.wDay, time.wHour,
                  time.wMinute, time.wSecond);
    return text;
}

// The companion certificate file a key file was paired with (the load
// record's second insert), or empty.
std::string CompanionOf(const LoadedCertificate& loaded)
{
    const auto* inserts = loaded.record.GetInserts();
    // The code is checked first because the meaning of the inserts depends on it. The size check
    // guards the access to index 1 below.
    if (loaded.record.GetCode() != ZUTILS_I_CERTIFICATE_LOADED_WITH_COMPANION || inserts == nullptr ||
        inserts->size() < 2)
        return "";
    return Utf8((*inserts)[1]);
}

// "Server Authentication (1.3.6.1.5.5.7.3.1)", or the identifier alone
// when the platform has no name for it.
std::string UsageText(const ZCertificateUsage& usage)
{
    const std::string identifier = Utf8(usage.identifier);
    return usage.name.IsEmpty() ? identifier : Utf8(usage.name) + " (" + identifier + ")";
}

// The password for the key file and the certificate; exitOk, or what to
// exit with after the report.
int Load(CertOptions& options, LoadedCertificate& loaded)
{
    // The password is obtained before the certificate is loaded, and the first failure is reported
    // and ends the command. ObtainPassword fills what with the text for that report.
    ZUnicodeString password;
    std::string what;
    if (const std::uint32_t error = ObtainPassword(options.password, password, what); error != 0)
        return ReportFailure(what, error);
    // The record matters on success as well: RunShow prints its message and CompanionOf reads the
    // companion's name from it.
    if (!LoadCertificate(options.spec, password, loaded))
        return ReportFailure(loaded.record);
    return exitOk;
}

// Gathers everything before printing anything, so a failure on the way leaves no partial
// description on standard output.
int RunShow(CertOptions& options)
{
    LoadedCertificate loaded;
    if (const int exit = Load(options, loaded); exit != exitOk)
        return exit;
    ZCertificateInfo info;
    if (!loaded.certificate->GetInfo(info, 0))
        return ReportFailure("cannot describe " + options.spec + ": its public key or fingerprint cannot be read");
    // These two answers appear just in the JSON output; the text output lists the usages
    // themselves.
    const bool server = loaded.certificate->HasExtendedKeyUsage(serverUsage);
    const bool client = loaded.certificate->HasExtendedKeyUsage(clientUsage);
    ZArray<ZCertificateUsage> usages;
    if (const unsigned error = ZGetExtendedKeyUsages(loaded.certificate.get(), usages); error != 0)
        return ReportFailure("cannot read the extended key usages of " + options.spec, error);
    const bool key = ZHasPrivateKey(loaded.certificate.get());
    const std::string companion = CompanionOf(loaded);
    const auto fields = InfoFields(info);
    if (options.json) {
        // companion is always present in the JSON: null when there is none, so that readers need
        // not test for the key.
        Json json = {{"source", options.spec},
                     {"kind", SourceName(loaded.source)},
                     {"companion", companion.empty() ? Json() : Json(companion)}};
        // Empty fields stay in the JSON as empty strings, whereas the text output leaves them out.
        for (const InfoField& field : fields)
            json[field.key] = field.value;
        json["keyBits"] = info.keyBits;
        json["notAfter"] = ExpiryText(loaded.certificate.get());
        json["extendedKeyUsage"] = {{"serverAuthentication", server}, {"clientAuthentication", client}};
        // An explicit array, so that a certificate without listed usages gives [] and not null.
        Json listed = Json::array();
        for (const ZCertificateUsage& usage : usages)
            listed.push_back({{"identifier", Utf8(usage.identifier)}, {"name", Utf8(usage.name)}});
        json["extendedKeyUsages"] = listed;
        json["privateKey"] = key;
        Print(JsonText(json));
        return exitOk;
    }
    std::string text = MessageText(loaded.record) + "\n";
    // Values line up after 21 characters: "kind" and its colon are followed by 16 spaces,
    // "thumbprint (SHA-1)" and its colon by 2. A label of 20 characters or more gets a single
    // space, and the test also keeps the unsigned subtraction from wrapping. An empty value prints
    // no line at all.
    auto line = [&text](const std::string& label, const std::string& value) {
        if (!value.empty())
            text += label + ":" + std::string(label.size() < 20 ? 20 - label.size() : 1, ' ') + value + "\n";
    };
    line("kind", SourceName(loaded.source));
    for (const InfoField& field : fields) {
        // The key size is a number and not one of the fields, so it is slipped in just before the
        // serial number.
        if (std::string(field.key) == "serialNumber")
            line("key", std::to_string(info.keyBits) + " bits");
        line(field.label, field.value);
    }
    std::string listed;
    for (const ZCertificateUsage& usage : usages)
        listed += (listed.empty() ? "" : ", ") + UsageText(usage);
    // An empty list needs a text of its own, because line would otherwise drop it and the reader
    // could not tell that the certificate has no restriction.
    line("extended key usage", listed.empty() ? "none listed (valid for every use)" : listed);
    line("private key", key ? "held" : "none");
    Print(text);
    return exitOk;
}

int RunVerify(CertOptions& options)
{
    LoadedCertificate loaded;
    if (const int exit = Load(options, loaded); exit != exitOk)
        return exit;
    // Declared outside the if so that it lives through VerifyServerCertificate below, which does
    // not get it as an argument. Without --ca nothing is installed and the system's roots apply.
    TrustAnchors anchors;
    if (!options.ca.empty()) {
        if (const std::uint32_t error = anchors.Install(options.ca); error != 0)
            return ReportFailure("cannot trust the certificates of " + options.ca, error);
    }
    // Without --revocation the flags are 0. With it the chain's certificates are checked except
    // for the root.
    const unsigned flags = options.revocation ? ZCertificateChain::RevocationChainExcludeRoot : 0;
    std::string why;
    std::uint32_t code = 0;
    // Without --name an empty name is passed, and the host name is not part of the check. On
    // failure why receives the reason for the report.
    if (VerifyServerCertificate(*loaded.certificate, flags, Wide(options.name), why, code)) {
        Print("verified\n");
        return exitOk;
    }
    return ReportFailure("not verified: " + why);
}

int RunRequest(CertOptions& options)
{
    // The option is required, but that just means it was given: --subject "" gets this far. It is
    // turned down before any password is obtained or key file opened.
    if (options.subject.empty())
        return ReportUsage("--subject must not be empty");
    LoadedCertificate loaded;
    if (const int exit = Load(options, loaded); exit != exitOk)
        return exit;
    // Carries the finished request from BuildCertificateRequest to WriteCertificateRequest; it
    // starts out empty.
    ZRef<ZBasicBuffer> der(new ZBasicBuffer(std::size_t{0}, false), ZAdopt);
    // Shared by both steps; each failure is reported from it right after the call that failed.
    ZReportMessageParams record;
    if (!BuildCertificateRequest(loaded.certificate.get(), Wide(options.subject).c_str(), der.get(), &record))
        return ReportFailure("cannot make a request for " + options.spec, record);
    // The output file is touched only once the request exists, so a failure to build it leaves a
    // file already at that path as it was.
    if (!WriteCertificateRequest(Wide(options.out).c_str(), der->GetData(), static_cast<unsigned>(der->GetDataLength()),
                                 &record))
        return ReportFailure("cannot write " + options.out, record);
    Print("wrote a certificate request for \"" + options.subject + "\" to " + options.out + "\n");
    return exitOk;
}

// Gives a subcommand the two password options. Both write into the shared options, from which Load
// takes the password for all three commands.
void AddPasswordOptions(CLI::App* command, CertOptions& options)
{
    auto* text = command->add_option("--password", options.password.text,
                                     "The key file's password (visible to other programs: prefer --password-file "
                                     "or ZUTILS_PASSWORD)");
    auto* file = command->add_option("--password-file", options.password.file,
                                     "Read the key file's password from the first line of FILE");
    // CLI11 turns down a command line that has both options, so there is no question of which one
    // wins.
    text->excludes(file);
}

}  // namespace

void AddCert(CLI::App& parent, Registry& registry)
{
    // CLI11 keeps references to these fields and fills them when it parses, after this function
    // has returned. The functions stored in registry each hold a shared pointer, which keeps the
    // fields alive until then; registry must therefore outlive the parsing.
    auto options = std::make_shared<CertOptions>();
    CLI::App* cert = parent.add_subcommand("cert", "Show and verify certificates, and make certificate requests.");
    // Exactly one subcommand must be given; "cert" alone is a usage error.
    cert->require_subcommand(1);
    cert->footer("SPEC is capi::STORE::COMMON NAME (the first certificate of the user's system store STORE with\n"
                 "that subject common name), a key file (.pfx, .p12; a .crt or .cer of the same name beside it\n"
                 "takes its certificate's place) or a certificate file (any other name; PEM or DER).\n"
                 "A key file's password comes from --password, --password-file or the environment variable\n"
                 "ZUTILS_PASSWORD; without any, the key file is opened without a password.");

    CLI::App* show = cert->add_subcommand("show", "Describe a certificate: names, key, serial number, validity, issuer, "
                                                  "fingerprint, usages and whether its private key is held.");
    show->add_option("SPEC", options->spec, "capi::STORE::COMMON NAME, a key file or a certificate file")->required();
    show->add_flag("--json", options->json, "Print the description as JSON");
    AddPasswordOptions(show, *options);
    // Nothing runs here. The function is stored under its subcommand, to be called once the
    // command line has been parsed and the options are filled.
    registry[show] = [options] { return RunShow(*options); };

    CLI::App* verify = cert->add_subcommand(
        "verify", "Verify a certificate's chain for server authentication with the platform's chain engine.");
    verify->add_option("SPEC", options->spec, "capi::STORE::COMMON NAME, a key file or a certificate file")->required();
    verify->add_option("--name", options->name, "Also check that the certificate is valid for the host name HOST");
    verify->add_flag("--revocation", options->revocation, "Also check the revocation of the chain's certificates");
    verify->add_option("--ca", options->ca,
                       "Trust the certificates of FILE (PEM or DER) as the only roots, instead of the system's");
    AddPasswordOptions(verify, *options);
    verify->footer("Prints \"verified\" and exits 0, or says why not and exits 1.");
    registry[verify] = [options] { return RunVerify(*options); };

    CLI::App* request = cert->add_subcommand("request", "Write a PEM certificate request for the key of a key file.");
    // Fills the same field as SPEC does for the other two, so that Load serves this command
    // unchanged.
    request->add_option("--key", options->spec, "The key file (.pfx, .p12), or capi::STORE::COMMON NAME")->required();
    request->add_option("--subject", options->subject, "The subject, such as \"CN=host.example, O=Example\"")
        ->required();
    request->add_option("--out", options->out, "The request file to write (.csr)")->required();
    AddPasswordOptions(request, *options);
    registry[request] = [options] { return RunRequest(*options); };
}

}  // namespace tool
