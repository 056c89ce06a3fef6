// zutils cert show|verify|request: certificate description, verification
// and requests. The commands and their options are in place; the
// certificate layer is not part of this build yet.
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "commands/Commands.h"
#include "support/Failure.h"

namespace tool {

namespace {

struct CertOptions {
    std::string spec;
    std::string name;
    bool revocation = false;
    bool json = false;
    std::string key;
    std::string subject;
    std::string out;
};

int Unavailable()
{
    return ReportFailure(certificatesUnavailable);
}

}  // namespace

void AddCert(CLI::App& parent, Registry& registry)
{
    auto options = std::make_shared<CertOptions>();
    CLI::App* cert = parent.add_subcommand("cert", "Show and verify certificates, and make certificate requests.");
    cert->require_subcommand(1);
    cert->footer("SPEC is capi::STORE::SUBJECT (a certificate of the user's system store) or a key file\n"
                 "(.pfx, .p12) or certificate file (.crt, .cer).\n"
                 "Note: certificates are not available yet in this build.");

    CLI::App* show = cert->add_subcommand("show", "Describe a certificate: subject, issuer, validity, names, digests.");
    show->add_option("SPEC", options->spec, "capi::STORE::SUBJECT, or a .pfx, .p12, .crt or .cer file")->required();
    show->add_flag("--json", options->json, "Print the description as JSON");
    registry[show] = [options] { return Unavailable(); };

    CLI::App* verify = cert->add_subcommand("verify", "Verify a certificate's chain with the platform's chain engine.");
    verify->add_option("SPEC", options->spec, "capi::STORE::SUBJECT, or a .pfx, .p12, .crt or .cer file")->required();
    verify->add_option("--name", options->name, "Also check that the certificate is valid for the host name HOST");
    verify->add_flag("--revocation", options->revocation, "Also check revocation");
    registry[verify] = [options] { return Unavailable(); };

    CLI::App* request = cert->add_subcommand("request", "Write a PEM certificate request for a key.");
    request->add_option("--key", options->key, "The key file (.pfx, .p12)")->required();
    request->add_option("--subject", options->subject, "The subject, such as \"CN=host.example, O=Example\"")->required();
    request->add_option("--out", options->out, "The request file to write (.csr)")->required();
    registry[request] = [options] { return Unavailable(); };
}

}  // namespace tool
