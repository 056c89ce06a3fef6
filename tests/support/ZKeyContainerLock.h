#pragma once

#include <windows.h>

#include "zutils/ZKernelHandle.h"

// A lock shared by the test programs of this run through its name, held
// while the object lives (an abandoned lock is granted all the same).
class ZNamedTestLock {
public:
    explicit ZNamedTestLock(const wchar_t* name);
    ~ZNamedTestLock();
    ZNamedTestLock(const ZNamedTestLock&) = delete;
    ZNamedTestLock& operator=(const ZNamedTestLock&) = delete;

private:
    ZKernelHandle mutex;
    bool held = false;
};

// Serialises the test programs that import key files. Under Wine every key
// file import, in any process of the prefix, writes the same key container,
// and the library deletes it when the importing object goes: a test that
// imports a key file holds this lock from before the import until the
// object is gone, so no other test program deletes the key under it.
class ZKeyContainerLock : public ZNamedTestLock {
public:
    ZKeyContainerLock() : ZNamedTestLock(L"Local\\ZUtilsTestKeyContainers") {}
};

// Serialises the test programs that change the user's certificate stores:
// under Wine a registry store that commits its changes can drop what
// another process committed meanwhile.
class ZUserStoreLock : public ZNamedTestLock {
public:
    ZUserStoreLock() : ZNamedTestLock(L"Local\\ZUtilsTestUserStores") {}
};
