#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "ZChildProcess.h"
#include "ZTestFolder.h"

// A file anywhere below folder whose bytes contain bytes; empty when none.
std::wstring IniFileHolding(const std::wstring& folder, const std::string& bytes);
// The UTF-8 text of a file written by the store, without its byte-order mark;
// a file that does not start with the mark is returned whole.
std::string IniFileText(const std::wstring& path);

// A second process of this test program, started with
// --ini-child <mode> <arguments...>: it runs that mode (ZIniChildModes.cpp)
// and exits with its result before any test runs.
class ZIniChildProcess : public ZChildProcess {
public:
    explicit ZIniChildProcess(const std::vector<std::wstring>& arguments) : ZChildProcess(L"--ini-child", arguments) {}
};

class ZIniFileKey;

// Keys that writers fill with count values "V00", "V01", ... whose texts all
// carry the same token, long enough together to span several 4096-byte
// reads: a reader sees either one writer's whole set or a torn file.
enum class ZIniValueSet { Whole, Missing, Torn };
void SetIniValueSet(ZIniFileKey& key, int count, const std::wstring& token);
// The token of the set, when whole.
ZIniValueSet ReadIniValueSet(ZIniFileKey& key, int count, std::wstring& token);
