#include "zutils/ZSecurityDescriptor.h"

#include <sddl.h>

#include <cstring>

#include "foundation/ZAceKinds.h"
#include "zutils/ZAccountName.h"
#include "zutils/ZAcl.h"
#include "zutils/ZLocalMemory.h"
#include "zutils/ZOwned.h"
#include "zutils/ZPath.h"
#include "zutils/ZStatusCodes.h"
#include "zutils/ZTokenize.h"

#undef LookupAccountSid
#undef LookupAccountName

namespace {

constexpr unsigned resolverUseName = 0;
constexpr unsigned resolverSkip = 2;
constexpr std::uint32_t administratorRid = DOMAIN_USER_RID_ADMIN;
constexpr SECURITY_DESCRIPTOR_CONTROL copiedControl = SE_DACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERIT_REQ
    | SE_DACL_AUTO_INHERITED | SE_SACL_AUTO_INHERITED | SE_DACL_PROTECTED | SE_SACL_PROTECTED;

// A SID from AllocateAndInitializeSid.
struct ZAllocatedSidTraits {
    using Handle = PSID;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle sid) noexcept { FreeSid(sid); }
};
using ZAllocatedSid = ZOwned<ZAllocatedSidTraits>;

std::unique_ptr<BYTE[]> CopySidBytes(const SID* source)
{
    if (!source)
        return nullptr;
    PSID mutableSource = const_cast<SID*>(source);
    if (!IsValidSid(mutableSource)) {
        SetLastError(ERROR_INVALID_SID);
        return nullptr;
    }
    const DWORD length = GetLengthSid(mutableSource);
    std::unique_ptr<BYTE[]> copy(new BYTE[length]);
    if (!CopySid(length, copy.get(), mutableSource))
        return nullptr;
    return copy;
}

std::unique_ptr<BYTE[]> CopyAclBytes(const ACL* source)
{
    if (!source)
        return nullptr;
    ACL_SIZE_INFORMATION size{};
    if (!GetAclInformation(const_cast<ACL*>(source), &size, sizeof(size), AclSizeInformation))
        return nullptr;
    const DWORD total = size.AclBytesInUse + size.AclBytesFree;
    std::unique_ptr<BYTE[]> copy(new BYTE[total]);
    std::memcpy(copy.get(), source, total < source->AclSize ? total : source->AclSize);
    return copy;
}

const SID* SidOfEntry(const ACE_HEADER* header)
{
    if (!ZIsObjectAceType(header->AceType))
        return reinterpret_cast<const SID*>(&reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->SidStart);
    const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(header);
    const BYTE* sid = reinterpret_cast<const BYTE*>(&ace->ObjectType);
    if (ace->Flags & ACE_OBJECT_TYPE_PRESENT)
        sid += sizeof(GUID);
    if (ace->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT)
        sid += sizeof(GUID);
    return reinterpret_cast<const SID*>(sid);
}

const wchar_t* TypeWord(BYTE type)
{
    if (type == ACCESS_ALLOWED_ACE_TYPE)
        return L"allow";
    if (type == ACCESS_DENIED_ACE_TYPE)
        return L"deny";
    return L"";
}

ZUnicodeString RightsText(const ZRightName* table, ACCESS_MASK mask)
{
    ZUnicodeString text;
    for (const ZRightName* right = table; right && right->name; ++right) {
        if ((mask & right->mask) != right->mask)
            continue;
        if (!text.IsEmpty())
            text += L" ";
        text += right->name;
    }
    return text;
}

// False when a word is not in the table (or there is no word at all).
bool ParseRights(const ZRightName* table, const ZUnicodeString& text, std::uint32_t& mask)
{
    mask = 0;
    ZArray<ZUnicodeString> words;
    Split(text, words, L' ');
    bool any = false;
    for (size_t i = 0; i < words.GetCount(); ++i) {
        const ZUnicodeString& word = words[i];
        if (word.IsEmpty())
            continue;
        const ZRightName* right = table;
        while (right && right->name && word.CompareNoCase(right->name) != 0)
            ++right;
        if (!right || !right->name)
            return false;
        mask |= right->mask;
        any = true;
    }
    return any;
}

bool IsSidText(const ZUnicodeString& account)
{
    return account.GetLength() > 2 && (account[0] == L'S' || account[0] == L's') && account[1] == L'-';
}

void AddQuoted(ZUnicodeString& list, const wchar_t* item)
{
    if (!list.IsEmpty())
        list += L",";
    list += L"\"";
    list += item;
    list += L"\"";
}

