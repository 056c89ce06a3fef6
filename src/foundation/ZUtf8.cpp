#include "zutils/ZUtf8.h"

#include <windows.h>

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "zutils/ZExceptions.h"

namespace {

// How far a pass got; kept up to date so that it is right after an exception.
struct Progress {
    size_t units = 0;
    size_t consumed = 0;
};

constexpr size_t kBlock = 16;

// How many of the 16 bytes at `bytes` lead before the first one above 0x7F
// (16 when there is none); with `out`, all 16 are widened into it.
size_t AsciiBlock(const unsigned char* bytes, wchar_t* out) noexcept
{
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    if (out != nullptr) {
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(block, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(block, zero));
    }
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(block));
    return high == 0 ? kBlock : static_cast<size_t>(__builtin_ctz(high));
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes into `out` (room for `room` units) when Write, else only counts.
// Throws IllegalSequence, or std::overflow_error when `out` is too small.
//
// The sequence length comes from the lead byte's high four bits: 0x0 to 0xB
// give 1 (so 0x80 to 0xBF met as a lead decode as themselves), 0xC and 0xD
// give 2, 0xE gives 3, 0xF gives 4. A sequence cut off by the end stops the
// loop before its lead is judged; then the lead and the continuation bytes
// are checked, then the room. ASCII goes 16 bytes at a time while the input
// and the room both hold a whole block; the bytes after the first non-ASCII
// one are widened too but not counted, and are overwritten next.
template <bool Write>
void DecodeLoop(const unsigned char* bytes, size_t count, wchar_t* out, size_t room, Progress& progress)
{
    // Locals keep the loop out of memory; `progress` is written before every exit.
    size_t at = progress.consumed;
    size_t units = progress.units;
    auto fail = [&](auto&& error) {
        progress.consumed = at;
        progress.units = units;
        throw error;
    };
    auto put = [&](uint32_t point) {
        if (Write && units == room)
            fail(std::overflow_error("ZDecodeUTF8"));
        if (Write)
            out[units] = static_cast<wchar_t>(point);
        ++units;
    };
    while (at < count) {
        const unsigned char lead = bytes[at];
        if (lead < 0x80) {
            if (count - at >= kBlock && (!Write || room - units >= kBlock)) {
                // Whole blocks advance by a constant, so that the next load
                // does not wait for this block's count.
                size_t ascii = kBlock;
                do {
                    ascii = AsciiBlock(bytes + at, Write ? out + units : nullptr);
                    at += ascii;
                    units += ascii;
                } while (ascii == kBlock && count - at >= kBlock && (!Write || room - units >= kBlock));
                continue;
            }
            put(lead);
            at += 1;
        } else if (lead < 0xC0) {
            put(lead);
            at += 1;
        } else if (lead < 0xE0) {
            if (count - at < 2)
                break;
            const unsigned char second = bytes[at + 1];
            if (!IsContinuation(second))
                fail(IllegalSequence());
            put(((lead & 0x1Fu) << 6) | (second & 0x3Fu));
            at += 2;
        } else if (lead < 0xF0) {
            if (count - at < 3)
                break;
            const unsigned char second = bytes[at + 1];
            const unsigned char third = bytes[at + 2];
            if (!IsContinuation(second) || !IsContinuation(third))
                fail(IllegalSequence());
            put(((lead & 0x0Fu) << 12) | ((second & 0x3Fu) << 6) | (third & 0x3Fu));
            at += 3;
        } else {
            if (count - at < 4)
                break;
            const unsigned char second = bytes[at + 1];
            const unsigned char third = bytes[at + 2];
            const unsigned char fourth = bytes[at + 3];
            if ((lead & 0x08) != 0 || !IsContinuation(second) || !IsContinuation(third) || !IsContinuation(fourth))
                fail(IllegalSequence());
            const uint32_t point = ((lead & 0x07u) << 18) | ((second & 0x3Fu) << 12) | ((third & 0x3Fu) << 6) |
                                   (fourth & 0x3Fu);
            if (point > 0x10FFFF)
                fail(IllegalSequence());
            if (point < 0x10000) {
                // An overlong form of a smaller value.
                put(point);
            } else {
                if (Write && room - units < 2)
                    fail(std::overflow_error("ZDecodeUTF8"));
                if (Write) {
                    out[units] = static_cast<wchar_t>(0xD800 | ((point - 0x10000) >> 10));
                    out[units + 1] = static_cast<wchar_t>(0xDC00 | (point & 0x3FF));
                }
                units += 2;
            }
            at += 4;
        }
    }
    progress.consumed = at;
    progress.units = units;
}

bool IsHighSurrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

constexpr size_t kUnitBlock = 8;

__m128i LoadUnits(const wchar_t* text) noexcept
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
}

