#include "zutils/ZStoredSecurity.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "foundation/ZAceKinds.h"
#include "zutils/IReportMessageParams.h"
#include "zutils/ZArray.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZSecurityDescriptor.h"
#include "zutils/ZTokenize.h"
#include "zutils/ZUnicodeString.h"

namespace {

constexpr size_t relativeHeaderBytes = 20;
constexpr size_t sidHeaderBytes = 8;
constexpr size_t aclHeaderBytes = 8;
constexpr size_t aceHeaderBytes = 4;
// Header and mask, after which most kinds keep their account.
constexpr size_t simpleAceBytes = 8;
// Object kinds: header, mask and the flags saying which GUIDs follow.
constexpr size_t objectAceBytes = 12;
constexpr size_t guidBytes = 16;
// Compound entries: header, mask, compound type and a reserved word, then
// the server's and the client's accounts.
constexpr size_t compoundAceBytes = 12;

std::uint16_t Word(const unsigned char* at)
{
    std::uint16_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

std::uint32_t Dword(const unsigned char* at)
{
    std::uint32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

bool SidFits(const unsigned char* sid, size_t room)
{
    if (room < sidHeaderBytes || sid[0] != SID_REVISION)
        return false;
    const size_t count = sid[1];
    return count <= SID_MAX_SUB_AUTHORITIES && sidHeaderBytes + 4 * count <= room;
}

size_t SidBytes(const unsigned char* sid)
{
    return sidHeaderBytes + 4 * static_cast<size_t>(sid[1]);
}

// Whether the entry of size bytes holds everything its kind says it has, so
// that the account can be read where its kind keeps it: after the GUIDs
// that an object entry's flags announce, right after the mask for every
// other kind (those the platform may add later included).
bool AceFits(const unsigned char* ace, size_t size)
{
    if (ZIsObjectAceType(ace[0])) {
        if (size < objectAceBytes)
            return false;
        const std::uint32_t flags = Dword(ace + simpleAceBytes);
        size_t account = objectAceBytes;
        if (flags & ACE_OBJECT_TYPE_PRESENT)
            account += guidBytes;
        if (flags & ACE_INHERITED_OBJECT_TYPE_PRESENT)
            account += guidBytes;
        return account <= size && SidFits(ace + account, size - account);
    }
    if (size < simpleAceBytes || !SidFits(ace + simpleAceBytes, size - simpleAceBytes))
        return false;
    if (ace[0] != ACCESS_ALLOWED_COMPOUND_ACE_TYPE)
        return true;
    if (size < compoundAceBytes || !SidFits(ace + compoundAceBytes, size - compoundAceBytes))
        return false;
    const size_t client = compoundAceBytes + SidBytes(ace + compoundAceBytes);
    return SidFits(ace + client, size - client);
}

bool AclFits(const unsigned char* data, size_t size, std::uint32_t offset)
{
    if (offset == 0)
        return true;
    if (offset > size || size - offset < aclHeaderBytes)
        return false;
    const unsigned char* acl = data + offset;
    const size_t aclBytes = Word(acl + 2);
    const size_t aceCount = Word(acl + 4);
    if (aclBytes < aclHeaderBytes || aclBytes > size - offset)
        return false;
    size_t position = aclHeaderBytes;
    for (size_t i = 0; i < aceCount; ++i) {
        if (aclBytes - position < aceHeaderBytes)
            return false;
        const size_t aceBytes = Word(acl + position + 2);
        if (aceBytes < aceHeaderBytes || aceBytes > aclBytes - position || !AceFits(acl + position, aceBytes))
            return false;
        position += aceBytes;
    }
    return true;
}

bool OwnerFits(const unsigned char* data, size_t size, std::uint32_t offset)
{
    return offset == 0 || (offset <= size && SidFits(data + offset, size - offset));
}

void Record(IReportMessageParams* error, unsigned code)
{
    if (error)
        error->Reset(code);
}

bool IsDenyLine(const ZUnicodeString& line)
{
    ZArray<ZUnicodeString> fields;
    Split(line, fields, L',');
    if (fields.GetCount() < 2)
        return false;
    ZUnicodeString type = fields[1];
    type.TrimLeft();
    type.TrimRight();
    return type.CompareNoCase(L"deny") == 0;
}

} // namespace

bool ZIsValidSelfRelativeSecurityDescriptor(const void* data, size_t size) noexcept
{
    if (!data || size < relativeHeaderBytes || size > MAXDWORD)
        return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (bytes[0] != SECURITY_DESCRIPTOR_REVISION || !(Word(bytes + 2) & SE_SELF_RELATIVE))
        return false;
    if (!OwnerFits(bytes, size, Dword(bytes + 4)) || !OwnerFits(bytes, size, Dword(bytes + 8))
        || !AclFits(bytes, size, Dword(bytes + 12)) || !AclFits(bytes, size, Dword(bytes + 16)))
        return false;
    return IsValidSecurityDescriptor(const_cast<void*>(data)) != FALSE;
}

bool ZSecurityFromBytes(const void* data, size_t size, ZSecurityDescriptor& out, IReportMessageParams* error)
{
    if (!ZIsValidSelfRelativeSecurityDescriptor(data, size)) {
        Record(error, ERROR_INVALID_SECURITY_DESCR);
        return false;
    }
    if (!out.SetFrom(const_cast<void*>(data))) {
        if (error)
            error->CopyFrom(&out.LastError());
        return false;
    }
    Record(error, 0);
    return true;
}

bool ZSecurityFromLines(const ZArray<ZUnicodeString>& lines, ZSecurityDescriptor& out, IReportMessageParams* error)
{
    for (size_t i = 0; i < lines.GetCount(); ++i) {
        if (!IsDenyLine(lines[i]))
            continue;
        ZSecurityDescriptor trial(out.GetRightsTable(), out.GetResolver());
        ZArray<ZUnicodeString> one;
        one.Add(lines[i]);
        ZReportMessageParams report;
        trial.FromText(one, &report);
        if (report.GetCode() != 0) {
            Record(error, ERROR_NONE_MAPPED);
            if (error)
                error->AddInsert(static_cast<const wchar_t*>(lines[i]));
            return false;
        }
    }
    // Allow lines that cannot be used here are left out: that grants less.
    out.FromText(lines, nullptr);
    Record(error, 0);
    return true;
}
