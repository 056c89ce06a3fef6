/*
 * Keeps a profile store in memory so that code using one can be tested without files. The store,
 * its keys and the factory share one state object, which holds the tree of nodes, a log of writes
 * and the switches a test sets to force failures. Reads go through Find, which checks name and
 * type; setters check first and then go through Store, which logs the operation and replaces the
 * value. Keys hold their node by shared pointer, so they stay usable after the store or the
 * parent's entry is gone.
 */
#include "ZMemoryProfile.h"

#include <windows.h>

#include <cstring>

#include "zutils/ZRef.h"
#include "zutils/ZReportMessageParams.h"
#include "zutils/ZSecurityDescriptor.h"

namespace {

// Walks a list copied when the iterator was made, so values or subkeys may be added and deleted
// during the walk without disturbing it. At the end Next returns false and leaves its arguments as
// they were.
class MemoryIterator : public ZProfilePrivateKeyIterator {
public:
    explicit MemoryIterator(std::vector<std::pair<std::wstring, unsigned>> taken) : entries(std::move(taken)) {}
    bool Next(ZUnicodeString& name, unsigned& type) override
    {
        if (position == entries.size())
            return false;
        name = entries[position].first.c_str();
        type = entries[position].second;
        ++position;
        return true;
    }
    bool Next(ZUnicodeString& name) override
    {
        unsigned type = 0;
        return Next(name, type);
    }

private:
    std::vector<std::pair<std::wstring, unsigned>> entries;
    size_t position = 0;
};

class MemoryKey : public ZProfilePrivateKey {
public:
    MemoryKey(std::shared_ptr<ZMemoryState> shared, std::shared_ptr<ZMemoryNode> held, bool root)
        : state(std::move(shared)), node(std::move(held)), isRoot(root)
    {
        // Tells the store's destructor whether a root key is still open; keys of subkeys do not
        // count.
        if (isRoot)
            state->rootKeyAlive = true;
    }
    ~MemoryKey() override
    {
        if (isRoot)
            state->rootKeyAlive = false;
    }

    bool GetSecurity(const wchar_t* name, ZSecurityDescriptor& out) override { return GetStoredSecurity(name, out); }
    bool GetStringList(const wchar_t* name, ZArray<ZUnicodeString>& out) override
    {
        const ZMemoryValue* value = Find(name, 3);
        if (!value)
            return false;
        out = value->list;
        return true;
    }
    // A null buffer asks for the size only. With reportedBinarySize at 10 and 4 bytes stored, the
    // query answers 10 and the read that follows sets size to 4, so a test can make the two
    // disagree.
    bool GetBinary(const wchar_t* name, void* buffer, size_t* size) override
    {
        const ZMemoryValue* value = Find(name, 2);
        if (!value || !size)
            return false;
        if (!buffer) {
            *size = state->reportedBinarySize ? state->reportedBinarySize : value->bytes.size();
            return true;
        }
        // A buffer that is too small fails and leaves size unchanged.
        if (*size < value->bytes.size())
            return false;
        *size = value->bytes.size();
        // An empty vector may return a null pointer, which must not be passed to memcpy even for
        // zero bytes.
        if (!value->bytes.empty())
            std::memcpy(buffer, value->bytes.data(), value->bytes.size());
        return true;
    }
    bool GetString(const wchar_t* name, ZUnicodeString& out) override
    {
        const ZMemoryValue* value = Find(name, 1);
        if (!value)
            return false;
        out = value->text;
        return true;
    }
    bool GetDword(const wchar_t* name, unsigned long* out) override
    {
        const ZMemoryValue* value = Find(name, 0);
        if (!value)
            return false;
        *out = value->number;
        return true;
    }

