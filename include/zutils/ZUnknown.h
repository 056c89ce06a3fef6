#pragma once

#include <atomic>
#include <cstdint>

#include <unknwn.h>

// The reference-counting base of every interface implementation. I is an
// interface derived from IUnknown, or an aggregate class (see namespace
// Interface) that derives from several; the overrides below then serve every
// IUnknown base, the compiler adjusting `this` for the second and later
// bases, and the object keeps one count.
//
// After the operations of I the table holds the destructor, then DeleteThis.
template <class I>
class ZUnknown : public I {
public:
    ZUnknown() noexcept { references.fetch_add(1); }

    // A copy is a new object: it starts with its own first reference.
    ZUnknown(const ZUnknown& other) noexcept : I(other) { references.fetch_add(1); }
    ZUnknown& operator=(const ZUnknown& other) noexcept
    {
        I::operator=(other);
        return *this;
    }

    virtual ~ZUnknown() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        return E_NOINTERFACE;
    }

    ULONG STDMETHODCALLTYPE AddRef() override
    {
        return static_cast<ULONG>(references.fetch_add(1) + 1);
    }

    ULONG STDMETHODCALLTYPE Release() override
    {
        const std::int32_t before = references.fetch_sub(1);
        if (before > 1)
            return static_cast<ULONG>(before - 1);
        DeleteThis();
        return 0;
    }

    // Destroys and frees the object; classes whose storage is not owned by
    // the heap override it.
    virtual void DeleteThis() { delete this; }

private:
    std::atomic<std::int32_t> references{0};
};