// All lanes of 0xFFFF where (unit & mask) == 0.
__m128i UnitsWithout(__m128i units, unsigned short mask) noexcept
{
    return _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(mask))), _mm_setzero_si128());
}

bool AllLanes(__m128i lanes) noexcept { return _mm_movemask_epi8(lanes) == 0xFFFF; }

bool NoLane(__m128i lanes) noexcept { return _mm_movemask_epi8(lanes) == 0; }

// Bytes the UTF-8 form needs; throws IllegalSequence for an unpaired high
// surrogate. Blocks of 8 units without surrogates are counted at once: each
// unit needs 3 bytes, one fewer below 0x800 and one fewer again below 0x80.
size_t CountUtf8(const wchar_t* text, size_t count)
{
    const __m128i three = _mm_set1_epi16(3);
    __m128i sums = _mm_setzero_si128();
    size_t bytes = 0;
    size_t i = 0;
    while (i < count) {
        if (count - i >= kUnitBlock) {
            const __m128i units = LoadUnits(text + i);
            const __m128i surrogate = _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xF800))),
                                                      _mm_set1_epi16(static_cast<short>(0xD800)));
            if (NoLane(surrogate)) {
                // The lanes are -1 where true, so adding them subtracts.
                const __m128i needed =
                    _mm_add_epi16(three, _mm_add_epi16(UnitsWithout(units, 0xFF80), UnitsWithout(units, 0xF800)));
                sums = _mm_add_epi64(sums, _mm_sad_epu8(needed, _mm_setzero_si128()));
                i += kUnitBlock;
                continue;
            }
        }
        // One unit (or pair) at a time, up to the end of this block.
        const size_t blockEnd = std::min(count, i + kUnitBlock);
        while (i < blockEnd) {
            const wchar_t unit = text[i];
            if (IsHighSurrogate(unit)) {
                if (i + 1 == count || !IsLowSurrogate(text[i + 1]))
                    throw IllegalSequence();
                bytes += 4;
                i += 2;
                continue;
            }
            bytes += 1 + (unit >= 0x80) + (unit >= 0x800);
            i += 1;
        }
    }
    return bytes + static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}

