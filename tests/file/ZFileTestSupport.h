#pragma once

#include <windows.h>

#include <string>

#include "ZTestFolder.h"

// Replaces the imports of zutils.dll that take paths, so that a path longer
// than MAX_PATH without the "\\?\" prefix fails with 206 as it does on
// Windows (Wine has no such limit). Ok() is false when a patch could not be
// placed.
class ZLongPathLimit {
public:
    ZLongPathLimit();
    ~ZLongPathLimit();
    ZLongPathLimit(const ZLongPathLimit&) = delete;
    ZLongPathLimit& operator=(const ZLongPathLimit&) = delete;

    bool Ok() const { return ok; }
    // Calls the patches refused.
    static unsigned Refused();

private:
    bool ok;
};
