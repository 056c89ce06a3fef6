#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

// Tags that say what a ZRef does with the pointer it is given: ZAdopt takes
// over a reference the caller already owns (a new object's first one, or an
// out-parameter's), ZAddRef takes a reference of its own.
struct ZAdoptTag {
    explicit ZAdoptTag() = default;
};
struct ZAddRefTag {
    explicit ZAddRefTag() = default;
};
inline constexpr ZAdoptTag ZAdopt{};
inline constexpr ZAddRefTag ZAddRef{};

// Owns one reference to a reference-counted object (anything with AddRef
// and Release) and releases it when destroyed or replaced. A raw pointer is
// never taken without a tag, so a reference is neither leaked nor dropped
// twice by accident. Replacing the object takes the new reference first and
// releases the old one last, after the member already holds the new value,
// so code reached from the release never sees a dangling pointer.
template <class T>
class ZRef {
public:
    ZRef() noexcept = default;
    ZRef(std::nullptr_t) noexcept {}
    ZRef(T* object, ZAdoptTag) noexcept : object(object) {}
    ZRef(T* object, ZAddRefTag) noexcept : object(object)
    {
        if (object != nullptr)
            object->AddRef();
    }

    ZRef(const ZRef& other) noexcept : ZRef(other.object, ZAddRef) {}
    ZRef(ZRef&& other) noexcept : object(other.detach()) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ZRef(const ZRef<U>& other) noexcept : ZRef(other.get(), ZAddRef)
    {
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ZRef(ZRef<U>&& other) noexcept : object(other.detach())
    {
    }

    ~ZRef() { reset(); }

    ZRef& operator=(const ZRef& other) noexcept
    {
        reset(other.object, ZAddRef);
        return *this;
    }
    ZRef& operator=(ZRef&& other) noexcept
    {
        if (this != &other)
            reset(other.detach(), ZAdopt);
        return *this;
    }
    ZRef& operator=(std::nullptr_t) noexcept
    {
        reset();
        return *this;
    }

    T* get() const noexcept { return object; }
    T* operator->() const noexcept { return object; }
    T& operator*() const noexcept { return *object; }
    explicit operator bool() const noexcept { return object != nullptr; }

    // Releases the object (if any) and holds nothing.
    void reset() noexcept { reset(nullptr, ZAdopt); }
    void reset(T* next, ZAdoptTag) noexcept
    {
        T* old = std::exchange(object, next);
        if (old != nullptr)
            old->Release();
    }
    void reset(T* next, ZAddRefTag) noexcept
    {
        if (next != nullptr)
            next->AddRef();
        reset(next, ZAdopt);
    }

    // Hands the reference to the caller, who then owns it.
    [[nodiscard]] T* detach() noexcept { return std::exchange(object, nullptr); }

    // Another reference for the caller, as interface getters hand out.
    [[nodiscard]] T* share() const noexcept
    {
        if (object != nullptr)
            object->AddRef();
        return object;
    }

    // For an out-parameter that receives a new reference: releases what is
    // held and returns the slot to fill.
    T** put() noexcept
    {
        reset();
        return &object;
    }

    void swap(ZRef& other) noexcept { std::swap(object, other.object); }

    friend bool operator==(const ZRef& a, const ZRef& b) noexcept { return a.object == b.object; }
    friend bool operator==(const ZRef& a, std::nullptr_t) noexcept { return a.object == nullptr; }

private:
    T* object = nullptr;
};

// A ZRef that takes over the caller's reference: ZAdoptRef(new ZThing(...)).
template <class T>
ZRef<T> ZAdoptRef(T* object) noexcept
{
    return ZRef<T>(object, ZAdopt);
}

// A ZRef with a reference of its own to an object someone else owns.
template <class T>
ZRef<T> ZShareRef(T* object) noexcept
{
    return ZRef<T>(object, ZAddRef);
}
