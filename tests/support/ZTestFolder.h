#pragma once

#include <functional>
#include <string>
#include <vector>

// A fresh folder of the test's own under the temporary path, deleted with
// everything in it (read-only files and paths beyond MAX_PATH too) when the
// object goes.
class ZTestFolder {
public:
    ZTestFolder();
    ~ZTestFolder();
    ZTestFolder(const ZTestFolder&) = delete;
    ZTestFolder& operator=(const ZTestFolder&) = delete;

    const std::wstring& Path() const { return path; }
    // name inside the folder.
    std::wstring operator/(const std::wstring& name) const { return path + L"\\" + name; }
    // name inside the folder as UTF-8, for command lines.
    std::string File(const std::string& name) const;
    // The names of the files (not folders) directly inside.
    std::vector<std::wstring> Files() const;

private:
    std::wstring path;
};

// Whole files through the platform directly, so that tests do not check the
// library with itself. Files are opened sharing read, write and delete
// access, so they can be read and written while another handle has them
// open. A file that cannot be read gives an empty text.
std::string ZReadFileBytes(const std::wstring& path);
bool ZWriteFileBytes(const std::wstring& path, const std::string& bytes);
// The same for UTF-8 paths.
std::string ZReadFileBytes(const std::string& path);
bool ZWriteFileBytes(const std::string& path, const std::string& bytes);
bool ZPathExists(const std::wstring& path);

// Calls visit(path, isFolder) for everything below folder, depth first, a
// folder after its contents; links to folders are not followed.
void ZWalkFolder(const std::wstring& folder, const std::function<void(const std::wstring&, bool)>& visit);