void Report(IReportMessageParams* report, const ZUnicodeString& leftOut)
{
    if (!report)
        return;
    if (leftOut.IsEmpty()) {
        report->Reset(0);
        return;
    }
    report->Reset(ZUTILS_W_ENTRIES_LEFT_OUT);
    report->AddInsert(static_cast<const wchar_t*>(leftOut));
}

} // namespace

ZSecurityDescriptor::ZSecurityDescriptor()
{
    InitializeEmpty();
}

ZSecurityDescriptor::ZSecurityDescriptor(const ZRightName* table, IAccountResolver* accountResolver)
    : resolver(accountResolver), rightsTable(table)
{
    InitializeEmpty();
}

ZSecurityDescriptor::ZSecurityDescriptor(const ZSecurityDescriptor& other)
    : resolver(other.resolver), rightsTable(other.rightsTable)
{
    if (InitializeEmpty())
        SetFrom(other.GetDescriptor());
}

ZSecurityDescriptor& ZSecurityDescriptor::operator=(const ZSecurityDescriptor& other)
{
    if (this == &other)
        return *this;
    resolver = other.resolver;
    rightsTable = other.rightsTable;
    SetFrom(other.GetDescriptor());
    return *this;
}

ZSecurityDescriptor::~ZSecurityDescriptor() = default;

bool ZSecurityDescriptor::InitializeEmpty()
{
    if (InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION))
        return true;
    return RecordFailure();
}

bool ZSecurityDescriptor::RecordFailure()
{
    const DWORD error = ::GetLastError();
    lastError.Reset(error);
    SetLastError(error);
    return false;
}

bool ZSecurityDescriptor::SetFrom(PSECURITY_DESCRIPTOR source)
{
    lastError.Reset(0);
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return RecordFailure();
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(source, &control, &revision))
        return RecordFailure();
    if (control & SE_SELF_RELATIVE)
        return CopyFromSelfRelative(source);
    return CopyAbsolute(source);
}

bool ZSecurityDescriptor::CopyFromSelfRelative(PSECURITY_DESCRIPTOR source)
{
    DWORD descriptorBytes = 0;
    DWORD daclBytes = 0;
    DWORD saclBytes = 0;
    DWORD ownerBytes = 0;
    DWORD groupBytes = 0;
    if (MakeAbsoluteSD(source, nullptr, &descriptorBytes, nullptr, &daclBytes, nullptr, &saclBytes, nullptr,
            &ownerBytes, nullptr, &groupBytes)
        || ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return RecordFailure();
    if (descriptorBytes > sizeof(SECURITY_DESCRIPTOR)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return RecordFailure();
    }
    auto allocate = [](DWORD bytes) { return bytes ? std::unique_ptr<BYTE[]>(new BYTE[bytes]) : nullptr; };
    std::unique_ptr<BYTE[]> newDacl = allocate(daclBytes);
    std::unique_ptr<BYTE[]> newSacl = allocate(saclBytes);
    std::unique_ptr<BYTE[]> newOwner = allocate(ownerBytes);
    std::unique_ptr<BYTE[]> newGroup = allocate(groupBytes);
    SECURITY_DESCRIPTOR absolute{};
    descriptorBytes = sizeof(absolute);
    if (!MakeAbsoluteSD(source, &absolute, &descriptorBytes, reinterpret_cast<ACL*>(newDacl.get()), &daclBytes,
            reinterpret_cast<ACL*>(newSacl.get()), &saclBytes, newOwner.get(), &ownerBytes, newGroup.get(),
            &groupBytes))
        return RecordFailure();
    descriptor = absolute;
    dacl = std::move(newDacl);
    sacl = std::move(newSacl);
    owner = std::move(newOwner);
    group = std::move(newGroup);
    return true;
}

bool ZSecurityDescriptor::CopyAbsolute(PSECURITY_DESCRIPTOR source)
{
    PSID sourceOwner = nullptr;
    PSID sourceGroup = nullptr;
    BOOL ownerDefaulted = FALSE;
    BOOL groupDefaulted = FALSE;
    BOOL daclPresent = FALSE;
    BOOL daclDefaulted = FALSE;
    BOOL saclPresent = FALSE;
    BOOL saclDefaulted = FALSE;
    ACL* sourceDacl = nullptr;
    ACL* sourceSacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorOwner(source, &sourceOwner, &ownerDefaulted)
        || !GetSecurityDescriptorGroup(source, &sourceGroup, &groupDefaulted)
        || !GetSecurityDescriptorDacl(source, &daclPresent, &sourceDacl, &daclDefaulted)
        || !GetSecurityDescriptorSacl(source, &saclPresent, &sourceSacl, &saclDefaulted)
        || !GetSecurityDescriptorControl(source, &control, &revision))
        return RecordFailure();

    std::unique_ptr<BYTE[]> newOwner = CopySidBytes(static_cast<SID*>(sourceOwner));
    std::unique_ptr<BYTE[]> newGroup = CopySidBytes(static_cast<SID*>(sourceGroup));
    std::unique_ptr<BYTE[]> newDacl = daclPresent ? CopyAclBytes(sourceDacl) : nullptr;
    std::unique_ptr<BYTE[]> newSacl = saclPresent ? CopyAclBytes(sourceSacl) : nullptr;
    if ((sourceOwner && !newOwner) || (sourceGroup && !newGroup) || (daclPresent && sourceDacl && !newDacl)
        || (saclPresent && sourceSacl && !newSacl))
        return RecordFailure();

    SECURITY_DESCRIPTOR fresh{};
    if (!InitializeSecurityDescriptor(&fresh, SECURITY_DESCRIPTOR_REVISION)
        || !SetSecurityDescriptorOwner(&fresh, newOwner.get(), ownerDefaulted)
        || !SetSecurityDescriptorGroup(&fresh, newGroup.get(), groupDefaulted)
        || !SetSecurityDescriptorDacl(&fresh, daclPresent, reinterpret_cast<ACL*>(newDacl.get()), daclDefaulted)
        || !SetSecurityDescriptorSacl(&fresh, saclPresent, reinterpret_cast<ACL*>(newSacl.get()), saclDefaulted))
        return RecordFailure();
    const SECURITY_DESCRIPTOR_CONTROL kept = control & copiedControl;
    if (kept && !SetSecurityDescriptorControl(&fresh, kept, kept))
        return RecordFailure();
    descriptor = fresh;
    owner = std::move(newOwner);
    group = std::move(newGroup);
    dacl = std::move(newDacl);
    sacl = std::move(newSacl);
    return true;
}

