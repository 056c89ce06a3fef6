#pragma once

#include "zutils/ZExport.h"
#include "zutils/ZRef.h"

struct ISynchObject;

// A scoped guard over an ISynchObject, which it keeps referenced for its
// lifetime. Never shared between threads.
class ZUTILS_API ZSynchLock {
public:
    // A null object is allowed: the guard then only keeps its flag.
    ZSynchLock(ISynchObject* object, bool lockNow);
    ~ZSynchLock();
    ZSynchLock(const ZSynchLock&) = delete;
    ZSynchLock& operator=(const ZSynchLock&) = delete;

    void Lock();
    void Unlock();
    bool IsHeld() const noexcept { return held; }

private:
    ZRef<ISynchObject> object;
    bool held;
};

// Replaces a member that holds a reference, under object's lock: next is
// referenced first, the member changed under the lock, and the old value
// released once the lock is let go, so nothing its release reaches runs
// under the lock.
template <class T>
void ZReplaceReferenced(ISynchObject* object, ZRef<T>& member, T* next)
{
    ZRef<T> replaced(next, ZAddRef);
    {
        ZSynchLock guard(object, true);
        member.swap(replaced);
    }
}
