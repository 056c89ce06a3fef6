/*
 * Presents a primary folder path, and an optional secondary one, as a key whose values live in the
 * ".ini" file beside each folder and whose sub keys lie inside it. Values are read on first use
 * into shared contents; setters change only memory and mark the files that need rewriting, and
 * Save, called at the latest by the destructor of a writable key, writes them. Listed names belong
 * in the secondary file when there is one, all others in the primary. Each entry records which
 * files hold the value, in which it is current, and an older copy still needed, so that moving a
 * value between files never depends on one write succeeding.
 */
#include "zutils/ZIniFileKey.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string_view>

#include "profile/ZIniFileBytes.h"
#include "profile/ZIniFileContents.h"
#include "profile/ZIniFileIo.h"
#include "profile/ZIniFileKeyIterator.h"
#include "zutils/ZFileInformation.h"
#include "zutils/ZFolderOperations.h"
#include "zutils/ZIniFileData.h"
#include "zutils/ZPath.h"
#include "zutils/ZRef.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZSecurityDescriptor.h"

namespace {

// Values with these names go to the secondary file when the key has one. Adding or removing a name
// moves existing values to the other file as the files are next saved.
const wchar_t* const kSecondaryNames[] = {
    L"Username",
    L"Password",
    L"Password V2",
    L"Login Script V2",
    L"Login Script V3",
    L"Login Script V4",
    L"Session Password Saved",
    L"Local Shell Command Pre-connect",
    L"Local Shell Command Pre-connect V2",
    L"Account",
    L"Account V2",
    L"Monitor Username",
    L"Monitor Password",
    L"Monitor Password V2",
    L"Normal Font v2",
    L"Narrow Font v2",
    L"Use Narrow Font",
    L"SCP Shell Password",
    L"SCP Shell Password V2",
    L"PGP Upload Command",
    L"PGP Upload Command V2",
    L"PGP Download Command",
    L"PGP Download Command V2",
    L"Use Login Script",
    L"Send Initial Carriage Return",
    L"Credential Title",
};

// Built once, on first use. The entries hold no records; that a name is present is all that
// counts.
ZIniValueMap& SecondaryNameSet()
{
    static ZIniValueMap names = [] {
        ZIniValueMap set;
        for (const wchar_t* name : kSecondaryNames)
            set.Get(name);
        return set;
    }();
    return names;
}

constexpr wchar_t kIniExtension[] = L".ini";
// A binary record's size is written as eight hexadecimal digits, and this is the largest number
// they can hold.
constexpr unsigned long long kLargestBinary = 0xFFFFFFFFull;
// In UTF-8 this becomes the three bytes EF BB BF, which the loader skips as the mark of a UTF-8
// file.
constexpr wchar_t kByteOrderMark = 0xFEFF;

ZUnicodeString IniPath(const ZUnicodeString& base)
{
    return base + kIniExtension;
}

// A string view must not be built from a null pointer, so null becomes the empty name.
std::wstring_view View(const wchar_t* name)
{
    return name ? std::wstring_view(name) : std::wstring_view();
}

bool IsSeparator(wchar_t ch)
{
    return ch == L'\\' || ch == L'/';
}

// Components that are empty or only dots and spaces name this folder or
// one above it once the platform has normalised them.
bool IsSafeSubKeyName(const wchar_t* name)
{
    if (!name || !*name)
        return false;
    const wchar_t* start = name;
    for (const wchar_t* at = name;; ++at) {
        if (*at != 0 && !IsSeparator(*at))
            continue;
        // Starts out true so that an empty component is refused as well. "a\b" passes, while
        // "a\..\b", "a\\b" and "a\" are refused, as is a name that begins with a separator.
        bool vanishes = true;
        for (const wchar_t* ch = start; ch < at && vanishes; ++ch)
            vanishes = *ch == L'.' || *ch == L' ';
        if (vanishes)
            return false;
        if (*at == 0)
            return true;
        start = at + 1;
    }
}

// The longest name a component of path's volume may have, measured as the
// long-path helpers measure it; 0 when the volume cannot tell.
size_t NameLimit(const wchar_t* path)
{
    constexpr size_t implausible = 4;
    wchar_t drive[_MAX_DRIVE] = {};
    if (_wsplitpath_s(path, drive, _MAX_DRIVE, nullptr, 0, nullptr, 0, nullptr, 0) != 0)
        return 0;
    const std::wstring root = std::wstring(drive) + L"\\";
    DWORD maximumComponent = 0;
    if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, &maximumComponent, nullptr, nullptr, 0))
        return 0;
    // Keeps the subtraction below from wrapping round, and treats a limit under 4 as no answer.
    if (maximumComponent < root.size() + 1 + implausible)
        return 0;
    // For drive C: the root has 3 units, so a volume limit of 255 gives 255 - 4 = 251.
    return maximumComponent - (root.size() + 1);
}

