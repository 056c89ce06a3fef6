#include "profile/ZIniFileIo.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "foundation/ZLastErrorOr.h"
#include "profile/ZIniFileBytes.h"
#include "profile/ZIniFileContents.h"
#include "profile/ZIniRecordReader.h"
#include "zutils/ZFile.h"
#include "zutils/ZFolderOperations.h"
#include "zutils/ZTextFile.h"
#include "zutils/ZUtf8.h"

const wchar_t ZIniCompanionSuffix[] = L".new";
const wchar_t ZIniTemporarySuffix[] = L".tmp";

namespace {

constexpr std::uint64_t kLockOffset = 0;
constexpr std::uint64_t kLockLength = 4;

bool IsAbsence(unsigned long error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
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
// kept exactly, whatever they hold; the text of other files is read again
// through the text file from its start.
bool ReadRemainder(ZTextFile& file, unsigned lines, std::string& remainder)
{
    const unsigned encoding = file.GetEncoding();
    if (encoding == ZTextFile::Utf8) {
        std::string bytes;
        if (!ReadAllBytes(file, bytes))
            return false;
        const size_t mark = std::min(MarkLength(encoding), bytes.size());
        const size_t start = mark + SkipLines(bytes.data() + mark, bytes.size() - mark, lines);
        remainder.assign(bytes, start, std::string::npos);
        return true;
    }
    ZUnicodeString text;
    if (!file.Seek(static_cast<std::int64_t>(MarkLength(encoding)), FILE_BEGIN) || !file.ReadRest(text))
        return false;
    const size_t start = SkipLines(static_cast<const wchar_t*>(text), text.GetLength(), lines);
    std::string encoded;
    ZIniToUtf8(static_cast<const wchar_t*>(text) + start, text.GetLength() - start, encoded);
    remainder += encoded;
    return true;
}

void ReadRecords(ZTextFile& file, ZIniFileState& state, ZIniRecordSink& sink)
{
    unsigned lines = 0;
    sink.Expect(file.GetSize());
    ZIniRecordReader reader(file, sink.Maker());
    for (;;) {
        std::wstring_view name;
        ZIniRecordPtr record;
        const ZIniReadResult read = reader.Read(name, record);
        switch (read.outcome) {
        case ZIniReadOutcome::Record:
            lines += read.lines;
            if (!name.empty())
                sink.Take(name, std::move(record));
            continue;
        case ZIniReadOutcome::End:
            return;
        case ZIniReadOutcome::ReadFailed:
            state.loadError = read.error;
            return;
        case ZIniReadOutcome::NotRecord:
            if (!ReadRemainder(file, lines, state.remainder))
                state.loadError = ZLastErrorOr(ERROR_READ_FAULT);
            return;
        }
    }
}

bool WriteAll(ZFile& file, const ZIniFileBytes& bytes)
{
    std::uint64_t offset = 0;
    return bytes.ForEachPiece([&](const char* data, size_t count) {
        unsigned long done = 0;
        if (!file.WriteAt(data, static_cast<unsigned long>(count), offset, &done))
            return false;
        offset += done;
        return true;
    });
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
unsigned long WriteTemporary(const ZUnicodeString& path, const ZIniFileBytes& bytes, const ZSecurityDescriptor* security)
{
    ZFile file;
    if (security)
        file.SetSecurity(*security);
    if (!file.Open(static_cast<const wchar_t*>(path), GENERIC_WRITE, CREATE_ALWAYS))
        return ZLastErrorOr(ERROR_WRITE_FAULT);
    if (WriteAll(file, bytes) && file.Flush()) {
        file.Close();
        return 0;
    }
    const unsigned long error = ZLastErrorOr(ERROR_WRITE_FAULT);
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

void ZIniToUtf8(const wchar_t* text, size_t count, std::string& out)
{
    out.clear();
    // Three bytes a unit at most: out never moves while it is built, so no
    // copy of a value is left behind unwiped.
    out.reserve(count * 3);
    size_t start = 0;
    std::string piece;
    for (size_t i = 0; i < count; ++i) {
        const auto unit = static_cast<std::uint16_t>(text[i]);
        if (unit < 0xD800 || unit > 0xDBFF)
            continue;
        const bool paired = i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
        if (paired) {
            ++i;
            continue;
        }
        ZEncodeUTF8(text + start, i - start, piece);
        out += piece;
        SecureZeroMemory(piece.data(), piece.size());
        out += static_cast<char>(0xE0 | (unit >> 12));
        out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (unit & 0x3F));
        start = i + 1;
    }
    if (start == 0) {
        ZEncodeUTF8(text, count, out);
        return;
    }
    ZEncodeUTF8(text + start, count - start, piece);
    out += piece;
    SecureZeroMemory(piece.data(), piece.size());
}

void ZIniLoadFile(const wchar_t* iniPath, ZIniFileState& state, ZIniRecordSink& sink)
{
    state = ZIniFileState{};
    // The lock is taken on a handle of its own before any content is read.
    ZFile guard;
    guard.SetShareMode(ZIniShareAll);
    if (!guard.Open(iniPath, GENERIC_READ, OPEN_EXISTING)) {
        const unsigned long error = ZLastErrorOr(ERROR_OPEN_FAILED);
        if (!IsAbsence(error))
            state.loadError = error;
        return;
    }
    state.existed = true;
    ZIniRangeLock lock(guard, false);
    if (!lock.Held()) {
        state.loadError = ZLastErrorOr(ERROR_LOCK_VIOLATION);
        return;
    }
    ZTextFile text;
    text.SetShareMode(ZIniShareAll);
    const ZUnicodeString companion = ZUnicodeString(iniPath) + ZIniCompanionSuffix;
    if (!text.Open(static_cast<const wchar_t*>(companion), GENERIC_READ, OPEN_EXISTING)) {
        const unsigned long error = ZLastErrorOr(ERROR_OPEN_FAILED);
        if (!IsAbsence(error)) {
            state.loadError = error;
            return;
        }
        if (!text.Open(iniPath, GENERIC_READ, OPEN_EXISTING)) {
            state.loadError = ZLastErrorOr(ERROR_OPEN_FAILED);
            return;
        }
    }
    ReadRecords(text, state, sink);
}

unsigned long ZIniWriteFile(const wchar_t* iniPath, const ZIniFileBytes& bytes, const ZSecurityDescriptor* security)
{
    ZFile file;
    file.SetShareMode(ZIniShareAll);
    if (security)
        file.SetSecurity(*security);
    if (unsigned long error = WithRetries([&] { return OpenForWriting(file, iniPath) ? 0 : ZLastErrorOr(ERROR_OPEN_FAILED); }))
        return error;
    ZIniRangeLock lock(file, true);
    if (!lock.Held())
        return ZLastErrorOr(ERROR_LOCK_VIOLATION);
    const ZUnicodeString companion = ZUnicodeString(iniPath) + ZIniCompanionSuffix;
    const ZUnicodeString temporary = ZUnicodeString(iniPath) + ZIniTemporarySuffix;
    if (unsigned long error = WithRetries([&] { return WriteTemporary(temporary, bytes, security); }))
        return error;
    const unsigned long moved = WithRetries([&] {
        return MoveFileReplacing(temporary, companion) ? 0 : ZLastErrorOr(ERROR_WRITE_FAULT);
    });
    if (moved != 0) {
        RemoveFile(temporary);
        return moved;
    }
    // From here on a load reads the companion until it is removed, so a
    // failure leaves it in place for the next save to finish.
    if (unsigned long error = WithRetries([&] {
            return file.Truncate() && WriteAll(file, bytes) && file.Flush() ? 0 : ZLastErrorOr(ERROR_WRITE_FAULT);
        }))
        return error;
    return WithRetries([&] { return RemoveFile(companion) ? 0 : ZLastErrorOr(ERROR_WRITE_FAULT); });
}
