#pragma once

#include <utility>

// Owns one platform handle of the kind its traits describe and frees it when
// destroyed or given another one; movable, not copyable. Traits supply
//   using Handle = ...;                     the handle type
//   static Handle Invalid() noexcept;       the value that owns nothing
//   static void Close(Handle) noexcept;     frees an owned handle
// and, where more than one value means "nothing" (kernel handles: null and
// INVALID_HANDLE_VALUE), static bool IsValid(Handle) noexcept.
template <class Traits>
class ZOwned {
public:
    using Handle = typename Traits::Handle;

    ZOwned() noexcept = default;
    explicit ZOwned(Handle handle) noexcept : handle(handle) {}
    ~ZOwned() { reset(); }

    ZOwned(ZOwned&& other) noexcept : handle(other.detach()) {}
    ZOwned& operator=(ZOwned&& other) noexcept
    {
        if (this != &other)
            reset(other.detach());
        return *this;
    }
    ZOwned(const ZOwned&) = delete;
    ZOwned& operator=(const ZOwned&) = delete;

    static bool IsValid(Handle value) noexcept
    {
        if constexpr (requires { Traits::IsValid(value); })
            return Traits::IsValid(value);
        else
            return value != Traits::Invalid();
    }

    Handle get() const noexcept { return handle; }
    bool valid() const noexcept { return IsValid(handle); }
    explicit operator bool() const noexcept { return valid(); }

    // Frees what is owned (if anything) and owns next instead.
    void reset(Handle next = Traits::Invalid()) noexcept
    {
        Handle old = std::exchange(handle, next);
        if (IsValid(old))
            Traits::Close(old);
    }

    // Hands the handle to the caller, who then frees it.
    [[nodiscard]] Handle detach() noexcept { return std::exchange(handle, Traits::Invalid()); }

    // For an out-parameter that receives a new handle: frees what is owned
    // and returns the slot to fill.
    Handle* put() noexcept
    {
        reset();
        return &handle;
    }

private:
    Handle handle = Traits::Invalid();
};