bool HasLoneLeadingSurrogate(const wchar_t* text)
{
    for (const wchar_t* at = text; *at; ++at) {
        if (*at < 0xD800 || *at > 0xDBFF)
            continue;
        // Reading at[1] is within bounds because *at is not the terminator. A leading surrogate at
        // the very end meets the terminator here and counts as lone.
        if (at[1] < 0xDC00 || at[1] > 0xDFFF)
            return true;
        ++at;
    }
    return false;
}

unsigned Other(unsigned side)
{
    return side == ZIniPrimary ? ZIniSecondary : ZIniPrimary;
}

// Deletes path, a missing file (or folder above it) counting as deleted.
bool RemoveIfPresent(const ZUnicodeString& path)
{
    if (RemoveFile(path))
        return true;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// A key's ".ini" file and the companions a save leaves behind when it is
// interrupted.
bool RemoveIniFiles(const ZUnicodeString& base)
{
    const ZUnicodeString ini = IniPath(base);
    bool removed = RemoveIfPresent(ini);
    // The call stands before "&& removed" so that each file is tried even when an earlier one
    // could not be deleted.
    removed = RemoveIfPresent(ini + ZIniCompanionSuffix) && removed;
    removed = RemoveIfPresent(ini + ZIniTemporarySuffix) && removed;
    return removed;
}

// path in one spelling for comparing: its full form, without the
// extended-length prefix and without trailing separators.
ZUnicodeString ComparablePath(const wchar_t* path)
{
    std::wstring text(path);
    // The UNC form is tested first because it also begins with the shorter prefix.
    // "\\?\UNC\server\share" becomes "\\server\share" and "\\?\C:\a" becomes "C:\a".
    if (text.rfind(L"\\\\?\\UNC\\", 0) == 0)
        text = L"\\\\" + text.substr(8);
    else if (text.rfind(L"\\\\?\\", 0) == 0)
        text = text.substr(4);
    ZUnicodeString full;
    if (!GetFullPath(text.c_str(), full, nullptr))
        full = text.c_str();
    size_t length = full.GetLength();
    // "C:\a\" loses its last separator, but "C:\" keeps it, since "C:" alone means the current
    // folder of that drive.
    while (length > 1 && IsSeparator(full[length - 1]) && full[length - 2] != L':')
        --length;
    return full.Left(length);
}

} // namespace

const ZArray<ZUnicodeString>& ZIniFileKey::SecondaryValueNames()
{
    static const ZArray<ZUnicodeString> names = [] {
        ZArray<ZUnicodeString> list(0);
        for (const wchar_t* name : kSecondaryNames)
            list.Add(ZUnicodeString(name));
        return list;
    }();
    return names;
}

// hash must be ZIniValueMap::Hash of the same name; callers that have it already pass it on to
// save a second hashing.
bool ZIniIsSecondaryName(std::wstring_view name, std::uint32_t hash)
{
    return SecondaryNameSet().Find(name, hash) != nullptr;
}

bool ZIniFileKey::IsSecondaryValueName(const wchar_t* name)
{
    return name && ZIniIsSecondaryName(name);
}

// Reads no values; it may create the two folders. A folder that cannot be created is reported
// through lastError alone, and the key exists all the same. The descriptor is copied, so the
// caller's need not outlive the call.
ZIniFileKey::ZIniFileKey(const wchar_t* primary, const wchar_t* secondary, bool readOnlyKey,
                         const ZSecurityDescriptor* descriptor, bool create)
    : primaryPath(primary ? primary : L""), secondaryPath(secondary ? secondary : L""), readOnly(readOnlyKey),
      lastError(std::make_unique<ZReportMessageParams>())
{
    if (descriptor)
        security = std::make_unique<ZSecurityDescriptor>(*descriptor);
    // With one path given twice, both sides would write the same file and each would drop the
    // other's values, so the key then works with the primary alone.
    if (!secondaryPath.IsEmpty() && secondaryPath.CompareNoCase(primaryPath) == 0)
        secondaryPath.Empty();
    if (!create)
        return;
    if (!CreateDirectoryTree(primaryPath, nullptr))
        lastError->Reset(GetLastError());
    if (!secondaryPath.IsEmpty() && !CreateDirectoryTree(secondaryPath, nullptr))
        lastError->Reset(GetLastError());
}

