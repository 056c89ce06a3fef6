#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ZMemoryProfile.h"
#include "zutils/ZProfile.h"
#include "zutils/ZProfileAcl.h"
#include "zutils/ZProfileBin.h"
#include "zutils/ZProfileExchange.h"
#include "zutils/ZProfileKey.h"
#include "zutils/ZProfileMultiSz.h"
#include "zutils/ZProfileStore.h"
#include "zutils/ZProfileSz.h"
#include "zutils/ZStatusCodes.h"
#include "zutils/ZString.h"

namespace {

const ZRightName rights[] = {{0x1, L"read"}, {0x2, L"write"}, {0, nullptr}};

ZArray<ZUnicodeString> List(std::initializer_list<const wchar_t*> texts)
{
    ZArray<ZUnicodeString> list;
    for (const wchar_t* text : texts)
        list.Add(text);
    return list;
}

ZSecurityDescriptor Acl(const wchar_t* line)
{
    ZSecurityDescriptor descriptor(rights);
    descriptor.FromText(List({line}), nullptr);
    return descriptor;
}

class ProfileItems : public ::testing::Test {
protected:
    std::vector<std::wstring> TakeWrites()
    {
        std::vector<std::wstring> taken;
        taken.swap(state->writes);
        return taken;
    }

    std::shared_ptr<ZMemoryState> state = std::make_shared<ZMemoryState>();
    ZMemoryFactory factory{state};
    ZProfileStore store{&factory};
    ZProfileKey& key = store.GetRootKey();
};

using Writes = std::vector<std::wstring>;

} // namespace

// The kinds of item the typed tests run over; a named namespace of their
// own, so that the test names read ProfileItemKinds.Test<ItemKind::Word>.
namespace ItemKind {

// One kind of item: how its value is stored in a key, changed, and written.
struct Word {
    using Item = ZProfileWord;
    static void Prepare(Item&) {}
    static void Seed(ZProfileKey& key) { key.SetDword(L"V", 5); }
    static void Change(Item& item) { item = 6; }
    static unsigned short Default() { return 7; }
    static constexpr const wchar_t* write = L"SetDword V";
};

struct Number {
    using Item = ZProfileNumber;
    static void Prepare(Item&) {}
    static void Seed(ZProfileKey& key) { key.SetDword(L"V", 0x12345678); }
    static void Change(Item& item) { item = 0x87654321; }
    static unsigned long Default() { return 1; }
    static constexpr const wchar_t* write = L"SetDword V";
};

struct String {
    using Item = ZProfileString;
    static void Prepare(Item&) {}
    static void Seed(ZProfileKey& key) { key.SetString(L"V", L"abc"); }
    // Case counts.
    static void Change(Item& item) { item = L"ABC"; }
    static ZUnicodeString Default() { return L"d"; }
    static constexpr const wchar_t* write = L"SetString V";
};

struct StringList {
    using Item = ZProfileStringList;
    static void Prepare(Item&) {}
    static void Seed(ZProfileKey& key) { key.SetStringList(L"V", List({L"a", L"", L"b"})); }
    static void Change(Item& item) { item.Value()[1] = L"x"; }
    static ZArray<ZUnicodeString> Default() { return List({L"d"}); }
    static constexpr const wchar_t* write = L"SetStringList V";
};

struct Binary {
    using Item = ZProfileBinary;
    static void Prepare(Item&) {}
    static void Seed(ZProfileKey& key)
    {
        const unsigned char bytes[] = {1, 2, 3};
        key.SetBinary(L"V", bytes, sizeof(bytes));
    }
    static void Change(Item& item) { item.Value().back() = 4; }
    static ZProfileBytes Default() { return {}; }
    static constexpr const wchar_t* write = L"SetBinary V";
};

struct AccessList {
    using Item = ZProfileAccessList;
    static void Prepare(Item& item) { item.SetRightsTable(rights); }
    static void Seed(ZProfileKey& key) { key.SetSecurity(L"V", Acl(L"Everyone,allow,read")); }
    static void Change(Item& item) { item.FromText(List({L"Everyone,allow,read write"}), nullptr); }
    static ZSecurityDescriptor Default() { return Acl(L"Everyone,deny,write"); }
    static constexpr const wchar_t* write = L"SetStringList V";
};

} // namespace ItemKind

namespace {

template <typename Kind>
class ProfileItemKinds : public ProfileItems {
protected:
    using Item = typename Kind::Item;

