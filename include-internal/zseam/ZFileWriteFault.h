#pragma once

#include "zutils/ZExport.h"

// Test seam of the file layer, process-wide: once `writesToPass` more writes
// have gone through ZFile (Write, WriteAt and Flush each count as one, and
// so do the writes a ZTextFile makes), the next one fails with `error`
// without touching the file, and the seam disarms itself. So a test can fail
// each step of a save in turn. `error` 0 disarms at once.
//
// The seams in include-internal/zseam are not installed with the library: a
// program reaches them only when it is built inside this project against the
// zutils_seams target, and until a seam is armed the library behaves as if
// it had none.
ZUTILS_API void ZSetFileWriteFault(unsigned writesToPass, unsigned long error);

// Whether the armed fault has not fired yet.
ZUTILS_API bool ZFileWriteFaultPending();
