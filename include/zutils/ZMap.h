#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>

#include "zutils/ZArray.h"

class ZString;
class ZUnicodeString;

// The hash a map puts a key of type K through: Hash(key) -> uint32_t.
// Specialised for each key type a map may use.
template <typename K>
struct ZMapHash;

// The sum of the bytes taken as signed 8-bit values. (A template so that
// this header needs only the declaration of ZString.)
template <>
struct ZMapHash<ZString> {
    template <typename S>
    static uint32_t Hash(const S& key)
    {
        const char* text = key;
        uint32_t sum = 0;
        for (size_t i = 0; i < key.GetLength(); ++i)
            sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(text[i])));
        return sum;
    }
};

// The sum of the UTF-16 code units taken as unsigned 16-bit values.
template <>
struct ZMapHash<ZUnicodeString> {
    template <typename S>
    static uint32_t Hash(const S& key)
    {
        const wchar_t* text = key;
        uint32_t sum = 0;
        for (size_t i = 0; i < key.GetLength(); ++i)
            sum += static_cast<uint16_t>(text[i]);
        return sum;
    }
};

// A hash table with a fixed number of buckets, each a chain of entries; the
// buckets are made at the first insertion and never rehashed. Not locked:
// callers that share one guard it themselves.
template <typename K, typename V>
class ZMap {
public:
    struct Entry {
        const K key;
        V value;
        Entry* next;
    };

    static constexpr uint32_t DefaultHashSize = 31;

    // A hash size of 0 is taken as 1: every key must have a bucket. The
    // bucket count never changes, so chains grow linearly once the entries
    // outnumber it: give a map that will hold many entries a larger one.
    explicit ZMap(uint32_t buckets = DefaultHashSize)
        : hashSize(buckets == 0 ? 1 : buckets)
    {
    }

    ZMap(const ZMap& other)
        : hashSize(other.hashSize)
    {
        try {
            CopyEntries(other);
        } catch (...) {
            RemoveAll();
            throw;
        }
    }

    ZMap(ZMap&& other) noexcept
        : buckets(std::move(other.buckets)), count(other.count), hashSize(other.hashSize)
    {
        other.count = 0;
    }

    ZMap& operator=(const ZMap& other)
    {
        if (this != &other) {
            ZMap copy(other);
            Swap(copy);
        }
        return *this;
    }

    ZMap& operator=(ZMap&& other) noexcept
    {
        if (this != &other) {
            ZMap taken(std::move(other));
            Swap(taken);
        }
        return *this;
    }

    ~ZMap() { RemoveAll(); }

    void Swap(ZMap& other) noexcept
    {
        buckets.Swap(other.buckets);
        std::swap(count, other.count);
        std::swap(hashSize, other.hashSize);
    }

    uint32_t GetCount() const { return count; }
    uint32_t GetHashSize() const { return hashSize; }

    Entry* Lookup(const K& key)
    {
        return const_cast<Entry*>(std::as_const(*this).Lookup(key));
    }

    const Entry* Lookup(const K& key) const
    {
        if (buckets.GetCount() == 0)
            return nullptr;
        return Find(buckets[BucketOf(key)], key);
    }

    // The entry for key, made with a default value when there is none.
    Entry* GetOrAdd(const K& key)
    {
        if (buckets.GetCount() == 0)
            buckets.InsertAt(0, nullptr, hashSize);
        Entry*& head = buckets[BucketOf(key)];
        if (Entry* found = Find(head, key))
            return found;
        head = new Entry{key, V(), head};
        ++count;
        return head;
    }

    Entry* operator[](const K& key) { return GetOrAdd(key); }

    Entry* SetAt(const K& key, const V& value)
    {
        Entry* entry = GetOrAdd(key);
        entry->value = value;
        return entry;
    }

    // False when no entry has the key.
    bool RemoveKey(const K& key)
    {
        if (buckets.GetCount() == 0)
            return false;
        for (Entry** link = &buckets[BucketOf(key)]; *link; link = &(*link)->next) {
            Entry* entry = *link;
            if (entry->key == key) {
                *link = entry->next;
                delete entry;
                --count;
                return true;
            }
        }
        return false;
    }

    // Deletes every entry and frees the buckets; the next insertion makes them again.
    void RemoveAll()
    {
        for (Entry* head : buckets) {
            while (head) {
                Entry* next = head->next;
                delete head;
                head = next;
            }
        }
        buckets.RemoveAll();
        count = 0;
    }

    // Walks every entry, bucket by bucket. Adding or removing entries ends
    // the walk: iterators taken before are no longer valid.
    template <bool IsConst>
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<IsConst, const Entry*, Entry*>;
        using reference = std::conditional_t<IsConst, const Entry&, Entry&>;

        Iterator() = default;

        reference operator*() const { return *entry; }
        pointer operator->() const { return entry; }

        Iterator& operator++()
        {
            entry = entry->next;
            if (!entry)
                SkipEmpty(bucket + 1);
            return *this;
        }

        Iterator operator++(int)
        {
            Iterator before = *this;
            ++*this;
            return before;
        }

        bool operator==(const Iterator& other) const { return entry == other.entry; }

    private:
        friend class ZMap;
        using Heads = std::conditional_t<IsConst, Entry* const*, Entry**>;

        Iterator(Heads first, size_t total) : heads(first), bucketCount(total) { SkipEmpty(0); }

        void SkipEmpty(size_t from)
        {
            for (bucket = from; bucket < bucketCount; ++bucket) {
                if (heads[bucket]) {
                    entry = heads[bucket];
                    return;
                }
            }
            entry = nullptr;
        }

        Heads heads = nullptr;
        size_t bucketCount = 0;
        size_t bucket = 0;
        pointer entry = nullptr;
    };

    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    iterator begin() { return iterator(buckets.begin(), buckets.GetCount()); }
    iterator end() { return iterator(); }
    const_iterator begin() const { return const_iterator(buckets.begin(), buckets.GetCount()); }
    const_iterator end() const { return const_iterator(); }

private:
    size_t BucketOf(const K& key) const { return ZMapHash<K>::Hash(key) % buckets.GetCount(); }

    static Entry* Find(Entry* head, const K& key)
    {
        for (; head; head = head->next)
            if (head->key == key)
                return head;
        return nullptr;
    }

    // Copies other's chains bucket by bucket, keeping each chain's order.
    void CopyEntries(const ZMap& other)
    {
        if (other.buckets.GetCount() == 0)
            return;
        buckets.InsertAt(0, nullptr, hashSize);
        for (size_t i = 0; i < hashSize; ++i) {
            Entry** tail = &buckets[i];
            for (const Entry* source = other.buckets[i]; source; source = source->next) {
                *tail = new Entry{source->key, source->value, nullptr};
                tail = &(*tail)->next;
                ++count;
            }
        }
    }

    ZArray<Entry*> buckets{0};
    uint32_t count = 0;
    uint32_t hashSize;
};