// Writes what is still unsaved. The result is lost here, so a caller who needs to know of a
// failure calls Save first.
ZIniFileKey::~ZIniFileKey()
{
    if (!readOnly)
        Save();
}

bool ZIniFileKey::Refused()
{
    lastError->Reset(ERROR_INVALID_PARAMETER);
    return false;
}

// Loads both files on first use. The secondary file comes last, so where both hold a name its
// record is the one kept in memory.
ZIniFileContents& ZIniFileKey::Contents()
{
    if (!contents) {
        contents = std::make_shared<ZIniFileContents>();
        LoadSide(ZIniPrimary);
        if (!secondaryPath.IsEmpty())
            LoadSide(ZIniSecondary);
        contents->changed[ZIniPrimary] = false;
        contents->changed[ZIniSecondary] = false;
    }
    return *contents;
}

namespace {

// A key's load of one of its files: records made in the contents' arena and
// stored under their names, each name hashed once.
class ZIniKeyLoad final : public ZIniRecordSink {
public:
    ZIniKeyLoad(ZIniFileContents& values, unsigned side) : values(values), side(side), maker(values.arena) {}

    ZIniRecordMaker& Maker() override { return maker; }

    void Expect(std::uint64_t bytes) override
    {
        // Records take some forty bytes or more.
        values.generalValues.Reserve(static_cast<size_t>(bytes / 40));
    }

    // Stores one record, replacing what memory had under that name. For a name found in both
    // files, held ends up naming both sides but current only the side loaded last, because the
    // other file's copy may differ. Within one file the last record of a name wins.
    void Take(std::wstring_view name, ZIniRecordPtr record) override
    {
        const std::uint32_t hash = ZIniValueMap::Hash(name);
        const bool secondary = ZIniIsSecondaryName(name, hash);
        unsigned held = ZIniSideBit(side);
        // A listed name may also be in the other map (after a merge); any
        // other name only in its own.
        if (secondary) {
            if (ZIniEntry* moved = values.generalValues.Find(name, hash)) {
                // The side that held the old entry is carried over, so that a later change still
                // rewrites the file with the old copy.
                held |= moved->held;
                *moved = ZIniEntry{};
            }
        }
        ZIniEntry& entry = (secondary ? values.secondaryValues : values.generalValues).Get(name, hash);
        held |= entry.held;
        entry.kept.reset();
        entry.keptIn = 0;
        entry.record = std::move(record);
        entry.held = held;
        entry.current = ZIniSideBit(side);
    }

private:
    ZIniFileContents& values;
    const unsigned side;
    ZIniArenaRecordMaker maker;
};

} // namespace

// contents must exist already. A failure stays in files[side].loadError, and Save then refuses to
// write that side.
void ZIniFileKey::LoadSide(unsigned side)
{
    ZIniFileContents& values = *contents;
    const ZUnicodeString path = IniPath(side == ZIniPrimary ? primaryPath : secondaryPath);
    ZIniKeyLoad load(values, side);
    ZIniLoadFile(path, values.files[side], load);
    if (values.files[side].loadError != 0)
        lastError->Reset(values.files[side].loadError);
}

namespace {

// What files hold of a value about to be replaced: the record itself where
// it is current, otherwise what was kept of it before.
void TakeKept(ZIniEntry& entry, ZIniRecordPtr& kept, unsigned& keptIn)
{
    // A nonzero current means that some file holds exactly this record. When a value is set twice
    // before a save, the first call moves the file's record into kept; by the second call current
    // is 0, so the branch below passes that same kept record on, not the value that was never
    // saved.
    if (entry.record && entry.current) {
        kept = std::move(entry.record);
        keptIn = entry.current;
    } else if (entry.kept && entry.keptIn && !kept) {
        kept = std::move(entry.kept);
        keptIn = entry.keptIn;
    }
}

} // namespace

