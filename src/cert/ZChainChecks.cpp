/*
 * Takes a second look at a certificate chain that a policy has already accepted, and returns 0 or
 * the first error it finds. The chain's own trust bits are tested first, for every policy. For the
 * SSL policy the end certificate is then read for its key usages and, when a server is being
 * authenticated under a given name, for the names it carries. Names are lowered on both sides
 * before comparison, and one strict match is enough to accept the certificate.
 */
#include "cert/ZChainChecks.h"

#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "cert/ZCryptHandles.h"
#include "zutils/ZLocalMemory.h"

namespace {

// szOID_SERVER_GATED_CRYPTO and szOID_SGC_NETSCAPE, which Windows accepts
// for server authentication, and anyExtendedKeyUsage.
const char* const kServerUsages[] = {szOID_PKIX_KP_SERVER_AUTH, "1.3.6.1.4.1.311.10.3.3", "2.16.840.1.113730.4.1",
    "2.5.29.37.0"};
const char* const kClientUsages[] = {szOID_PKIX_KP_CLIENT_AUTH, "2.5.29.37.0"};

// N is deduced from the array, so a usage added to either list is searched without a count to
// update. The comparison is exact: an identifier that merely starts like a member does not match.
template <size_t N>
bool Contains(const char* const (&set)[N], const char* identifier)
{
    for (const char* member : set) {
        if (std::strcmp(member, identifier) == 0)
            return true;
    }
    return false;
}

// The order of the tests decides which error is reported when several bits are set: a partial
// chain that is also revoked gives CERT_E_CHAINING. Zero means that none of the tested bits
// applies.
DWORD CheckTrustStatus(DWORD status, DWORD chainFlags)
{
    if (status & CERT_TRUST_IS_PARTIAL_CHAIN)
        return static_cast<DWORD>(CERT_E_CHAINING);
    if (status & CERT_TRUST_IS_UNTRUSTED_ROOT)
        return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
    if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID)
        return static_cast<DWORD>(TRUST_E_CERT_SIGNATURE);
    // Revocation bits count only if the caller asked for a revocation check; otherwise they are
    // ignored, even CERT_TRUST_IS_REVOKED.
    if ((chainFlags & ZRevocationCheckFlags) == 0)
        return 0;
    if (status & CERT_TRUST_IS_REVOKED)
        return static_cast<DWORD>(CRYPT_E_REVOKED);
    if (status & CERT_TRUST_IS_OFFLINE_REVOCATION)
        return static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE);
    if (status & CERT_TRUST_REVOCATION_STATUS_UNKNOWN)
        return static_cast<DWORD>(CRYPT_E_NO_REVOCATION_CHECK);
    return 0;
}

// False only when the certificate lists usages and none serves authType.
bool UsageAllowed(PCCERT_CONTEXT certificate, DWORD authType)
{
    // Backs the pointers inside usage, so it has to live as long as usage is read.
    std::vector<BYTE> bytes;
    const CERT_ENHKEY_USAGE* usage = ZReadEnhancedKeyUsage(certificate, bytes);
    if (usage == nullptr || usage->cUsageIdentifier == 0)
        return true;
    const bool server = authType == AUTHTYPE_SERVER;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
        const char* listed = usage->rgpszUsageIdentifier[i];
        if (server ? Contains(kServerUsages, listed) : Contains(kClientUsages, listed))
            return true;
    }
    return false;
}

// Works on its own copy, so callers can pass text whose memory is freed afterwards.
std::wstring Lower(std::wstring text)
{
    for (wchar_t& ch : text)
        ch = static_cast<wchar_t>(std::towlower(ch));
    return text;
}

