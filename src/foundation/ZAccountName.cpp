#include "zutils/ZAccountName.h"

#include <ntsecapi.h>
#include <sddl.h>

#include <memory>

#include "zutils/ZLocalMemory.h"
#include "zutils/ZOwned.h"

#undef LookupAccountSid
#undef LookupAccountName

namespace {

constexpr wchar_t localhostDomain[] = L"localhost";
constexpr ACCESS_MASK lookupAccess = POLICY_LOOKUP_NAMES | POLICY_VIEW_LOCAL_INFORMATION;
constexpr NTSTATUS statusSuccess = 0;

struct ZLsaPolicyTraits {
    using Handle = LSA_HANDLE;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle policy) noexcept { LsaClose(policy); }
};
using ZLsaPolicy = ZOwned<ZLsaPolicyTraits>;

// What the LSA hands back from a lookup or a query.
template <typename T>
struct ZLsaMemoryTraits {
    using Handle = T*;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle memory) noexcept { LsaFreeMemory(memory); }
};
template <typename T>
using ZLsaMemory = ZOwned<ZLsaMemoryTraits<T>>;

// The local policy, opened for name lookups; its status, 0 on success.
NTSTATUS OpenLookupPolicy(ZLsaPolicy& policy)
{
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE handle = nullptr;
    const NTSTATUS status = LsaOpenPolicy(nullptr, &attributes, lookupAccess, &handle);
    policy.reset(status == statusSuccess ? handle : nullptr);
    return status;
}

// A query's result, owned by the caller.
template <typename T>
NTSTATUS QueryPolicy(const ZLsaPolicy& policy, POLICY_INFORMATION_CLASS kind, ZLsaMemory<T>& result)
{
    void* raw = nullptr;
    const NTSTATUS status = LsaQueryInformationPolicy(policy.get(), kind, &raw);
    result.reset(status == statusSuccess ? static_cast<T*>(raw) : nullptr);
    return status;
}

bool FailWithStatus(NTSTATUS status)
{
    SetLastError(LsaNtStatusToWinError(status));
    return false;
}

bool IsMapped(SID_NAME_USE use)
{
    return use != SidTypeUnknown && use != SidTypeInvalid && use != SidTypeDeletedAccount;
}

ZUnicodeString TextOf(const LSA_UNICODE_STRING& text)
{
    return ZUnicodeString(text.Buffer, text.Length / sizeof(wchar_t));
}

// A domain, a well-known group, or a user or group of a domain (written
// "user@domain" when the domain's name has a dot).
ZUnicodeString AccountText(const LSA_TRANSLATED_NAME& name, const LSA_REFERENCED_DOMAIN_LIST* domains)
{
    ZUnicodeString user = TextOf(name.Name);
    if (name.Use == SidTypeWellKnownGroup || name.Use == SidTypeDomain)
        return user;
    if (!domains || name.DomainIndex < 0 || static_cast<ULONG>(name.DomainIndex) >= domains->Entries)
        return user;
    ZUnicodeString domain = TextOf(domains->Domains[name.DomainIndex].Name);
    return JoinAccountName(domain, user);
}

ZUnicodeString ReadComputerName()
{
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    ZUnicodeString name;
    for (int attempt = 0; attempt < 2; ++attempt) {
        wchar_t* buffer = name.GetBuffer(size);
        DWORD length = size;
        if (GetComputerNameW(buffer, &length)) {
            name.ReleaseBuffer(length);
            return name;
        }
        name.ReleaseBuffer(0);
        if (GetLastError() != ERROR_BUFFER_OVERFLOW || length <= size)
            break;
        size = length;
    }
    return ZUnicodeString();
}

struct ZMachineDomain {
    std::unique_ptr<BYTE[]> sid;
    DWORD error = 0;
};