// Common path of the setters and DeleteValue: takes ownership of record, and a null record
// deletes. It gathers what is known of the name from both maps, empties those entries, writes one
// new entry and marks the files to rewrite. Nothing reaches a file before Save.
bool ZIniFileKey::StoreValue(const wchar_t* name, ZIniFileData* record)
{
    ZIniRecordPtr owned(record);
    ZIniFileContents& values = Contents();
    const std::wstring_view key = View(name);
    const std::uint32_t hash = ZIniValueMap::Hash(key);
    const bool secondary = ZIniIsSecondaryName(key, hash);
    unsigned held = 0;
    bool present = false;
    ZIniRecordPtr kept;
    unsigned keptIn = 0;
    for (ZIniValueMap* map : {&values.secondaryValues, &values.generalValues}) {
        if (map == &values.secondaryValues && !secondary)
            continue;
        if (ZIniEntry* entry = map->Find(key, hash)) {
            held |= entry->held;
            present = present || entry->record != nullptr;
            // A deletion keeps no old copy, as nothing of the value is to be written again.
            if (owned)
                TakeKept(*entry, kept, keptIn);
            *entry = ZIniEntry{};
        }
    }
    // Deleting what is neither in memory nor in a file changes nothing.
    if (!owned && !present && held == 0)
        return true;
    // A deletion still leaves an entry, without a record: its held bits say which files have the
    // value until they are rewritten. current stays 0, since no file has the new state yet.
    ZIniEntry& entry = (secondary ? values.secondaryValues : values.generalValues).Get(key, hash);
    entry.record = std::move(owned);
    entry.held = held;
    entry.kept = std::move(kept);
    entry.keptIn = keptIn & held;
    values.changed[secondary && !secondaryPath.IsEmpty() ? ZIniSecondary : ZIniPrimary] = true;
    // Every file holding an old copy is rewritten, or the copy would return.
    for (unsigned side : {ZIniPrimary, ZIniSecondary}) {
        if (held & ZIniSideBit(side))
            values.changed[side] = true;
    }
    return true;
}

bool ZIniFileKey::AcceptsName(const wchar_t* name)
{
    if (!name || !*name)
        return false;
    // The name stands between quotes on one line, so a quote would end it early and a line break
    // would split the record.
    return !std::wcspbrk(name, L"\"\r\n") && !HasLoneLeadingSurrogate(name);
}

bool ZIniFileKey::AcceptsText(const wchar_t* text)
{
    if (!text)
        return true;
    // A string takes up the rest of its line, so quotes are fine here but line breaks are not.
    // Null passes because SetString stores it as an empty string.
    return !std::wcspbrk(text, L"\r\n") && !HasLoneLeadingSurrogate(text);
}

bool ZIniFileKey::GetValueType(const wchar_t* name, unsigned* type)
{
    ZIniEntry* entry = name && type ? Contents().Lookup(name) : nullptr;
    if (!entry)
        return false;
    *type = entry->record->GetType();
    return true;
}

bool ZIniFileKey::GetSecurity(const wchar_t* name, ZSecurityDescriptor& out)
{
    return GetStoredSecurity(name, out);
}

bool ZIniFileKey::GetStringList(const wchar_t* name, ZArray<ZUnicodeString>& out)
{
    ZIniEntry* entry = name ? Contents().Lookup(name) : nullptr;
    return entry && entry->record->GetStringList(out);
}

// size is required because the size is always passed through it; a null buffer asks for the size
// alone.
bool ZIniFileKey::GetBinary(const wchar_t* name, void* buffer, size_t* size)
{
    ZIniEntry* entry = name && size ? Contents().Lookup(name) : nullptr;
    return entry && entry->record->GetBinary(buffer, size);
}

bool ZIniFileKey::GetString(const wchar_t* name, ZUnicodeString& out)
{
    ZIniEntry* entry = name ? Contents().Lookup(name) : nullptr;
    return entry && entry->record->GetString(out);
}

bool ZIniFileKey::PrimaryFileExists()
{
    // Made on the first call and reused afterwards, also by IsWritable.
    if (!primaryFileInfo)
        primaryFileInfo = std::make_unique<ZFileInformation>(IniPath(primaryPath));
    return primaryFileInfo->Exists() && !primaryFileInfo->IsDirectory();
}

