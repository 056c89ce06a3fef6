#pragma once

#include "zutils/ZExport.h"

struct _SECURITY_FUNCTION_TABLE_W;

// Test seams of the Schannel context (not installed; see
// zseam/ZFileWriteFault.h).

// Every provider call of the library goes through the table installed
// here; null puts back the table the library took from the provider at
// load. Returns the table in use before the call. A replacement must stay
// valid until it is replaced in turn, and is installed while no context is
// in use.
ZUTILS_API const _SECURITY_FUNCTION_TABLE_W* ZSetSspiFunctionTable(const _SECURITY_FUNCTION_TABLE_W* table);

// The table the library took from the provider at load (null when it
// could not get one).
ZUTILS_API const _SECURITY_FUNCTION_TABLE_W* ZLoadedSspiFunctionTable();

// How the Schannel context chooses its credential form: Automatic is the
// library's own choice by the platform's version (made once per process, as
// without the seam); Old and New force a form. Each call forgets the
// remembered choice.
enum class ZSchannelFormChoice { Automatic, Old, New };
ZUTILS_API void ZSetSchannelFormChoice(ZSchannelFormChoice choice);