bool CopyDomainSid(PSID source, ZMachineDomain& domain)
{
    if (!source || !IsValidSid(source))
        return false;
    const DWORD length = GetLengthSid(source);
    domain.sid.reset(new BYTE[length]);
    if (CopySid(length, domain.sid.get(), source))
        return true;
    domain.error = GetLastError();
    domain.sid.reset();
    return false;
}

ZMachineDomain ReadMachineDomain()
{
    ZMachineDomain domain;
    ZLsaPolicy policy;
    if (const NTSTATUS status = OpenLookupPolicy(policy); status != statusSuccess) {
        domain.error = LsaNtStatusToWinError(status);
        return domain;
    }
    ZLsaMemory<POLICY_DNS_DOMAIN_INFO> dns;
    if (QueryPolicy(policy, PolicyDnsDomainInformation, dns) == statusSuccess && CopyDomainSid(dns.get()->Sid, domain))
        return domain;
    ZLsaMemory<POLICY_ACCOUNT_DOMAIN_INFO> account;
    if (const NTSTATUS status = QueryPolicy(policy, PolicyAccountDomainInformation, account); status != statusSuccess) {
        domain.error = LsaNtStatusToWinError(status);
        return domain;
    }
    if (!CopyDomainSid(account.get()->DomainSid, domain) && domain.error == 0)
        domain.error = ERROR_NO_SUCH_DOMAIN;
    return domain;
}

// Concurrent first users must not both build it.
const ZMachineDomain& MachineDomain()
{
    static const ZMachineDomain domain = ReadMachineDomain();
    return domain;
}

} // namespace

void SplitAccountName(const wchar_t* name, ZUnicodeString& domain, ZUnicodeString& user)
{
    domain.Empty();
    user.Empty();
    if (!name)
        return;
    if (const wchar_t* slash = wcschr(name, L'\\')) {
        domain = ZUnicodeString(name, static_cast<size_t>(slash - name));
        user = slash + 1;
        return;
    }
    if (const wchar_t* at = wcschr(name, L'@')) {
        user = ZUnicodeString(name, static_cast<size_t>(at - name));
        domain = at + 1;
        return;
    }
    user = name;
}

ZUnicodeString JoinAccountName(const wchar_t* domain, const wchar_t* user)
{
    ZUnicodeString result;
    if (!domain || !*domain) {
        result = user ? user : L"";
        return result;
    }
    if (wcschr(domain, L'.')) {
        result = user ? user : L"";
        result += L"@";
        result += domain;
        return result;
    }
    result = domain;
    result += L"\\";
    result += user ? user : L"";
    return result;
}

const ZUnicodeString& GetLocalComputerName()
{
    static const ZUnicodeString name = ReadComputerName();
    return name;
}

void ToLocalhostName(ZUnicodeString& name)
{
    ZUnicodeString domain;
    ZUnicodeString user;
    SplitAccountName(name, domain, user);
    const ZUnicodeString& computer = GetLocalComputerName();
    if (domain.IsEmpty() || computer.IsEmpty() || domain.CompareNoCase(computer) != 0)
        return;
    name = JoinAccountName(localhostDomain, user);
}

void FromLocalhostName(ZUnicodeString& name)
{
    ZUnicodeString domain;
    ZUnicodeString user;
    SplitAccountName(name, domain, user);
    if (domain.CompareNoCase(localhostDomain) != 0)
        return;
    name = JoinAccountName(GetLocalComputerName(), user);
}

bool LookupAccountSid(const SID* sid, ZUnicodeString& name, SID_NAME_USE& use)
{
    name.Empty();
    use = SidTypeUnknown;
    if (!sid || !IsValidSid(const_cast<SID*>(sid))) {
        SetLastError(ERROR_INVALID_SID);
        return false;
    }
    ZLsaPolicy policy;
    if (const NTSTATUS status = OpenLookupPolicy(policy); status != statusSuccess)
        return FailWithStatus(status);
    PSID sids[] = {const_cast<SID*>(sid)};
    ZLsaMemory<LSA_REFERENCED_DOMAIN_LIST> domains;
    ZLsaMemory<LSA_TRANSLATED_NAME> names;
    const NTSTATUS status = LsaLookupSids(policy.get(), 1, sids, domains.put(), names.put());
    if (status < 0)
        return FailWithStatus(status);
    if (!names || !IsMapped(names.get()->Use)) {
        SetLastError(ERROR_NONE_MAPPED);
        return false;
    }
    use = names.get()->Use;
    name = AccountText(*names.get(), domains.get());
    SetLastError(0);
    return true;
}