bool ZIniFileKey::GetDword(const wchar_t* name, unsigned long* out)
{
    if (!name || !out)
        return false;
    // Telling a session from a folder of sessions must not read every file.
    if (!contents && (std::wcscmp(name, L"Is Session") == 0 || std::wcscmp(name, L"Is Command List") == 0) &&
        PrimaryFileExists()) {
        *out = 1;
        return true;
    }
    // Reached for other names, when the file is missing, and once the values are loaded; the
    // answer then comes from the records.
    ZIniEntry* entry = Contents().Lookup(name);
    return entry && entry->record->GetDword(out);
}

bool ZIniFileKey::SetSecurity(const wchar_t* name, const ZSecurityDescriptor& descriptor)
{
    return SetStoredSecurity(name, descriptor);
}

bool ZIniFileKey::SetStringList(const wchar_t* name, const ZArray<ZUnicodeString>& values)
{
    if (!CheckStorable(name, values))
        return false;
    return StoreValue(name, new ZIniFileDataStringSz(values));
}

bool ZIniFileKey::SetBinary(const wchar_t* name, const void* data, size_t size)
{
    if (!CheckStorable(name))
        return false;
    // Null data is accepted only with size 0, which stores an empty value.
    if (size > kLargestBinary || (!data && size != 0))
        return Refused();
    return StoreValue(name, new ZIniFileDataBinary(data, size));
}

bool ZIniFileKey::SetString(const wchar_t* name, const wchar_t* value)
{
    if (!CheckStorable(name, value))
        return false;
    return StoreValue(name, new ZIniFileDataString(value ? value : L""));
}

bool ZIniFileKey::SetDword(const wchar_t* name, unsigned long value)
{
    if (!CheckStorable(name))
        return false;
    return StoreValue(name, new ZIniFileDataDword(value));
}

// Deleting a value that does not exist succeeds. The name is not put through CheckStorable as in
// the setters.
bool ZIniFileKey::DeleteValue(const wchar_t* name)
{
    if (!name)
        return Refused();
    return StoreValue(name, nullptr);
}

// Deletes the sub key's folder with all below it and its ".ini" files, in both trees. A failure
// does not stop the rest; lastError then tells of the last one.
bool ZIniFileKey::DeleteSubKey(const wchar_t* name)
{
    if (!IsSafeSubKeyName(name))
        return Refused();
    bool deleted = true;
    for (const ZUnicodeString* root : {&primaryPath, &secondaryPath}) {
        if (root->IsEmpty())
            continue;
        const ZUnicodeString base = PathAppend(*root, name);
        if (!DeleteTree(base)) {
            const DWORD error = GetLastError();
            // A sub key may be just an ".ini" file without a folder, so a missing folder is no
            // failure.
            if (error != ERROR_PATH_NOT_FOUND && error != ERROR_FILE_NOT_FOUND) {
                lastError->Reset(error);
                deleted = false;
            }
        }
        if (!RemoveIniFiles(base)) {
            lastError->Reset(GetLastError());
            deleted = false;
        }
    }
    return deleted;
}

// Looks in the primary tree alone. A folder or an ".ini" file is enough, as a sub key may have
// either without the other.
bool ZIniFileKey::HasSubKey(const wchar_t* name)
{
    if (!IsSafeSubKeyName(name))
        return Refused();
    const ZUnicodeString base = PathAppend(primaryPath, name);
    const ZFileInformation folder(base);
    if (folder.Exists() && folder.IsDirectory())
        return true;
    const ZFileInformation file(IniPath(base));
    return file.Exists() && !file.IsDirectory();
}

bool ZIniFileKey::CheckNameLength(const std::wstring& name, IReportMessageParams** error)
{
    unsigned code = 0;
    for (const ZUnicodeString* root : {&primaryPath, &secondaryPath}) {
        if (root->IsEmpty())
            continue;
        const size_t limit = NameLimit(*root);
        // A limit of 0 means the volume gave no answer, and the name is then let through.
        if (limit != 0 && name.size() > limit) {
            code = ERROR_FILENAME_EXCED_RANGE;
            break;
        }
    }
    if (error) {
        // Made on success too, with code 0. detach hands the reference to the caller, who must
        // release it.
        ZRef<ZReportMessageParams> record = ZAdoptRef(new ZReportMessageParams());
        record->Reset(code);
        *error = record.detach();
    }
    return code == 0;
}