bool ZSecurityDescriptor::ReadFromFile(const wchar_t* path, SECURITY_INFORMATION parts)
{
    lastError.Reset(0);
    std::unique_ptr<BYTE[]> buffer;
    bool read = RetryWithLongPath(path, [&](const wchar_t* candidate) {
        DWORD needed = 0;
        if (GetFileSecurityW(candidate, parts, nullptr, 0, &needed) || ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return false;
        buffer.reset(new BYTE[needed]);
        SetLastError(0);
        return GetFileSecurityW(candidate, parts, buffer.get(), needed, &needed) && ::GetLastError() == 0;
    });
    if (!read) {
        if (::GetLastError() == 0)
            SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return RecordFailure();
    }
    return SetFrom(buffer.get());
}

PSECURITY_DESCRIPTOR ZSecurityDescriptor::GetDescriptor() const noexcept
{
    return &descriptor;
}

SID* ZSecurityDescriptor::GetOwner() const noexcept
{
    return reinterpret_cast<SID*>(owner.get());
}

SID* ZSecurityDescriptor::GetGroup() const noexcept
{
    return reinterpret_cast<SID*>(group.get());
}

ACL* ZSecurityDescriptor::GetDacl() const noexcept
{
    return reinterpret_cast<ACL*>(dacl.get());
}

ACL* ZSecurityDescriptor::GetSacl() const noexcept
{
    return reinterpret_cast<ACL*>(sacl.get());
}

bool ZSecurityDescriptor::SetOwner(const SID* sid)
{
    if (sid && sid == GetOwner())
        return true;
    std::unique_ptr<BYTE[]> copy = CopySidBytes(sid);
    if ((sid && !copy) || !SetSecurityDescriptorOwner(&descriptor, copy.get(), FALSE))
        return RecordFailure();
    owner = std::move(copy);
    return true;
}

bool ZSecurityDescriptor::SetGroup(const SID* sid)
{
    if (sid && sid == GetGroup())
        return true;
    std::unique_ptr<BYTE[]> copy = CopySidBytes(sid);
    if ((sid && !copy) || !SetSecurityDescriptorGroup(&descriptor, copy.get(), FALSE))
        return RecordFailure();
    group = std::move(copy);
    return true;
}

bool ZSecurityDescriptor::SetDacl(const ACL* acl)
{
    if (acl && acl == GetDacl())
        return true;
    std::unique_ptr<BYTE[]> copy = CopyAclBytes(acl);
    if ((acl && !copy)
        || !SetSecurityDescriptorDacl(&descriptor, acl != nullptr, reinterpret_cast<ACL*>(copy.get()), FALSE))
        return RecordFailure();
    dacl = std::move(copy);
    return true;
}

bool ZSecurityDescriptor::SetSacl(const ACL* acl)
{
    if (acl && acl == GetSacl())
        return true;
    std::unique_ptr<BYTE[]> copy = CopyAclBytes(acl);
    if ((acl && !copy)
        || !SetSecurityDescriptorSacl(&descriptor, acl != nullptr, reinterpret_cast<ACL*>(copy.get()), FALSE))
        return RecordFailure();
    sacl = std::move(copy);
    return true;
}

PSECURITY_DESCRIPTOR ZSecurityDescriptor::MakeSelfRelative()
{
    DWORD needed = 0;
    if (MakeSelfRelativeSD(&descriptor, nullptr, &needed) || ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        RecordFailure();
        return nullptr;
    }
    ZLocalMemory<> relative(LocalAlloc(LMEM_FIXED, needed));
    if (!relative || !MakeSelfRelativeSD(&descriptor, relative.get(), &needed)) {
        RecordFailure();
        return nullptr;
    }
    lastError.Reset(0);
    return relative.detach();
}

void ZSecurityDescriptor::ToText(ZArray<ZUnicodeString>& lines, IReportMessageParams* report)
{
    lines.RemoveAll();
    ZUnicodeString untranslated;
    const ZAcl list(GetDacl());
    for (DWORD index = 0; list.Get() && index < list.Get()->AceCount; ++index) {
        void* raw = nullptr;
        if (!GetAce(list.Get(), index, &raw))
            continue;
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        const SID* sid = SidOfEntry(header);
        const ACCESS_MASK mask = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->Mask;

        ZUnicodeString account;
        SID_NAME_USE use = SidTypeUnknown;
        if (!LookupAccountSid(sid, account, use)) {
            ZUnicodeStringI resolved;
            const unsigned answer = resolver ? resolver->SidToName(sid, &resolved) : 1;
            if (answer == resolverSkip)
                continue;
            if (answer == resolverUseName) {
                account = resolved.Get();
            } else {
                account = SidToText(sid);
                AddQuoted(untranslated, account);
            }
        }
        ToLocalhostName(account);
        ZUnicodeString line;
        line.Format(L"%1,%2,%3", static_cast<const wchar_t*>(account), TypeWord(header->AceType),
            static_cast<const wchar_t*>(RightsText(rightsTable, mask)));
        lines.Add(line);
    }
    Report(report, untranslated);
}

void ZSecurityDescriptor::FromText(const ZArray<ZUnicodeString>& lines, IReportMessageParams* report)
{
    ZAcl list = CreateEmptyAcl();
    ZUnicodeString rejected;
    for (size_t i = 0; i < lines.GetCount(); ++i) {
        const ZUnicodeString& line = lines[i];
        ZArray<ZUnicodeString> fields;
        Split(line, fields, L',');
        std::uint32_t mask = 0;
        if (fields.GetCount() < 3 || !ParseRights(rightsTable, fields[2], mask)) {
            AddQuoted(rejected, line);
            continue;
        }
        const bool allow = fields[1].CompareNoCase(L"allow") == 0;
        const bool deny = fields[1].CompareNoCase(L"deny") == 0;
        ZUnicodeString account = fields[0];
        FromLocalhostName(account);
        ZSid sid;
        SID_NAME_USE use = SidTypeUnknown;
        bool translated = (allow || deny) && LookupAccountName(account, sid, use);
        // Accounts nobody could name were stored as their "S-1-..." text.
        if ((allow || deny) && !translated && IsSidText(account)) {
            ZLocalMemory<> parsed;
            if (ConvertStringSidToSidW(account, parsed.put()))
                translated = sid.Set(static_cast<SID*>(parsed.get()));
        }
        if ((allow || deny) && !translated && resolver)
            translated = resolver->NameToSid(account, sid) == 0 && !sid.IsEmpty();
        const bool added = translated
            && (allow ? AddAllowed(list, sid.Get(), mask, 0, nullptr) : AddDenied(list, sid.Get(), mask, 0, nullptr));
        if (!added)
            AddQuoted(rejected, line);
    }
    if (!GetOwner()) {
        ZSid administrator = DomainRelativeSid(administratorRid);
        if (!administrator.IsEmpty())
            SetOwner(administrator.Get());
    }
    if (!GetGroup()) {
        SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
        ZAllocatedSid administrators;
        if (AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0,
                0, 0, 0, administrators.put()))
            SetGroup(static_cast<SID*>(administrators.get()));
    }
    SetDacl(list.Get());
    Report(report, rejected);
}