// The DNS names of the subject alternative name and the common names.
std::vector<std::wstring> NamesOf(PCCERT_CONTEXT certificate)
{
    std::vector<std::wstring> names;
    const CERT_INFO* info = certificate->pCertInfo;
    if (const CERT_EXTENSION* extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension)) {
        ZLocalMemory<CERT_ALT_NAME_INFO> alternatives;
        DWORD size = 0;
        if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, alternatives.put(), &size)) {
            // The decoded strings live in the block that alternatives holds, so each name is
            // copied out before the block goes out of scope.
            for (DWORD i = 0; i < alternatives.get()->cAltEntry; ++i) {
                if (alternatives.get()->rgAltEntry[i].dwAltNameChoice == CERT_ALT_NAME_DNS_NAME)
                    names.push_back(Lower(alternatives.get()->rgAltEntry[i].pwszDNSName));
            }
        }
    }
    // The returned length includes the terminator, so 1 means that no common name was found.
    wchar_t common[256];
    if (CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), common, 256) > 1)
        names.push_back(Lower(common));
    return names;
}

// A wildcard stands for one whole, non-empty leftmost label, over a suffix
// of at least two labels.
bool StrictMatch(const std::wstring& pattern, const std::wstring& host)
{
    // A pattern shorter than two characters compares unequal here, so substr below never starts
    // past its end.
    if (pattern.compare(0, 2, L"*.") != 0)
        return pattern == host;
    const std::wstring suffix = pattern.substr(2);
    if (suffix.find(L'.') == std::wstring::npos || suffix.find(L'*') != std::wstring::npos)
        return false;
    // With "*.example.com" the suffix is "example.com". Host "a.example.com" splits after "a" and
    // matches; "a.b.example.com" leaves "b.example.com" and does not; a host that starts with a
    // dot has an empty label and is refused.
    const size_t dot = host.find(L'.');
    return dot != std::wstring::npos && dot != 0 && host.substr(dot + 1) == suffix;
}

// The loose form: "*." followed by any ending of host.
bool LooseWildcardMatch(const std::wstring& pattern, const std::wstring& host)
{
    if (pattern.compare(0, 2, L"*.") != 0)
        return false;
    // Keeps the dot, so "*.com" gives ".com", which "example.com" ends in but "examplecom" does
    // not.
    const std::wstring ending = pattern.substr(1);
    return host.size() >= ending.size() && host.compare(host.size() - ending.size(), ending.size(), ending) == 0;
}

// A strict match on any name accepts at once, whatever loose matches came before it. For host
// "example.com", a certificate with only "*.com" is refused, while one that also lists
// "example.com" is accepted.
bool NameAllowed(PCCERT_CONTEXT certificate, const wchar_t* serverName)
{
    const std::wstring host = Lower(serverName);
    bool loose = false;
    for (const std::wstring& name : NamesOf(certificate)) {
        if (StrictMatch(name, host))
            return true;
        loose = loose || LooseWildcardMatch(name, host);
    }
    // Only a match the strict form refuses is overruled; a name the policy
    // matched some other way (an international name, say) stands.
    return !loose;
}

}

DWORD ZCheckAcceptedChain(PCCERT_CHAIN_CONTEXT chain, DWORD chainFlags, bool sslPolicy, DWORD authType,
                          const wchar_t* serverName)
{
    if (DWORD status = CheckTrustStatus(chain->TrustStatus.dwErrorStatus, chainFlags))
        return status;
    // Element 0 of the first simple chain is the end certificate, so both counts must be nonzero
    // before it is read.
    if (!sslPolicy || chain->cChain == 0 || chain->rgpChain[0]->cElement == 0)
        return 0;
    PCCERT_CONTEXT end = chain->rgpChain[0]->rgpElement[0]->pCertContext;
    if (!UsageAllowed(end, authType))
        return static_cast<DWORD>(CERT_E_WRONG_USAGE);
    // A null or empty server name skips the name check, as does authenticating a client.
    if (authType == AUTHTYPE_SERVER && serverName != nullptr && *serverName != L'\0' && !NameAllowed(end, serverName))
        return static_cast<DWORD>(CERT_E_CN_NO_MATCH);
    return 0;
}
