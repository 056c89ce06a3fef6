#include <windows.h>

#include "foundation/ZModuleHandles.h"
#include "net/NullSocketSinkInstance.h"
#include "net/ZNotificationWindowClass.h"
#include "ssl/ZSspiProvider.h"
#include "zutils/ZNotificationSink.h"

namespace {

// The process-wide objects of the subsystems that exist from load to
// unload: the NullSocketSink, then the SSPI provider's function table.
void CreateProcessWideObjects()
{
    ZCreateNullSocketSink();
    ZSspiProvider::Load();
}

// Releases what CreateProcessWideObjects made, in reverse order.
void DestroyProcessWideObjects()
{
    ZDestroyNullSocketSink();
}

}

// The library's load and unload work, on the loader's thread, for every
// layer at once; it lives above the layers so that none of them reaches up
// into another. Everything else is created on first use.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        DisableThreadLibraryCalls(instance);
        ZRecordModuleHandles(instance);
        // A failure does not stop the load: every window creation reports it.
        ZNotificationSink::RegisterWindowClass();
        CreateProcessWideObjects();
        return TRUE;
    case DLL_PROCESS_DETACH:
        // At process exit (reserved set) the process's memory goes with it;
        // only an unload while the process runs on has something to undo.
        if (reserved == nullptr) {
            DestroyProcessWideObjects();
            ZUnregisterNotificationClass();
        }
        return TRUE;
    default:
        return TRUE;
    }
}
