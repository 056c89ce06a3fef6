#include "zutils/ZSynchLock.h"

#include "zutils/ISynchObject.h"

ZSynchLock::ZSynchLock(ISynchObject* object, bool lockNow) : object(object, ZAddRef), held(false)
{
    if (lockNow)
        Lock();
}

ZSynchLock::~ZSynchLock()
{
    Unlock();
}

// The flag keeps the calls paired: a second Lock would need a second Unlock
// that the destructor never makes, and an unpaired Unlock would release a
// lock this guard does not hold.
void ZSynchLock::Lock()
{
    if (held)
        return;
    if (object)
        object->Lock();
    held = true;
}

void ZSynchLock::Unlock()
{
    if (!held)
        return;
    if (object)
        object->Unlock();
    held = false;
}
