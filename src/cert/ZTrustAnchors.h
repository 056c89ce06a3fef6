#pragma once

#include <unknwn.h>

#include "zutils/ZRef.h"

// The engine that the installed trust anchors build chains with: holder
// keeps it alive (and tells one installation from the next); engine is null
// for the platform's default engine.
ZRef<IUnknown> ZCurrentTrustAnchors(void** engine);
