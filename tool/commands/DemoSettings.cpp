// The settings part of the demo: typed values stored in a folder of INI
// files, the password routed to the secondary tree, the files as written,
// and the values read back by a new store, as another process would. The
// folder is temporary and removed at the end.
#include <windows.h>

#include <string>

#include "commands/Demo.h"
#include "commands/ProfileTarget.h"
#include "support/Failure.h"
#include "support/Output.h"
#include "zutils/ZFile.h"
#include "zutils/ZFolderOperations.h"

namespace tool::demo {

namespace {

// Builds a path only and creates nothing. The process id in the name keeps two demos that run at
// the same time out of each other's files. GetTempPathW ends its path with a backslash, so the
// name is appended directly.
std::wstring TemporaryFolder()
{
    wchar_t base[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, base);
    return std::wstring(base, length) + L"zutils-demo-" + std::to_wstring(GetCurrentProcessId());
}

// Gives an empty string both for a file that cannot be opened and for an empty one, so ShowFile
// prints just its title in either case.
std::string FileText(const std::wstring& path)
{
    ZFile file;
    std::string text;
    if (!file.Open(path.c_str(), GENERIC_READ, OPEN_EXISTING))
        return text;
    char chunk[4096];
    unsigned long done = 0;
    // A successful read of zero bytes is the end of the file. The chunk has no terminator, so done
    // alone says how much of it counts.
    while (file.Read(chunk, sizeof chunk, &done) && done > 0)
        text.append(chunk, done);
    return text;
}

void ShowFile(const std::string& title, const std::wstring& path)
{
    Line(title);
    std::string text = FileText(path);
    // A UTF-8 byte order mark is stepped over so that it does not show in the first line. Text
    // shorter than three bytes simply does not match.
    std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // For "[A]\r\nB=1\r\n" the first newline is at 4, the line becomes "[A]" without its '\r', and
    // start moves to 5. The second newline is at 9, start becomes 10, the size, and the loop ends
    // without an extra blank line.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        Line("  " + line);
        start = end + 1;
    }
}

ProfileValue Dword(std::uint32_t number)
{
    ProfileValue value;
    value.type = ValueType::Dword;
    value.number = number;
    return value;
}

// Sets no type, so the value keeps the one a new ProfileValue starts with.
ProfileValue Text(const std::string& text)
{
    ProfileValue value;
    value.text = text;
    return value;
}

}  // namespace

void ShowSettings(Checks& checks)
{
    Section("Settings (INI files in a temporary folder)");
    const std::wstring root = TemporaryFolder();
    const std::string primary = Utf8(root + L"\\settings");
    const std::string secondary = Utf8(root + L"\\private");
    const char* key = "Sessions\\Build Server";
    auto target = MakeIniTarget(primary, secondary, key);
    std::string problem;
    // The chain stops at the first call that fails, so no later Set can replace the text it left
    // in problem.
    const bool stored = target->Set("Host", Text("build.example"), problem) == 0 &&
                        target->Set("Port", Dword(8443), problem) == 0 &&
                        target->Set("Password", Text("s3cret"), problem) == 0;
    checks.Check(stored, "typed values are stored: " + problem);
    ShowFile("settings\\Sessions\\Build Server.ini:", Wide(primary) + L"\\Sessions\\Build Server.ini");
    ShowFile("the password went to the secondary tree, private\\Sessions\\Build Server.ini:",
             Wide(secondary) + L"\\Sessions\\Build Server.ini");

    // The first store is still alive here, so the values must be readable without its destructor
    // having run.
    auto reader = MakeIniTarget(primary, secondary, key);
    ProfileValue host;
    ProfileValue port;
    ProfileValue password;
    const bool read = reader->Get("Host", host, problem) == 0 && reader->Get("Port", port, problem) == 0 &&
                      reader->Get("Password", password, problem) == 0;
    Line(Format("read back by a new store: host %s, port %u, password %s", read ? host.text.c_str() : "(missing)",
                port.number, read && password.text == "s3cret" ? "as stored" : "(missing)"));
    checks.Check(read && host.text == "build.example" && port.type == ValueType::Dword && port.number == 8443 &&
                     password.text == "s3cret",
                 "settings read back");
    // root is the parent of both trees, so one call removes settings and private together.
    const bool removed = DeleteTree(root.c_str());
    Line(std::string("temporary folder removed: ") + (removed ? "yes" : "no"));
    checks.Check(removed, "the temporary folder is removed");
}

}  // namespace tool::demo
