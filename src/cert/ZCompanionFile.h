#pragma once

#include "zutils/ZUnicodeString.h"

// The companion certificate file of the key file at path: the same name
// with ".crt", else ".cer", in place of a ".pfx" or ".p12" ending; empty
// when neither file exists.
ZUnicodeString ZFindCompanion(const wchar_t* path);
