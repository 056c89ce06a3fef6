#pragma once

#include <cstddef>
#include <string>

#include "zutils/ZWipingAllocator.h"

// Appends the lines of a string record, S:"name"=text and CR LF, the one
// form every string record is written in.
void ZIniAppendStringRecord(ZWipingWString& out, const wchar_t* name, const wchar_t* text, size_t length);
