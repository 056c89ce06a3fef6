#include "zseam/ZFileWriteFault.h"

#include <windows.h>

#include <atomic>

#include "file/ZFileWriteFaultCheck.h"

namespace {

// -1 while disarmed; otherwise the writes still to let through.
std::atomic<long long> remaining{-1};
std::atomic<unsigned long> faultError{0};

}

void ZSetFileWriteFault(unsigned writesToPass, unsigned long error)
{
    remaining.store(-1);
    faultError.store(error);
    if (error != 0)
        remaining.store(writesToPass);
}

bool ZFileWriteFaultPending()
{
    return remaining.load() >= 0;
}

bool ZFileWriteFaultFires()
{
    long long left = remaining.load();
    while (left >= 0) {
        if (remaining.compare_exchange_weak(left, left - 1)) {
            if (left != 0)
                return false;
            SetLastError(faultError.load());
            return true;
        }
    }
    return false;
}