bool LookupAccountName(const wchar_t* name, ZSid& sid, SID_NAME_USE& use)
{
    sid.Clear();
    use = SidTypeUnknown;
    const size_t length = name ? wcslen(name) : 0;
    if (length == 0 || length * sizeof(wchar_t) > 0xFFFE) {
        SetLastError(ERROR_NONE_MAPPED);
        sid.GetError().Reset(ERROR_NONE_MAPPED);
        return false;
    }
    ZLsaPolicy policy;
    if (const NTSTATUS status = OpenLookupPolicy(policy); status != statusSuccess) {
        FailWithStatus(status);
        sid.GetError().Reset(GetLastError());
        return false;
    }
    LSA_UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t*>(name);
    text.Length = static_cast<USHORT>(length * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    ZLsaMemory<LSA_REFERENCED_DOMAIN_LIST> domains;
    ZLsaMemory<LSA_TRANSLATED_SID2> sids;
    const NTSTATUS status = LsaLookupNames2(policy.get(), 0, 1, &text, domains.put(), sids.put());
    if (status < 0) {
        FailWithStatus(status);
        sid.GetError().Reset(GetLastError());
        return false;
    }
    // An unmapped name may come with a stale pointer: the use decides first.
    if (!sids || !IsMapped(sids.get()->Use) || !sids.get()->Sid) {
        SetLastError(ERROR_NONE_MAPPED);
        sid.GetError().Reset(ERROR_NONE_MAPPED);
        return false;
    }
    if (!sid.Set(static_cast<SID*>(sids.get()->Sid)))
        return false;
    use = sids.get()->Use;
    sid.GetError().Reset(0);
    SetLastError(0);
    return true;
}

ZSid DomainRelativeSid(std::uint32_t rid)
{
    ZSid result;
    const ZMachineDomain& domain = MachineDomain();
    if (!domain.sid) {
        result.GetError().Reset(domain.error);
        SetLastError(domain.error);
        return result;
    }
    PSID base = domain.sid.get();
    const BYTE count = *GetSidSubAuthorityCount(base);
    if (count >= SID_MAX_SUB_AUTHORITIES) {
        result.GetError().Reset(ERROR_INVALID_SID);
        SetLastError(ERROR_INVALID_SID);
        return result;
    }
    const DWORD length = GetSidLengthRequired(static_cast<UCHAR>(count + 1));
    std::unique_ptr<BYTE[]> buffer(new BYTE[length]);
    PSID extended = buffer.get();
    if (!InitializeSid(extended, GetSidIdentifierAuthority(base), static_cast<BYTE>(count + 1))) {
        result.GetError().Reset(GetLastError());
        return result;
    }
    for (BYTE i = 0; i < count; ++i)
        *GetSidSubAuthority(extended, i) = *GetSidSubAuthority(base, i);
    *GetSidSubAuthority(extended, count) = rid;
    result.Set(static_cast<SID*>(extended));
    return result;
}

ZUnicodeString SidToText(const SID* sid)
{
    ZLocalMemory<wchar_t> text;
    if (!sid || !ConvertSidToStringSidW(const_cast<SID*>(sid), text.put()))
        return ZUnicodeString();
    return ZUnicodeString(text.get());
}

ZUnicodeString SidToDisplayText(const SID* sid)
{
    ZUnicodeString text = SidToText(sid);
    if (text.IsEmpty())
        text = L"Unknown User";
    return text;
}
