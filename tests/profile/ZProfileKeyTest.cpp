#include <gtest/gtest.h>

#include <memory>

#include "ZMemoryProfile.h"
#include "zutils/ZProfileKey.h"
#include "zutils/ZProfileKeyIterator.h"
#include "zutils/ZProfileStore.h"

namespace {

class ProfileKeys : public ::testing::Test {
protected:
    std::shared_ptr<ZMemoryState> state = std::make_shared<ZMemoryState>();
    ZMemoryFactory factory{state};
    ZProfileStore store{&factory};
    ZProfileKey& root = store.GetRootKey();
};

ZArray<ZUnicodeString> List(std::initializer_list<const wchar_t*> texts)
{
    ZArray<ZUnicodeString> list;
    for (const wchar_t* text : texts)
        list.Add(text);
    return list;
}

TEST_F(ProfileKeys, CopyTakesEveryValueAndSubkey)
{
    ZProfileKey source(root, L"source", true);
    ZProfileKey destination(root, L"destination", true);
    const unsigned char bytes[] = {0, 0xFF, 7};
    source.SetDword(L"Port", 22);
    source.SetString(L"Host", L"example");
    source.SetBinary(L"Empty", bytes, 0);
    source.SetBinary(L"Key", bytes, sizeof(bytes));
    source.SetStringList(L"List", List({L"a", L"", L"b"}));
    {
        ZProfileKey child(source, L"child", true);
        ZProfileKey grandchild(child, L"grandchild", true);
        grandchild.SetDword(L"Depth", 2);
    }
    ASSERT_TRUE(ZProfileKey::Copy(destination, source));

    const ZMemoryNode& copied = *state->root->subkeys.at(L"destination");
    ASSERT_EQ(copied.values.size(), 5u);
    EXPECT_EQ(copied.values.at(L"Port").number, 22ul);
    EXPECT_STREQ(copied.values.at(L"Host").text, L"example");
    EXPECT_EQ(copied.values.at(L"Empty").type, 2u);
    EXPECT_TRUE(copied.values.at(L"Empty").bytes.empty());
    EXPECT_EQ(copied.values.at(L"Key").bytes, std::vector<unsigned char>(bytes, bytes + sizeof(bytes)));
    ASSERT_EQ(copied.values.at(L"List").list.GetCount(), 3u);
    EXPECT_STREQ(copied.values.at(L"List").list[1], L"");
    EXPECT_EQ(copied.subkeys.at(L"child")->subkeys.at(L"grandchild")->values.at(L"Depth").number, 2ul);
}

TEST_F(ProfileKeys, CopyStopsAtTheFirstUnreadableValue)
{
    ZProfileKey source(root, L"source", true);
    ZProfileKey destination(root, L"destination", true);
    source.SetDword(L"A", 1);
    source.SetDword(L"B", 2);
    source.SetDword(L"C", 3);
    state->unreadable.insert(L"B");
    EXPECT_FALSE(ZProfileKey::Copy(destination, source));
    const ZMemoryNode& copied = *state->root->subkeys.at(L"destination");
    EXPECT_EQ(copied.values.count(L"A"), 1u);
    EXPECT_EQ(copied.values.count(L"B"), 0u);
    EXPECT_EQ(copied.values.count(L"C"), 0u);
}

TEST_F(ProfileKeys, FailedReadsLeaveTheCallersVariables)
{
    unsigned long number = 17;
    EXPECT_FALSE(root.GetDword(L"missing", number));
    EXPECT_EQ(number, 17ul);

    const unsigned char bytes[] = {1};
    root.SetBinary(L"Huge", bytes, sizeof(bytes));
    state->reportedBinarySize = size_t{1} << 32;
    unsigned long size = 5;
    EXPECT_FALSE(root.GetBinary(L"Huge", nullptr, size)) << "a size past 32 bits was cut short";
    EXPECT_EQ(size, 5ul);
    EXPECT_EQ(root.GetError()->GetCode(), static_cast<unsigned>(ERROR_ARITHMETIC_OVERFLOW));
}

TEST_F(ProfileKeys, SubkeysAndIteratorsOutliveTheirParent)
{
    auto parent = std::make_unique<ZProfileKey>(root, L"parent", true);
    auto child = std::make_unique<ZProfileKey>(*parent, L"child", true);
    child->SetDword(L"Kept", 1);
    ZProfileKeyIterator values(*child, true);
    parent.reset();
    child.reset();
    ZUnicodeString name;
    unsigned type = 9;
    ASSERT_TRUE(values.Next(name, type));
    EXPECT_STREQ(name, L"Kept");
    EXPECT_EQ(type, 0u);
    EXPECT_FALSE(values.Next(name));
}

TEST_F(ProfileKeys, ValueTypesComeFromTheBackendsListing)
{
    const unsigned char bytes[] = {1};
    root.SetDword(L"Port", 22);
    root.SetString(L"Host", L"h");
    root.SetBinary(L"Key", bytes, sizeof bytes);
    root.SetStringList(L"Hosts", List({L"a"}));
    const struct {
        const wchar_t* name;
        unsigned type;
    } held[] = {{L"Port", 0}, {L"Host", 1}, {L"Key", 2}, {L"Hosts", 3}};
    for (const auto& value : held) {
        unsigned type = 9;
        EXPECT_TRUE(root.GetValueType(value.name, type)) << testing::PrintToString(std::wstring(value.name));
        EXPECT_EQ(type, value.type);
    }
    unsigned type = 9;
    EXPECT_FALSE(root.GetValueType(L"port", type));
    EXPECT_FALSE(root.GetValueType(L"Absent", type));
    EXPECT_FALSE(root.GetValueType(nullptr, type));
    EXPECT_EQ(type, 9u);
}

// A backend that does not write on request must not claim it did.
TEST_F(ProfileKeys, SaveOfABackendWithoutOneFails)
{
    root.SetDword(L"Port", 22);
    EXPECT_FALSE(root.Save());
    EXPECT_EQ(root.GetError()->GetCode(), static_cast<unsigned>(ERROR_NOT_SUPPORTED));
}

TEST(ProfileStore, WithoutABackendEveryOperationFails)
{
    ZProfileStore store(nullptr);
    ZProfileKey& root = store.GetRootKey();
    EXPECT_FALSE(root.IsOpen());
    EXPECT_EQ(root.GetError(), nullptr);
    EXPECT_FALSE(root.SetDword(L"A", 1));
    unsigned type = 9;
    EXPECT_FALSE(root.GetValueType(L"A", type));
    EXPECT_EQ(type, 9u);
    EXPECT_FALSE(root.Save());
    ZProfileKey child(root, L"child", true);
    EXPECT_FALSE(child.IsOpen());
    ZProfileKeyIterator subkeys(root, false);
    ZUnicodeString name;
    EXPECT_FALSE(subkeys.Next(name));
    IReportMessageParams* record = reinterpret_cast<IReportMessageParams*>(1);
    EXPECT_FALSE(root.CheckNameLength(L"x", &record));
    EXPECT_EQ(record, nullptr);
}

TEST(ProfileStore, RootKeyIsGoneBeforeItsBackendStore)
{
    auto state = std::make_shared<ZMemoryState>();
    ZMemoryFactory factory(state);
    {
        ZProfileStore store(&factory);
        EXPECT_TRUE(state->rootKeyAlive);
    }
    EXPECT_FALSE(state->rootKeyAlive);
    EXPECT_FALSE(state->storeOutlivedByRoot);
}

} // namespace
