#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "profile/ZIniRecordArena.h"

class ZIniFileBytes;
class ZSecurityDescriptor;
class ZUnicodeString;
struct ZIniFileState;

// Every file of the store is opened with full sharing; access is serialised
// by a lock on bytes 0 to 3 of the ".ini" file alone: shared while it is
// read, exclusive while it (or its companions) are written. A save first
// writes the new contents to iniPath + ".tmp", flushes it and renames it to
// iniPath + ".new" (the companion), then rewrites the ".ini" in place and
// removes the companion. Readers that find a companion read it: it holds
// the complete contents of a save that did not finish.
constexpr unsigned long ZIniShareAll = 0x7; // FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
extern const wchar_t ZIniCompanionSuffix[];
extern const wchar_t ZIniTemporarySuffix[];

// What a load puts the records of a file into.
class ZIniRecordSink {
public:
    // Makes the numbers and strings read.
    virtual ZIniRecordMaker& Maker() = 0;
    // The file about to be read holds about this many bytes.
    virtual void Expect(std::uint64_t bytes) = 0;
    // name is valid for the call only.
    virtual void Take(std::wstring_view name, ZIniRecordPtr record) = 0;

protected:
    ~ZIniRecordSink() = default;
};

// Reads the records of iniPath (or of its companion) into sink, records with
// an empty name left out. state is reset, then tells whether the file
// existed, why it could not be read (absence is no failure), and holds the
// text after the last record that was read.
void ZIniLoadFile(const wchar_t* iniPath, ZIniFileState& state, ZIniRecordSink& sink);

// Replaces the contents of iniPath with bytes as described above, creating
// the file (with security, when given) and its missing folders. 0, or the
// Win32 error of the step that failed; whatever step fails, a later load
// reads either the old or the new contents whole. Steps failing with a
// sharing, access or lock violation are tried again for about a second.
unsigned long ZIniWriteFile(const wchar_t* iniPath, const ZIniFileBytes& bytes, const ZSecurityDescriptor* security);

// text as UTF-8, through the library's encoder. That encoder refuses a high
// surrogate no low one follows; such a unit (read from a file that held one)
// keeps its three-byte form, which reads back as the same unit.
void ZIniToUtf8(const wchar_t* text, size_t count, std::string& out);