// Writes the UTF-8 form of text that CountUtf8 accepted, stopping before the
// first form that does not fit; returns the bytes written. A run of ASCII
// goes 8 units at a time while the room holds them; once a block of 8 is not
// all ASCII, no later block of the run can be, so its rest goes unit by unit.
size_t WriteUtf8(const wchar_t* text, size_t count, char* out, size_t room)
{
    size_t written = 0;
    size_t i = 0;
    while (i < count) {
        uint32_t point = text[i];
        if (point < 0x80) {
            while (count - i >= kUnitBlock && room - written >= kUnitBlock) {
                const __m128i units = LoadUnits(text + i);
                if (!AllLanes(UnitsWithout(units, 0xFF80)))
                    break;
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out + written), _mm_packus_epi16(units, units));
                written += kUnitBlock;
                i += kUnitBlock;
            }
            for (; i < count && text[i] < 0x80; ++i) {
                if (written == room)
                    return written;
                out[written++] = static_cast<char>(text[i]);
            }
            continue;
        }
        size_t length = point < 0x800 ? 2 : 3;
        if (IsHighSurrogate(text[i]) && i + 1 < count && IsLowSurrogate(text[i + 1])) {
            point = 0x10000 + ((point - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
            length = 4;
        }
        if (room - written < length)
            break;
        unsigned char* at = reinterpret_cast<unsigned char*>(out + written);
        switch (length) {
        case 2:
            at[0] = static_cast<unsigned char>(0xC0 | (point >> 6));
            at[1] = static_cast<unsigned char>(0x80 | (point & 0x3F));
            break;
        case 3:
            at[0] = static_cast<unsigned char>(0xE0 | (point >> 12));
            at[1] = static_cast<unsigned char>(0x80 | ((point >> 6) & 0x3F));
            at[2] = static_cast<unsigned char>(0x80 | (point & 0x3F));
            break;
        default:
            at[0] = static_cast<unsigned char>(0xF0 | (point >> 18));
            at[1] = static_cast<unsigned char>(0x80 | ((point >> 12) & 0x3F));
            at[2] = static_cast<unsigned char>(0x80 | ((point >> 6) & 0x3F));
            at[3] = static_cast<unsigned char>(0x80 | (point & 0x3F));
            i += 1;
            break;
        }
        written += length;
        i += 1;
    }
    return written;
}

// The counting pass; what it could not decode the writing pass meets again.
Progress Count(const unsigned char* bytes, size_t count)
{
    Progress counted;
    try {
        DecodeLoop<false>(bytes, count, nullptr, 0, counted);
    } catch (const std::exception&) {
    }
    return counted;
}

} // namespace

ZUnicodeString ZDecodeUTF8(const char* bytes, size_t count, size_t* consumed)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes);
    if (data == nullptr)
        count = 0;
    const Progress counted = Count(data, count);
    ZUnicodeString result;
    Progress written = counted;
    if (counted.units > 0) {
        written = Progress();
        wchar_t* buffer = result.GetBuffer(counted.units);
        try {
            DecodeLoop<true>(data, count, buffer, counted.units, written);
        } catch (const std::exception&) {
        }
        result.ReleaseBuffer(written.units);
    }
    if (consumed != nullptr)
        *consumed = written.consumed;
    return result;
}

unsigned ZDecodeUTF8(ZUnicodeString& out, const char* bytes, size_t count, size_t* consumed)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes);
    if (data == nullptr)
        count = 0;
    const Progress counted = Count(data, count);
    // Nothing to write still runs the writing pass, for its status.
    wchar_t none[1];
    wchar_t* buffer = counted.units > 0 ? out.GetBuffer(counted.units) : none;
    Progress written;
    unsigned status = 0;
    try {
        DecodeLoop<true>(data, count, buffer, counted.units, written);
    } catch (const std::overflow_error&) {
        status = ERROR_INSUFFICIENT_BUFFER;
    } catch (const IllegalSequence&) {
        status = ERROR_NO_UNICODE_TRANSLATION;
    }
    if (counted.units > 0)
        out.ReleaseBuffer(written.units);
    else
        out.Empty();
    if (consumed != nullptr)
        *consumed = written.consumed;
    return status;
}

ZString ZEncodeUTF8(const wchar_t* text, size_t count)
{
    if (text == nullptr)
        count = 0;
    size_t bytes = 0;
    try {
        bytes = CountUtf8(text, count);
    } catch (const IllegalSequence&) {
        return ZString();
    }
    ZString result;
    if (bytes == 0)
        return result;
    char* buffer = result.GetBuffer(bytes);
    result.ReleaseBuffer(WriteUtf8(text, count, buffer, bytes));
    return result;
}

bool ZEncodeUTF8(const wchar_t* text, size_t count, std::string& out)
{
    if (text == nullptr)
        count = 0;
    size_t bytes = 0;
    try {
        bytes = CountUtf8(text, count);
    } catch (const IllegalSequence&) {
        return false;
    }
    std::string result(bytes, '\0');
    result.resize(WriteUtf8(text, count, result.data(), bytes));
    out = std::move(result);
    return true;
}