bool ZIniFileKey::IsWritable()
{
    if (readOnly)
        return false;
    // Called to make sure primaryFileInfo exists; the answer is not needed. A missing file counts
    // as writable because a save creates it.
    PrimaryFileExists();
    return !primaryFileInfo->Exists() || primaryFileInfo->IsWritable();
}

bool ZIniFileKey::Reserved()
{
    return false;
}

// The object stays the key's own, and later failures overwrite it.
IReportMessageParams* ZIniFileKey::GetError()
{
    return lastError.get();
}

// Reads the files again and writes them out in the current form and order. A record from a file
// replaces an unsaved value of the same name, while values found only in memory stay. Each load
// resets the file's state first, so its remainder is not added twice.
void ZIniFileKey::Rewrite()
{
    if (!contents)
        contents = std::make_shared<ZIniFileContents>();
    LoadSide(ZIniPrimary);
    if (!secondaryPath.IsEmpty())
        LoadSide(ZIniSecondary);
    contents->changed[ZIniPrimary] = true;
    contents->changed[ZIniSecondary] = !secondaryPath.IsEmpty();
    Save();
}

bool ZIniFileKey::NamesThisKey(const wchar_t* path) const
{
    if (ComparablePath(path).CompareNoCase(ComparablePath(primaryPath)) == 0)
        return true;
    // Other spellings of the same place (links, short names) are told by the
    // file system's identity of the file, or of the folder.
    for (const wchar_t* suffix : {kIniExtension, L""}) {
        const ZFileInformation theirs(ZUnicodeString(path) + suffix);
        if (theirs.Exists() && theirs.IsSameFile(ZFileInformation(primaryPath + suffix)))
            return true;
    }
    return false;
}

// Takes the values of another key's file into the primary file and then deletes that file. The
// merged file is loaded as the secondary side, its entries are moved over, the secondary side is
// closed and the primary saved. The file goes only after that save has succeeded.
void ZIniFileKey::MergeSecondary(const wchar_t* mergedPath)
{
    // Merging deletes the merged file: never the key's own.
    if (mergedPath && *mergedPath && NamesThisKey(mergedPath)) {
        Refused();
        return;
    }
    // Contents() is not used here because it would also load the present secondary file.
    if (!contents)
        contents = std::make_shared<ZIniFileContents>();
    ZIniFileContents& values = *contents;
    LoadSide(ZIniPrimary);
    const ZUnicodeString merged(mergedPath ? mergedPath : L"");
    // Set for a moment so that LoadSide reads the merged file; it is emptied again before Save,
    // which then sends each value to the primary file.
    secondaryPath = merged;
    if (!merged.IsEmpty())
        LoadSide(ZIniSecondary);
    // A copy, because the state is reset on the next line while its remainder and loadError are
    // needed further down.
    const ZIniFileState mergedFile = values.files[ZIniSecondary];
    values.files[ZIniSecondary] = ZIniFileState{};
    // Take put the listed names into this map and the others straight into generalValues. With the
    // secondary gone they all belong in generalValues, where the merged record replaces an
    // existing one.
    values.secondaryValues.ForEach([&values](std::wstring_view name, ZIniEntry& entry) {
        if (!entry.record)
            return;
        ZIniEntry& target = values.generalValues.Get(name);
        target.record = std::move(entry.record);
        target.held = entry.held | target.held;
        target.current = entry.current;
        entry = ZIniEntry{};
    });
    // Only the primary file remains: what the merged file held beyond its
    // records follows the primary file's own remainder.
    values.ForEach([](std::wstring_view, ZIniEntry& entry) {
        // The secondary bit stood for the merged file, which is no longer part of this key. A
        // value that came from there is left with current 0, meaning no file of the key holds it
        // yet.
        entry.held &= ZIniSideBit(ZIniPrimary);
        entry.current &= ZIniSideBit(ZIniPrimary);
        entry.keptIn &= ZIniSideBit(ZIniPrimary);
    });
    values.files[ZIniPrimary].remainder += mergedFile.remainder;
    values.changed[ZIniPrimary] = true;
    values.changed[ZIniSecondary] = false;
    secondaryPath.Empty();
    const bool saved = Save();
    if (merged.IsEmpty() || !saved)
        return;
    // If the merged file could not be read to the end, it may hold values that were not taken
    // over, so it is left in place.
    if (mergedFile.loadError != 0) {
        lastError->Reset(mergedFile.loadError);
        return;
    }
    if (!RemoveIniFiles(merged))
        lastError->Reset(GetLastError());
}