    bool SetSecurity(const wchar_t* name, const ZSecurityDescriptor& security) override
    {
        return SetStoredSecurity(name, security);
    }
    bool SetStringList(const wchar_t* name, const ZArray<ZUnicodeString>& values) override
    {
        // Checked before Store, so a refused write is neither logged nor leaves an empty value
        // behind. The other setters keep the same order.
        if (!CheckStorable(name, values))
            return false;
        Store(L"SetStringList", name, 3).list = values;
        return true;
    }
    bool SetBinary(const wchar_t* name, const void* data, size_t size) override
    {
        if (!CheckStorable(name))
            return false;
        const auto* bytes = static_cast<const unsigned char*>(data);
        Store(L"SetBinary", name, 2).bytes.assign(bytes, bytes + size);
        return true;
    }
    bool SetString(const wchar_t* name, const wchar_t* value) override
    {
        if (!CheckStorable(name, value))
            return false;
        Store(L"SetString", name, 1).text = value;
        return true;
    }
    bool SetDword(const wchar_t* name, unsigned long value) override
    {
        if (!CheckStorable(name))
            return false;
        Store(L"SetDword", name, 0).number = value;
        return true;
    }
    // Logged and reported as done even when the name does not exist.
    bool DeleteValue(const wchar_t* name) override
    {
        state->writes.push_back(std::wstring(L"DeleteValue ") + name);
        node->values.erase(name);
        return true;
    }
    // Removes only the parent's entry. A key already open on the subkey keeps its node, but its
    // later changes are no longer reachable from the root.
    bool DeleteSubKey(const wchar_t* name) override
    {
        state->writes.push_back(std::wstring(L"DeleteSubKey ") + name);
        node->subkeys.erase(name);
        return true;
    }
    bool HasSubKey(const wchar_t* name) override { return node->subkeys.count(name) != 0; }
    // 255 characters fit and 256 do not. When asked for, a record is handed out in both cases,
    // with code 0 for a name that fits, and detach passes its reference to the caller.
    bool CheckNameLength(const std::wstring& name, IReportMessageParams** out) override
    {
        const bool fits = name.size() <= 255;
        if (out) {
            ZRef<ZReportMessageParams> record = ZAdoptRef(new ZReportMessageParams());
            record->Reset(fits ? 0 : ERROR_FILENAME_EXCED_RANGE);
            *out = record.detach();
        }
        return fits;
    }
    bool IsWritable() override { return true; }
    bool Reserved() override { return false; }
    IReportMessageParams* GetError() override { return &error; }
    void Rewrite() override { state->writes.push_back(L"Rewrite"); }
    void MergeSecondary(const wchar_t* path) override { state->writes.push_back(std::wstring(L"MergeSecondary ") + path); }
    ZProfilePrivateKey* OpenSubKey(const wchar_t* name, const ZSecurityDescriptor*, bool create) override
    {
        auto found = node->subkeys.find(name);
        if (found != node->subkeys.end())
            return new MemoryKey(state, found->second, false);
        // A missing subkey gives a key on an empty node outside the tree, not null. Writes to it
        // are logged but do not show up under this key.
        if (!create)
            return new MemoryKey(state, std::make_shared<ZMemoryNode>(), false);
        auto made = std::make_shared<ZMemoryNode>();
        node->subkeys[name] = made;
        return new MemoryKey(state, made, false);
    }
    ZProfilePrivateKeyIterator* CreateIterator(bool values) override
    {
        std::vector<std::pair<std::wstring, unsigned>> entries;
        if (values) {
            for (const auto& [name, value] : node->values)
                entries.emplace_back(name, value.type);
        } else {
            // Subkeys are listed as type 4, next to the value types: 0 number, 1 string, 2 binary
            // and 3 string list.
            for (const auto& [name, child] : node->subkeys)
                entries.emplace_back(name, 4u);
        }
        return new MemoryIterator(std::move(entries));
    }
    // With lineBased set, a quote or line break in a name is refused, as it would break a quoted
    // name on a line. Text may contain quotes but no line breaks.
    bool AcceptsName(const wchar_t* name) override
    {
        return !state->lineBased || !std::wcspbrk(name, L"\"\r\n");
    }
    bool AcceptsText(const wchar_t* text) override { return !state->lineBased || !std::wcspbrk(text, L"\r\n"); }

private:
    // Returns null for a name marked unreadable, a missing name and a value of another type alike,
    // so the getters cannot tell these apart.
    const ZMemoryValue* Find(const wchar_t* name, unsigned type)
    {
        if (state->unreadable.count(name))
            return nullptr;
        auto found = node->values.find(name);
        return found != node->values.end() && found->second.type == type ? &found->second : nullptr;
    }
    // Starts from a fresh value, so nothing of an earlier type remains: a string stored over a
    // number leaves the number at its default. The caller fills in the field that belongs to the
    // type.
    ZMemoryValue& Store(const wchar_t* operation, const wchar_t* name, unsigned type)
    {
        state->writes.push_back(std::wstring(operation) + L" " + name);
        ZMemoryValue& value = node->values[name];
        value = ZMemoryValue();
        value.type = type;
        return value;
    }

    std::shared_ptr<ZMemoryState> state;
    std::shared_ptr<ZMemoryNode> node;
    bool isRoot;
    ZReportMessageParams error;
};

class MemoryStore : public ZProfilePrivateStore {
public:
    explicit MemoryStore(std::shared_ptr<ZMemoryState> shared) : state(std::move(shared)) {}
    // Records the wrong order of destruction for a test to check, instead of failing here. The
    // state is shared, so the root key itself still works.
    ~MemoryStore() override
    {
        if (state->rootKeyAlive)
            state->storeOutlivedByRoot = true;
    }
    // Every root key opens the same node, and the argument makes no difference.
    ZProfilePrivateKey* OpenRoot(bool) override { return new MemoryKey(state, state->root, true); }

private:
    std::shared_ptr<ZMemoryState> state;
};

} // namespace

// Each store gets the factory's one state, so a later store sees what an earlier one wrote.
ZProfilePrivateStore* ZMemoryFactory::CreateStore()
{
    return new MemoryStore(state);
}
