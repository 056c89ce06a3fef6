#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

static_assert(sizeof(size_t) == 8, "ZArray's sizes are 64-bit");

// A growable array of values with a caller-chosen growth rule and checked
// element access. Not locked: callers that share one guard it themselves.
template <typename T>
class ZArray {
public:
    // Thrown by value when an index is not below the count.
    class OutOfRange {};

    // When initialCapacity is not 0 the array grows at once, so the first
    // storage holds initialCapacity x growFactor + growIncrement elements.
    explicit ZArray(size_t initialCapacity = 3, size_t factor = 2, size_t increment = 0)
        : growFactor(factor), growIncrement(increment)
    {
        if (initialCapacity != 0)
            SetCapacity(Grown(initialCapacity));
    }

    ZArray(const ZArray& other)
        : growFactor(other.growFactor), growIncrement(other.growIncrement)
    {
        if (other.capacity == 0)
            return;
        std::unique_ptr<T[]> storage(new T[other.capacity]);
        for (size_t i = 0; i < other.count; ++i)
            storage[i] = other.data[i];
        capacity = other.capacity;
        count = other.count;
        data = storage.release();
    }

    ZArray(ZArray&& other) noexcept
        : capacity(other.capacity), count(other.count), data(other.data),
          growFactor(other.growFactor), growIncrement(other.growIncrement)
    {
        other.capacity = 0;
        other.count = 0;
        other.data = nullptr;
    }

    ZArray& operator=(const ZArray& other)
    {
        if (this != &other) {
            ZArray copy(other);
            Swap(copy);
        }
        return *this;
    }

    ZArray& operator=(ZArray&& other) noexcept
    {
        if (this != &other) {
            ZArray taken(std::move(other));
            Swap(taken);
        }
        return *this;
    }

    ~ZArray() { delete[] data; }

    void Swap(ZArray& other) noexcept
    {
        std::swap(capacity, other.capacity);
        std::swap(count, other.count);
        std::swap(data, other.data);
        std::swap(growFactor, other.growFactor);
        std::swap(growIncrement, other.growIncrement);
    }

    size_t GetCount() const { return count; }
    size_t GetCapacity() const { return capacity; }

    T& GetAt(size_t index)
    {
        Check(index);
        return data[index];
    }

    const T& GetAt(size_t index) const
    {
        Check(index);
        return data[index];
    }

    T& operator[](size_t index) { return GetAt(index); }
    const T& operator[](size_t index) const { return GetAt(index); }

    T* begin() { return data; }
    T* end() { return data + count; }
    const T* begin() const { return data; }
    const T* end() const { return data + count; }

    void Add(const T& value)
    {
        if (count + 1 <= capacity) {
            data[count++] = value;
            return;
        }
        // value may be one of our own elements: take it before the storage goes.
        T held(value);
        SetCapacity(GrownFor(count + 1));
        data[count++] = std::move(held);
    }

    void Add(T&& value)
    {
        if (count + 1 <= capacity) {
            data[count++] = std::move(value);
            return;
        }
        T held(std::move(value));
        SetCapacity(GrownFor(count + 1));
        data[count++] = std::move(held);
    }

    // Inserts n copies of value before index; index may equal the count.
    void InsertAt(size_t index, const T& value, size_t n = 1)
    {
        if (index > count)
            throw OutOfRange();
        if (n == 0)
            return;
        if (n > SIZE_MAX - count)
            throw std::bad_array_new_length();
        // value may live in the array: the shift below would move it.
        const T held(value);
        if (count + n > capacity)
            Reallocate(std::max(count + n, Grown(capacity)), index, n);
        else
            for (size_t i = count; i > index; --i)
                data[i + n - 1] = std::move(data[i - 1]);
        for (size_t i = index; i < index + n; ++i)
            data[i] = held;
        count += n;
    }

    // Removes n elements at index; the vacated slots are reset so that what
    // they held is released now rather than when overwritten.
    void RemoveAt(size_t index, size_t n = 1)
    {
        if (index > count || n > count - index)
            throw OutOfRange();
        for (size_t i = index + n; i < count; ++i)
            data[i - n] = std::move(data[i]);
        for (size_t i = count - n; i < count; ++i)
            data[i] = T();
        count -= n;
    }

    // A capacity below the count drops the elements that no longer fit.
    void SetCapacity(size_t n)
    {
        if (n == 0) {
            RemoveAll();
            return;
        }
        Reallocate(n, count, 0);
    }

    void RemoveAll()
    {
        delete[] data;
        data = nullptr;
        capacity = 0;
        count = 0;
    }

private:
    void Check(size_t index) const
    {
        if (index >= count)
            throw OutOfRange();
    }

    // base x growFactor + growIncrement, saturating so that an impossible
    // size fails in new[] instead of wrapping round.
    size_t Grown(size_t base) const
    {
        size_t product = 0;
        size_t sum = 0;
        if (__builtin_mul_overflow(base, growFactor, &product) ||
            __builtin_add_overflow(product, growIncrement, &sum))
            return SIZE_MAX;
        return sum;
    }

    // The growth rule for one more element; never less than required, so that
    // a growth rule of (0, 0) still makes room.
    size_t GrownFor(size_t required) const
    {
        return std::max(Grown(std::max(capacity, required)), required);
    }

    // New storage of n elements: the elements before gapAt are kept in place,
    // the rest are put gapSize slots further on (and dropped if past n).
    void Reallocate(size_t n, size_t gapAt, size_t gapSize)
    {
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_array_new_length();
        std::unique_ptr<T[]> storage(new T[n]);
        size_t kept = std::min(count, n);
        for (size_t i = 0; i < std::min(gapAt, kept); ++i)
            Take(storage[i], data[i]);
        for (size_t i = gapAt; i < count && i + gapSize < n; ++i)
            Take(storage[i + gapSize], data[i]);
        delete[] data;
        data = storage.release();
        capacity = n;
        count = kept;
    }

    // Puts element into a fresh, default-constructed slot, moving when that
    // cannot throw, so a failed copy leaves the old storage whole. A type
    // whose move assignment may throw (a string that keeps a secret's
    // sensitivity may have to copy) can still move into a slot that holds
    // nothing yet: the slot is rebuilt by the move constructor.
    static void Take(T& slot, T& element)
    {
        if constexpr (std::is_nothrow_move_assignable_v<T>) {
            slot = std::move(element);
        } else if constexpr (std::is_nothrow_move_constructible_v<T> && std::is_nothrow_destructible_v<T>) {
            slot.~T();
            ::new (static_cast<void*>(std::addressof(slot))) T(std::move(element));
        } else {
            slot = static_cast<const T&>(element);
        }
    }

    size_t capacity = 0;
    size_t count = 0;
    T* data = nullptr;
    size_t growFactor;
    size_t growIncrement;
};
