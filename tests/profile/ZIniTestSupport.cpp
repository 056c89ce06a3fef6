/*
 * Looks at stored files as raw bytes, searching a folder tree or dropping the byte-order mark.
 */
#include "ZIniTestSupport.h"

std::wstring IniFileHolding(const std::wstring& folder, const std::string& bytes)
{
    std::wstring found;
    ZWalkFolder(folder, [&](const std::wstring& path, bool isFolder) {
        // Once a match is found, later files are not read.
        if (!isFolder && found.empty() && ZReadFileBytes(path).find(bytes) != std::string::npos)
            found = path;
    });
    return found;
}

std::string IniFileText(const std::wstring& path)
{
    const std::string bytes = ZReadFileBytes(path);
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return bytes.substr(3);
    return bytes;
}
