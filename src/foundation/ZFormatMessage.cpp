#include "zutils/ZFormatMessage.h"

#include <windows.h>

#include <algorithm>
#include <stdexcept>

#include "foundation/ZFormatMessageInto.h"
#include "foundation/ZFreeBlock.h"
#include "zutils/ZExceptions.h"
#include "zutils/ZOwned.h"

namespace {

constexpr DWORD userDefaultLanguage = 0x0400;

[[noreturn]] void ThrowFormatFailure(DWORD error)
{
    switch (error) {
    case ERROR_MR_MID_NOT_FOUND:
    case ERROR_RESOURCE_TYPE_NOT_FOUND:
    case ERROR_MUI_FILE_NOT_FOUND:
        throw MessageNotFound();
    case ERROR_INVALID_PARAMETER:
        throw InvalidParameter();
    default:
        throw std::runtime_error("FormatMessage");
    }
}

// The platform's buffer, wiped before it goes back: the inserts may be secrets.
template <typename C>
struct ZLocalTextTraits {
    using Handle = C*;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle text) noexcept
    {
        ZWipeBlock(text, LocalSize(text));
        LocalFree(text);
    }
};
template <typename C>
using ZLocalText = ZOwned<ZLocalTextTraits<C>>;

// Catchers read the platform's code with GetLastError, but the runtime's
// first throw on a thread can overwrite it; this puts it back while the
// exception unwinds.
class LastErrorKeeper {
public:
    LastErrorKeeper() : error(GetLastError()) {}
    ~LastErrorKeeper() { SetLastError(error); }
    const DWORD error;
};

template <typename C>
size_t TakeText(std::unique_ptr<C[]>& out, const ZLocalText<C>& local, DWORD count)
{
    if (count == 0) {
        LastErrorKeeper keeper;
        ThrowFormatFailure(keeper.error);
    }
    std::unique_ptr<C[]> copy(new C[count + 1]);
    std::copy_n(local.get(), count, copy.get());
    copy[count] = 0;
    out = std::move(copy);
    return count;
}

DWORD TableFlags(uint32_t flags, void* module)
{
    DWORD result = flags | FORMAT_MESSAGE_ALLOCATE_BUFFER;
    if (module || !(flags & FORMAT_MESSAGE_FROM_SYSTEM))
        result |= FORMAT_MESSAGE_FROM_HMODULE;
    return result;
}

}

size_t FormatMessageText(std::unique_ptr<char[]>& text, uint32_t flags, const char* format, va_list* args)
{
    ZLocalText<char> local;
    DWORD count = FormatMessageA(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING, format,
                                 0, userDefaultLanguage, reinterpret_cast<LPSTR>(local.put()), 0, args);
    return TakeText(text, local, count);
}

size_t FormatMessageText(std::unique_ptr<wchar_t[]>& text, uint32_t flags, const wchar_t* format, va_list* args)
{
    ZLocalText<wchar_t> local;
    DWORD count = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING, format,
                                 0, userDefaultLanguage, reinterpret_cast<LPWSTR>(local.put()), 0, args);
    return TakeText(text, local, count);
}

size_t FormatMessageText(std::unique_ptr<wchar_t[]>& text, uint32_t flags, void* module, uint32_t messageId,
                         va_list* args)
{
    ZLocalText<wchar_t> local;
    DWORD count = FormatMessageW(TableFlags(flags, module), module, messageId, userDefaultLanguage,
                                 reinterpret_cast<LPWSTR>(local.put()), 0, args);
    return TakeText(text, local, count);
}

size_t FormatMessageText(std::unique_ptr<wchar_t[]>& text, uint32_t flags, void* module, uint32_t messageId,
                         const uintptr_t* arguments)
{
    ZLocalText<wchar_t> local;
    DWORD count = FormatMessageW(TableFlags(flags, module) | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, messageId,
                                 userDefaultLanguage, reinterpret_cast<LPWSTR>(local.put()), 0,
                                 reinterpret_cast<va_list*>(const_cast<uintptr_t*>(arguments)));
    return TakeText(text, local, count);
}

size_t FormatMessageInto(char* buffer, size_t room, uint32_t flags, const char* format, va_list* args) noexcept
{
    return FormatMessageA(flags | FORMAT_MESSAGE_FROM_STRING, format, 0, userDefaultLanguage, buffer,
                          static_cast<DWORD>(room), args);
}

size_t FormatMessageInto(wchar_t* buffer, size_t room, uint32_t flags, const wchar_t* format,
                         va_list* args) noexcept
{
    return FormatMessageW(flags | FORMAT_MESSAGE_FROM_STRING, format, 0, userDefaultLanguage, buffer,
                          static_cast<DWORD>(room), args);
}
