#include "ZKeyContainerLock.h"

ZNamedTestLock::ZNamedTestLock(const wchar_t* name) : mutex(CreateMutexW(nullptr, FALSE, name))
{
    if (!mutex)
        return;
    const DWORD waited = WaitForSingleObject(mutex.get(), 120000);
    held = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

ZNamedTestLock::~ZNamedTestLock()
{
    if (held)
        ReleaseMutex(mutex.get());
}
