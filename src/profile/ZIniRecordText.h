#pragma once

#include <cstddef>
#include <string>

// Appends the lines of a string record, S:"name"=text and CR LF, the one
// form every string record is written in.
void ZIniAppendStringRecord(std::wstring& out, const wchar_t* name, const wchar_t* text, size_t length);
