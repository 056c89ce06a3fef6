/*
 * Reads a file into one appended region of the buffer, looping until the size measured at the
 * start has arrived.
 */
#include "cert/ZReadKeyFile.h"

#include <windows.h>

#include <cstdint>

#include "cert/ZCryptHandles.h"
#include "zutils/IReportMessageParams.h"
#include "zutils/ZBasicBuffer.h"
#include "zutils/ZFile.h"
#include "zutils/ZStatusCodes.h"

namespace {

constexpr unsigned long kLargestRead = 1u << 30;

bool Fail(IReportMessageParams* report, unsigned code)
{
    if (report != nullptr)
        report->Reset(code);
    return false;
}

}

bool ZReadKeyFile(const wchar_t* path, ZBasicBuffer& bytes, IReportMessageParams* report)
{
    ZFile file;
    file.SetShareMode(FILE_SHARE_READ);
    if (!file.Open(path, GENERIC_READ, OPEN_EXISTING))
        return Fail(report, ZLastErrorOr(ERROR_OPEN_FAILED));
    // GetSize returns 0 both for an empty file and on failure; clearing the error first lets the
    // next test tell them apart.
    SetLastError(0);
    const std::uint64_t size = file.GetSize();
    if (size == 0 && GetLastError() != 0)
        return Fail(report, GetLastError());
    if (size > 0xFFFFFFFFu)
        return Fail(report, ZUTILS_E_KEY_FILE_TOO_LARGE);
    std::uint8_t* target = bytes.Append(nullptr, static_cast<size_t>(size), 0);
    std::uint64_t done = 0;
    while (done < size) {
        const std::uint64_t left = size - done;
        unsigned long read = 0;
        // Reading nothing before size is reached means the file got shorter, which is a failure. A
        // file of 4294967295 bytes takes at least four reads, three of 1073741824 and one of
        // 1073741823.
        if (!file.Read(target + done, static_cast<unsigned long>(left < kLargestRead ? left : kLargestRead), &read) ||
            read == 0)
            return Fail(report, ZLastErrorOr(ERROR_HANDLE_EOF));
        done += read;
    }
    return true;
}
