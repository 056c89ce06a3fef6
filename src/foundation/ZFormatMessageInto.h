#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Formats from a format string into the caller's buffer of `room`
// characters, as FormatMessageText does but without the platform's
// allocation. Returns the characters produced (the terminator follows them),
// or 0 on any failure, a text too long for the buffer included; the buffer
// may then hold part of the text. `room` must fit in 32 bits.
size_t FormatMessageInto(char* buffer, size_t room, uint32_t flags, const char* format, va_list* args) noexcept;
size_t FormatMessageInto(wchar_t* buffer, size_t room, uint32_t flags, const wchar_t* format,
                         va_list* args) noexcept;