// The caller owns the key returned, or gets null for a refused name. The sub key has a secondary
// path only if this key has one, and shares its read-only state.
ZProfilePrivateKey* ZIniFileKey::OpenSubKey(const wchar_t* name, const ZSecurityDescriptor* descriptor, bool create)
{
    if (!IsSafeSubKeyName(name)) {
        Refused();
        return nullptr;
    }
    const ZUnicodeString secondary = secondaryPath.IsEmpty() ? ZUnicodeString() : PathAppend(secondaryPath, name);
    return new ZIniFileKey(PathAppend(primaryPath, name), secondary, readOnly, descriptor, create);
}

// Iterating over sub keys needs only the folder path and loads nothing. An iterator over values
// gets the shared pointer, so it can keep the contents alive after the key is gone.
ZProfilePrivateKeyIterator* ZIniFileKey::CreateIterator(bool values)
{
    if (!values)
        return new Iterator(primaryPath);
    Contents();
    return new Iterator(contents);
}

namespace {

// The file a value belongs in.
unsigned TargetSide(std::wstring_view name, bool hasSecondary)
{
    return hasSecondary && ZIniIsSecondaryName(name) ? ZIniSecondary : ZIniPrimary;
}

// What the file of side gets of entry.
ZIniEntry::Routed RouteOf(unsigned side, std::wstring_view name, const ZIniEntry& entry, bool hasSecondary)
{
    const unsigned target = TargetSide(name, hasSecondary);
    if (side == target)
        return ZIniEntry::Routed::Record;
    const unsigned bit = ZIniSideBit(side);
    // A value found in the other file stays there until its own file holds
    // it, as what that file held.
    if (!hasSecondary || !(entry.held & bit) || (entry.current & ZIniSideBit(target)))
        return ZIniEntry::Routed::Nothing;
    // The old file's copy is still the present value, so the record itself is written there again.
    if (entry.current & bit)
        return ZIniEntry::Routed::Record;
    // Memory has a newer value that its own file does not hold yet, so the old file gets back its
    // former content. If "Username" was x in the primary file and is set to y, a failed write of
    // the secondary file leaves x in the primary.
    return entry.kept && (entry.keptIn & bit) ? ZIniEntry::Routed::Kept : ZIniEntry::Routed::Nothing;
}

} // namespace

// Writes the files marked as changed and returns true when there is nothing to write, even for a
// read-only key. On failure the changed marks of unwritten files remain, so a later call tries
// again.
bool ZIniFileKey::Save()
{
    if (!contents)
        return true;
    ZIniFileContents& values = *contents;
    if (!values.changed[ZIniPrimary] && !values.changed[ZIniSecondary])
        return true;
    if (readOnly) {
        lastError->Reset(ERROR_ACCESS_DENIED);
        return false;
    }
    const bool hasSecondary = !secondaryPath.IsEmpty();
    if (!hasSecondary)
        values.changed[ZIniSecondary] = false;
    bool saved = true;
    bool usable[2] = {true, hasSecondary};
    for (unsigned side : {ZIniPrimary, ZIniSecondary}) {
        if (values.changed[side] && values.files[side].loadError != 0) {
            // What could not be read must not be replaced by what was.
            lastError->Reset(values.files[side].loadError);
            // Blocks this side alone; the other file is still written, though the result is false.
            usable[side] = false;
            saved = false;
        }
    }
    // A record moving to the other tree is kept in its old file until its new
    // file holds it; a second round then leaves the old copy out.
    for (int round = 0; round < 2; ++round) {
        bool want[2];
        for (unsigned side : {ZIniPrimary, ZIniSecondary})
            want[side] = values.changed[side] && usable[side];
        if (!want[ZIniPrimary] && !want[ZIniSecondary])
            break;
        bool wrote[2] = {false, false};
        if (!SaveRound(want, wrote)) {
            saved = false;
            break;
        }
        values.ForEach([&](std::wstring_view name, ZIniEntry& entry) {
            if (!entry.record || !hasSecondary)
                return;
            const unsigned target = TargetSide(name, true);
            const unsigned bit = ZIniSideBit(Other(target));
            // Take an unlisted name found in the secondary file and then set anew. Round one
            // writes the old value back to the secondary file and the new one to the primary, so
            // held still has the secondary bit while current has the primary one. That marks the
            // secondary file again, and round two writes it without the value.
            const bool copyLeft = (entry.held & bit) && (entry.current & ZIniSideBit(target));
            if (copyLeft && (wrote[Other(target)] || (entry.keptIn & bit)))
                values.changed[Other(target)] = true;
        });
    }
    return saved;
}

