#include "profile/ZIniFileIo.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "profile/ZIniFileContents.h"
#include "profile/ZIniRecordReader.h"
#include "zutils/ZConvertToLocale.h"
#include "zutils/ZFile.h"
#include "zutils/ZFolderOperations.h"
#include "zutils/ZTextFile.h"

const wchar_t ZIniCompanionSuffix[] = L".new";
const wchar_t ZIniTemporarySuffix[] = L".tmp";

namespace {

constexpr std::uint64_t kLockOffset = 0;
constexpr std::uint64_t kLockLength = 4;
constexpr unsigned long kLargestPiece = 0x40000000;
const char kUtf8Mark[] = "\xEF\xBB\xBF";

bool IsAbsence(unsigned long error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

unsigned long LastErrorOr(unsigned long fallback)
{
    const unsigned long error = GetLastError();
    return error ? error : fallback;
}

// Holds the store's lock on a file's bytes 0 to 3 until it goes.
class ZIniRangeLock {
public:
    ZIniRangeLock(ZFile& file, bool exclusive) : file(file), held(file.Lock(kLockOffset, kLockLength, exclusive)) {}
    ~ZIniRangeLock()
    {
        if (!held)
            return;
        const DWORD error = GetLastError();
        file.Unlock(kLockOffset, kLockLength);
        SetLastError(error);
    }
    ZIniRangeLock(const ZIniRangeLock&) = delete;
    ZIniRangeLock& operator=(const ZIniRangeLock&) = delete;

    bool Held() const { return held; }

private:
    ZFile& file;
    bool held;
};

bool ReadAllBytes(ZFile& file, std::string& bytes)
{
    bytes.clear();
    std::uint64_t offset = 0;
    char block[16384];
    for (;;) {
        unsigned long done = 0;
        if (!file.ReadAt(block, sizeof(block), offset, &done))
            return false;
        if (done == 0)
            return true;
        bytes.append(block, done);
        offset += done;
    }
}

// The code units of bytes in the text file's encoding.
std::wstring Decode(const std::string& bytes, size_t start, unsigned encoding)
{
    std::wstring text;
    if (encoding == ZTextFile::Utf16LE || encoding == ZTextFile::Utf16BE) {
        const bool swapped = encoding == ZTextFile::Utf16BE;
        for (size_t at = start; at + 1 < bytes.size(); at += 2) {
            const auto first = static_cast<unsigned char>(bytes[at]);
            const auto second = static_cast<unsigned char>(bytes[at + 1]);
            text += static_cast<wchar_t>(swapped ? (first << 8) | second : (second << 8) | first);
        }
        return text;
    }
    const size_t count = bytes.size() - start;
    if (count == 0)
        return text;
    const size_t needed = ZConvertToLocale(bytes.data() + start, count, static_cast<wchar_t*>(nullptr), 0);
    if (needed == 0)
        return text;
    text.resize(needed);
    text.resize(ZConvertToLocale(bytes.data() + start, count, text.data(), needed));
    return text;
}

// Where the text after `lines` line ends (CR LF, CR or LF, as the text file
// splits them) begins: in bytes for 8-bit encodings, in code units for
// UTF-16.
template <typename Unit>
size_t SkipLines(const Unit* units, size_t count, unsigned lines)
{
    size_t at = 0;
    while (lines > 0 && at < count) {
        const Unit unit = units[at++];
        if (unit == Unit('\r')) {
            if (at < count && units[at] == Unit('\n'))
                ++at;
            --lines;
        } else if (unit == Unit('\n')) {
            --lines;
        }
    }
    return at;
}

size_t MarkLength(unsigned encoding)
{
    switch (encoding) {
    case ZTextFile::Utf8:
        return 3;
    case ZTextFile::Utf16LE:
    case ZTextFile::Utf16BE:
        return 2;
    default:
        return 0;
    }
}

// The file's text after `lines` line ends, as UTF-8. A UTF-8 file's bytes are
// kept exactly, whatever they hold.
bool ReadRemainder(ZTextFile& file, unsigned lines, std::string& remainder)
{
    std::string bytes;
    if (!ReadAllBytes(file, bytes))
        return false;
    const unsigned encoding = file.GetEncoding();
    const size_t mark = std::min(MarkLength(encoding), bytes.size());
    if (encoding == ZTextFile::Utf8 || encoding == ZTextFile::CodePage) {
        const size_t start = mark + SkipLines(bytes.data() + mark, bytes.size() - mark, lines);
        if (encoding == ZTextFile::Utf8) {
            remainder.assign(bytes, start, std::string::npos);
        } else {
            const std::wstring text = Decode(bytes, start, encoding);
            ZIniAppendUtf8(remainder, text.data(), text.size());
        }
        return true;
    }
    const std::wstring text = Decode(bytes, mark, encoding);
    const size_t start = SkipLines(text.data(), text.size(), lines);
    ZIniAppendUtf8(remainder, text.data() + start, text.size() - start);
    return true;
}

void ReadRecords(ZTextFile& file, ZIniFileState& state, const ZIniTakeRecord& take)
{
    unsigned lines = 0;
    ZIniRecordReader reader(file);
    for (;;) {
        std::wstring_view name;
        std::unique_ptr<ZIniFileData> record;
        const ZIniReadResult read = reader.Read(name, record);
        switch (read.outcome) {
        case ZIniReadOutcome::Record:
            lines += read.lines;
            if (!name.empty())
                take(name, std::move(record));
            continue;
        case ZIniReadOutcome::End:
            return;
        case ZIniReadOutcome::ReadFailed:
            state.loadError = read.error;
            return;
        case ZIniReadOutcome::NotRecord:
            if (!ReadRemainder(file, lines, state.remainder))
                state.loadError = LastErrorOr(ERROR_READ_FAULT);
            return;
        }
    }
}

bool WriteAll(ZFile& file, const std::string& bytes)
{
    size_t written = 0;
    while (written < bytes.size()) {
        const size_t left = bytes.size() - written;
        const auto piece = static_cast<unsigned long>(left < kLargestPiece ? left : kLargestPiece);
        unsigned long done = 0;
        if (!file.WriteAt(bytes.data() + written, piece, written, &done))
            return false;
        written += done;
    }
    return true;
}

// A scanner or indexer holding a file for a moment makes opening, renaming,
// rewriting or removing it fail with one of these.
bool IsPassing(unsigned long error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
}

// Runs step (which answers 0 or a Win32 error) and tries again after such a
// passing failure, for about a second in all.
template <typename Step>
unsigned long WithRetries(Step&& step)
{
    static constexpr DWORD delays[] = {10, 20, 40, 80, 150, 250, 450};
    unsigned long error = step();
    for (DWORD delay : delays) {
        if (!IsPassing(error))
            break;
        Sleep(delay);
        error = step();
    }
    return error;
}

// The new contents, durable, under the companion's temporary name.
unsigned long WriteTemporary(const ZUnicodeString& path, const std::string& bytes, const ZSecurityDescriptor* security)
{
    ZFile file;
    if (security)
        file.SetSecurity(*security);
    if (!file.Open(static_cast<const wchar_t*>(path), GENERIC_WRITE, CREATE_ALWAYS))
        return LastErrorOr(ERROR_WRITE_FAULT);
    if (WriteAll(file, bytes) && file.Flush()) {
        file.Close();
        return 0;
    }
    const unsigned long error = LastErrorOr(ERROR_WRITE_FAULT);
    file.CloseAndDelete(path);
    return error;
}

bool OpenForWriting(ZFile& file, const wchar_t* iniPath)
{
    constexpr unsigned long access = GENERIC_READ | GENERIC_WRITE;
    if (file.Open(iniPath, access, OPEN_ALWAYS))
        return true;
    const ZUnicodeString parent = ParentPath(iniPath);
    if (parent.IsEmpty() || !CreateDirectoryTree(parent, nullptr))
        return false;
    return file.Open(iniPath, access, OPEN_ALWAYS);
}

} // namespace

void ZIniAppendUtf8(std::string& out, const wchar_t* text, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        std::uint32_t code = static_cast<std::uint16_t>(text[i]);
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < count) {
            const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
}

void ZIniLoadFile(const wchar_t* iniPath, ZIniFileState& state, const ZIniTakeRecord& take)
{
    state = ZIniFileState{};
    // The lock is taken on a handle of its own before any content is read.
    ZFile guard;
    guard.SetShareMode(ZIniShareAll);
    if (!guard.Open(iniPath, GENERIC_READ, OPEN_EXISTING)) {
        const unsigned long error = LastErrorOr(ERROR_OPEN_FAILED);
        if (!IsAbsence(error))
            state.loadError = error;
        return;
    }
    state.existed = true;
    ZIniRangeLock lock(guard, false);
    if (!lock.Held()) {
        state.loadError = LastErrorOr(ERROR_LOCK_VIOLATION);
        return;
    }
    ZTextFile text;
    text.SetShareMode(ZIniShareAll);
    const ZUnicodeString companion = ZUnicodeString(iniPath) + ZIniCompanionSuffix;
    if (!text.Open(static_cast<const wchar_t*>(companion), GENERIC_READ, OPEN_EXISTING)) {
        const unsigned long error = LastErrorOr(ERROR_OPEN_FAILED);
        if (!IsAbsence(error)) {
            state.loadError = error;
            return;
        }
        if (!text.Open(iniPath, GENERIC_READ, OPEN_EXISTING)) {
            state.loadError = LastErrorOr(ERROR_OPEN_FAILED);
            return;
        }
    }
    ReadRecords(text, state, take);
}

unsigned long ZIniWriteFile(const wchar_t* iniPath, const std::string& bytes, const ZSecurityDescriptor* security)
{
    ZFile file;
    file.SetShareMode(ZIniShareAll);
    if (security)
        file.SetSecurity(*security);
    if (unsigned long error = WithRetries([&] { return OpenForWriting(file, iniPath) ? 0 : LastErrorOr(ERROR_OPEN_FAILED); }))
        return error;
    ZIniRangeLock lock(file, true);
    if (!lock.Held())
        return LastErrorOr(ERROR_LOCK_VIOLATION);
    const ZUnicodeString companion = ZUnicodeString(iniPath) + ZIniCompanionSuffix;
    const ZUnicodeString temporary = ZUnicodeString(iniPath) + ZIniTemporarySuffix;
    if (unsigned long error = WithRetries([&] { return WriteTemporary(temporary, bytes, security); }))
        return error;
    const unsigned long moved = WithRetries([&] {
        return MoveFileReplacing(temporary, companion) ? 0 : LastErrorOr(ERROR_WRITE_FAULT);
    });
    if (moved != 0) {
        RemoveFile(temporary);
        return moved;
    }
    // From here on a load reads the companion until it is removed, so a
    // failure leaves it in place for the next save to finish.
    if (unsigned long error = WithRetries([&] {
            return file.Truncate() && WriteAll(file, bytes) && file.Flush() ? 0 : LastErrorOr(ERROR_WRITE_FAULT);
        }))
        return error;
    return WithRetries([&] { return RemoveFile(companion) ? 0 : LastErrorOr(ERROR_WRITE_FAULT); });
}