    // An item named name, loaded from key unless the key lacks it.
    std::unique_ptr<Item> Loaded(const wchar_t* name = L"V")
    {
        auto item = std::make_unique<Item>(nullptr, name, Kind::Default(), 2);
        Kind::Prepare(*item);
        item->Load(&key, Kind::Default());
        return item;
    }
};

using Kinds = ::testing::Types<ItemKind::Word, ItemKind::Number, ItemKind::String, ItemKind::StringList,
                               ItemKind::Binary, ItemKind::AccessList>;

TYPED_TEST_SUITE(ProfileItemKinds, Kinds);

TYPED_TEST(ProfileItemKinds, LoadedValueIsCleanAndWritesNothing)
{
    TypeParam::Seed(this->key);
    auto item = this->Loaded();
    this->TakeWrites();
    EXPECT_FALSE(item->IsChanged());
    EXPECT_FALSE(item->IsDirty());
    item->Save(this->key);
    EXPECT_EQ(this->TakeWrites(), Writes{});
}

TYPED_TEST(ProfileItemKinds, ChangeIsWrittenOnceAndReadsBack)
{
    TypeParam::Seed(this->key);
    auto item = this->Loaded();
    this->TakeWrites();
    TypeParam::Change(*item);
    EXPECT_TRUE(item->IsChanged());
    item->Save(this->key);
    EXPECT_EQ(this->TakeWrites(), Writes{TypeParam::write});
    EXPECT_FALSE(item->IsChanged());
    item->Save(this->key);
    EXPECT_EQ(this->TakeWrites(), Writes{});

    auto reread = this->Loaded();
    reread->Assign(*item);
    EXPECT_FALSE(reread->IsChanged()) << "the stored value differs from the saved one";
}

TYPED_TEST(ProfileItemKinds, CopyKeyIsAlwaysWritten)
{
    TypeParam::Seed(this->key);
    auto item = this->Loaded();
    ZProfileCopyKey copy(this->store);
    this->TakeWrites();
    item->Save(copy);
    EXPECT_EQ(this->TakeWrites(), Writes{TypeParam::write});
}

TYPED_TEST(ProfileItemKinds, MissingValueTakesDefaultAndWritesIt)
{
    auto item = this->Loaded();
    EXPECT_TRUE(item->IsDirty());
    EXPECT_FALSE(item->IsChanged());
    item->Save(this->key);
    EXPECT_EQ(this->TakeWrites(), Writes{TypeParam::write});
    EXPECT_FALSE(item->IsDirty());

    auto reread = this->Loaded();
    EXPECT_FALSE(reread->IsDirty()) << "the default was not stored";
    reread->Assign(*item);
    EXPECT_FALSE(reread->IsChanged()) << "the stored value is not the default";
}

TYPED_TEST(ProfileItemKinds, RefusedWriteLeavesItemPending)
{
    this->state->lineBased = true;
    auto item = this->Loaded(L"bad\"name");
    ASSERT_TRUE(item->IsDirty());
    item->Save(this->key);
    EXPECT_EQ(this->TakeWrites(), Writes{});
    ASSERT_NE(this->key.GetError(), nullptr);
    EXPECT_EQ(this->key.GetError()->GetCode(), static_cast<unsigned>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(item->IsDirty()) << "a refused write was taken for a saved one";
}

TYPED_TEST(ProfileItemKinds, ImportIsWrittenToTheItemsOwnKey)
{
    ZProfileKey other(this->key, L"other", true);
    TypeParam::Seed(other);
    TypeParam::Seed(this->key);
    auto item = this->Loaded();
    this->TakeWrites();
    ASSERT_TRUE(item->Import(&other));
    EXPECT_TRUE(item->IsDirty());
    item->Save(this->key);
    EXPECT_EQ(this->TakeWrites(), Writes{TypeParam::write});
}

TYPED_TEST(ProfileItemKinds, CommitMakesChangePendingAndRevertRestoresBaseline)
{
    TypeParam::Seed(this->key);
    auto item = this->Loaded();
    TypeParam::Change(*item);
    item->Commit();
    EXPECT_FALSE(item->IsChanged());
    EXPECT_TRUE(item->IsDirty());

    auto loaded = this->Loaded();
    item->Assign(*loaded);
    EXPECT_TRUE(item->IsChanged());
    item->Revert();
    EXPECT_FALSE(item->IsChanged()) << "revert did not go back to the committed value";
    this->TakeWrites();
    item->Save(this->key);
    EXPECT_EQ(this->TakeWrites(), Writes{TypeParam::write});
}

TYPED_TEST(ProfileItemKinds, DisabledItemWritesNothing)
{
    auto item = this->Loaded();
    item->SetSaveEnabled(false);
    item->Save(this->key);
    EXPECT_EQ(this->TakeWrites(), Writes{});
    EXPECT_TRUE(item->IsDirty());
}

TEST_F(ProfileItems, NumbersKeepTheBitsTheirTypeHolds)
{
    key.SetDword(L"N", 0x12345);
    ZProfileWord word(&key, L"N", 0);
    ZProfileNumber number(&key, L"N", 0);
    EXPECT_EQ(word.GetValue(), 0x2345);
    EXPECT_EQ(number.GetValue(), 0x12345ul);
}

TEST_F(ProfileItems, NumbersFromText)
{
    struct Case {
        int radix;
        const char* text;
        unsigned short word;
        unsigned long number;
    } const cases[] = {
        {16, "1f", 31, 31},
        {10, "70000", 70000 & 0xFFFF, 70000},
        {10, "-1", 0xFFFF, 0xFFFFFFFF},
        {10, "4294967295", 0xFFFF, 0xFFFFFFFF},
        {10, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ZProfileWord word(nullptr, L"N", 9, 2, c.radix);
        ZProfileNumber number(nullptr, L"N", 9, 2, c.radix);
        ASSERT_TRUE(word.LoadFromText(c.text, nullptr, nullptr));
        ASSERT_TRUE(number.LoadFromText(c.text, nullptr, nullptr));
        EXPECT_EQ(word.GetValue(), c.word);
        EXPECT_EQ(number.GetValue(), c.number);
        EXPECT_FALSE(word.IsChanged());
        EXPECT_FALSE(word.IsDirty());
    }
}

// Decodes texts that start with "enc:"; anything else is not encoded.
class PrefixConverter : public ZProfileTextConverter {
public:
    explicit PrefixConverter(unsigned failure) : failureCode(failure) {}
    bool Encode(ZString& out, const char* text, IReportMessageParams*, int) override
    {
        out = "enc:";
        out += text;
        return true;
    }
    bool Decode(ZString& out, const char* text, IReportMessageParams* error, int flags) override
    {
        EXPECT_EQ(flags, 1);
        if (std::string(text).rfind("enc:", 0) == 0) {
            out = text + 4;
            return true;
        }
        error->Reset(failureCode);
        return false;
    }

private:
    unsigned failureCode;
};

TEST_F(ProfileItems, StringFromTextThroughConverter)
{
    struct Case {
        const char* label;
        const char* text;
        unsigned failure;
        bool withConverter;
        bool loaded;
        const wchar_t* value;
    } const cases[] = {
        {"decoded", "enc:secret", ZUTILS_E_TEXT_NOT_ENCODED, true, true, L"secret"},
        {"plain text where encoded was expected", "plain", ZUTILS_E_TEXT_NOT_ENCODED, true, true, L"plain"},
        {"converter failure", "plain", ZUTILS_E_ITEM_VALUE_NOT_CONVERTIBLE, true, false, L"before"},
        {"no converter", "enc:kept", 0, false, true, L"enc:kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ZProfileString item(nullptr, L"S", L"", 2);
        item = L"before";
        PrefixConverter converter(c.failure);
        ZReportMessageParams error;
        EXPECT_EQ(item.LoadFromText(c.text, c.withConverter ? &converter : nullptr, &error), c.loaded);
        EXPECT_STREQ(item.Value(), c.value);
        if (c.loaded) {
            EXPECT_EQ(error.GetCode(), 0u);
            EXPECT_FALSE(item.IsChanged());
        } else {
            EXPECT_EQ(error.GetCode(), c.failure);
        }
    }
}

TEST_F(ProfileItems, RefusedTextIsNotWritten)
{
    state->lineBased = true;
    ZProfileString text(&key, L"S", L"");
    ZProfileStringList list(&key, L"L", ZArray<ZUnicodeString>());
    text.Commit();
    list.Commit();
    text.Save(key);
    list.Save(key);
    TakeWrites();
    text = L"two\r\nlines";
    list.Value().Add(L"ok");
    list.Value().Add(L"line\nbreak");
    text.Save(key);
    list.Save(key);
    EXPECT_EQ(TakeWrites(), Writes{});
    EXPECT_TRUE(text.IsChanged());
    EXPECT_TRUE(list.IsChanged());
    EXPECT_EQ(key.GetError()->GetCode(), static_cast<unsigned>(ERROR_INVALID_PARAMETER));
}

class HookedWord : public ZProfileWord {
public:
    using ZProfileWord::ZProfileWord;
    std::vector<std::string> calls;

protected:
    void OnBeforeSave(ZProfileKey&) override { calls.push_back("before"); }
    void OnAfterSave(ZProfileKey&) override { calls.push_back("after"); }
    void OnAfterAssign() override { calls.push_back("assign"); }
    void OnAfterRevert() override { calls.push_back("revert"); }
};

TEST_F(ProfileItems, HooksRunAroundWritesOnly)
{
    HookedWord item(&key, L"N", 3);
    item.Save(key);
    item.Save(key);
    ZProfileWord other(nullptr, L"M", 4);
    item.Assign(other);
    item.Revert();
    EXPECT_EQ(item.calls, (std::vector<std::string>{"before", "after", "assign", "revert"}));
    EXPECT_EQ(item.GetValue(), 3);
}

TEST_F(ProfileItems, AssignTakesOnlyTheSameKind)
{
    ZProfileWord word(nullptr, L"W", 1);
    ZProfileString text(nullptr, L"S", L"x");
    ZProfileWord other(nullptr, L"O", 2);
    word.Assign(text);
    EXPECT_EQ(word.GetValue(), 1);
    word.Assign(other);
    EXPECT_EQ(word.GetValue(), 2);
    EXPECT_TRUE(word.IsDirty()) << "flags changed by Assign";
    EXPECT_TRUE(word.IsChanged());
    EXPECT_STREQ(word.GetName(), L"W");
}

// Holds one number and one string for items to put and get.
class HolderExchange : public ZProfileExchange {
public:
    bool PutUnsignedShort(unsigned short value, IReportMessageParams*) override { return Put(value); }
    bool PutString(const wchar_t* value, IReportMessageParams*) override
    {
        text = value;
        return accept;
    }
    bool PutUnsignedLong(unsigned long value, IReportMessageParams*) override { return Put(value); }
    bool GetUnsignedShort(unsigned short& value, IReportMessageParams*) override
    {
        value = static_cast<unsigned short>(number);
        return accept;
    }
    bool GetString(ZUnicodeString& value, IReportMessageParams*) override
    {
        value = text;
        return accept;
    }
    bool GetUnsignedLong(unsigned long& value, IReportMessageParams*) override
    {
        value = number;
        return accept;
    }

    bool accept = true;
    unsigned long number = 0;
    ZUnicodeString text;

private:
    bool Put(unsigned long value)
    {
        number = value;
        return accept;
    }
};

TEST_F(ProfileItems, ExchangeMovesValuesBothWays)
{
    HolderExchange exchange;
    ZProfileWord word(nullptr, L"W", 0xBEEF);
    ZProfileNumber number(nullptr, L"N", 0xDEADBEEF);
    ZProfileString text(nullptr, L"S", L"hello");
    ASSERT_TRUE(word.PutTo(exchange, nullptr));
    EXPECT_EQ(exchange.number, 0xBEEFul);
    ASSERT_TRUE(number.PutTo(exchange, nullptr));
    EXPECT_EQ(exchange.number, 0xDEADBEEFul);
    ASSERT_TRUE(text.PutTo(exchange, nullptr));
    EXPECT_STREQ(exchange.text, L"hello");

    exchange.number = 12;
    exchange.text = L"back";
    ASSERT_TRUE(word.GetFrom(exchange, nullptr));
    ASSERT_TRUE(text.GetFrom(exchange, nullptr));
    EXPECT_EQ(word.GetValue(), 12);
    EXPECT_STREQ(text.Value(), L"back");

    exchange.accept = false;
    exchange.number = 99;
    exchange.text = L"refused";
    EXPECT_FALSE(number.GetFrom(exchange, nullptr));
    EXPECT_FALSE(text.GetFrom(exchange, nullptr));
    EXPECT_EQ(number.GetValue(), 0xDEADBEEFul);
    EXPECT_STREQ(text.Value(), L"back");
}

TEST_F(ProfileItems, ItemsWithoutVariantsSayNotSupported)
{
    ZProfileStringList list(nullptr, L"Hosts", ZArray<ZUnicodeString>());
    HolderExchange exchange;
    ZReportMessageParams error;
    EXPECT_FALSE(list.PutTo(exchange, &error));
    EXPECT_EQ(error.GetCode(), ZUTILS_E_ITEM_OPERATION_NOT_SUPPORTED);
    ASSERT_EQ(error.GetInserts()->size(), 1u);
    EXPECT_STREQ((*error.GetInserts())[0], L"Hosts");
    EXPECT_FALSE(list.LoadFromText("a", nullptr, &error));
}

} // namespace