bool ZIniFileKey::SaveRound(const bool want[2], bool wrote[2])
{
    bool saved = true;
    // The secondary file first: a value moving there leaves the primary file
    // in this same round once the secondary file holds it, and until then
    // the primary file gets back only what it held.
    for (unsigned side : {ZIniSecondary, ZIniPrimary}) {
        if (!want[side])
            continue;
        // A failure on one side does not keep the other from being written; wrote tells Save which
        // files were.
        if (SaveSide(side))
            wrote[side] = true;
        else
            saved = false;
    }
    return saved;
}

// Builds the file's whole text in memory, writes it, and only then updates the entries' bits.
// routed carries the choice made for each entry from the first step to the last, so nothing may
// change it in between.
bool ZIniFileKey::SaveSide(unsigned side)
{
    ZIniFileContents& values = *contents;
    const bool hasSecondary = !secondaryPath.IsEmpty();
    ZIniFileBytes bytes;
    bool anyRecord = false;
    {
        ZIniUtf8Writer writer(bytes);
        // The byte-order mark, encoded with the rest.
        writer.Text().assign(1, kByteOrderMark);
        // String lists come after every other record.
        for (int pass = 0; pass < 2; ++pass) {
            values.ForEach([&](std::wstring_view name, ZIniEntry& entry) {
                // Reset for entries without a record too: a deleted value then counts as Nothing,
                // and its held bit is cleared once the file is written.
                if (pass == 0)
                    entry.routed = ZIniEntry::Routed::Nothing;
                // The first pass takes the records of other types and the second those of type 3,
                // so an entry is written at most once.
                if (!entry.record || (entry.record->GetType() == 3) != (pass == 1))
                    return;
                entry.routed = RouteOf(side, name, entry, hasSecondary);
                const ZIniFileData* record = entry.routed == ZIniEntry::Routed::Record ? entry.record.get()
                    : entry.routed == ZIniEntry::Routed::Kept                         ? entry.kept.get()
                                                                                      : nullptr;
                if (!record)
                    return;
                // AppendText measures the name with wcslen, so the names in the map must end with
                // a terminator.
                record->AppendText(writer.Text(), name.data());
                writer.FlushIfFull();
                anyRecord = true;
            });
        }
        // Text still waiting in the writer must reach bytes before the remainder is appended, or
        // the remainder would stand ahead of the last records.
        writer.Flush();
    }
    ZIniFileState& file = values.files[side];
    if (!anyRecord && file.remainder.empty() && !file.existed) {
        // No file is made only to hold nothing.
        values.changed[side] = false;
        return true;
    }
    // The remainder must come last, because a load stops at the first text that is not a record.
    // It is UTF-8 already and goes in as it is.
    bytes.Append(file.remainder.data(), file.remainder.size());
    const ZUnicodeString path = IniPath(side == ZIniPrimary ? primaryPath : secondaryPath);
    const unsigned long error = ZIniWriteFile(path, bytes, security.get());
    // Leaves the changed mark and the entries' bits as they were, so the next save routes the
    // values in the same way.
    if (error != 0) {
        lastError->Reset(error);
        return false;
    }
    file.existed = true;
    values.changed[side] = false;
    const unsigned bit = ZIniSideBit(side);
    values.ForEach([bit](std::wstring_view, ZIniEntry& entry) {
        switch (entry.routed) {
        case ZIniEntry::Routed::Record:
            entry.held |= bit;
            entry.current |= bit;
            break;
        case ZIniEntry::Routed::Kept:
            entry.held |= bit;
            // The file now has the older copy, so it holds the name but not the present value.
            entry.current &= ~bit;
            break;
        case ZIniEntry::Routed::Nothing:
            entry.held &= ~bit;
            entry.current &= ~bit;
            entry.keptIn &= ~bit;
            break;
        }
        // Once no file is noted as having the older copy, nothing can ask for it again and it is
        // freed.
        if (!entry.keptIn)
            entry.kept.reset();
    });
    return true;
}
