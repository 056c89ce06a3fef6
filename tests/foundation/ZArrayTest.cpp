#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zutils/ZArray.h"

namespace {

template <typename T>
std::vector<T> Contents(const ZArray<T>& array)
{
    return std::vector<T>(array.begin(), array.end());
}

ZArray<int> Numbers(size_t n)
{
    ZArray<int> array(0, 2, 0);
    for (size_t i = 0; i < n; ++i)
        array.Add(static_cast<int>(i));
    return array;
}

// Long enough to live on the heap, so a copy from freed storage shows.
std::string Long(int i)
{
    return std::string(40, static_cast<char>('a' + i));
}

} // namespace

TEST(ZArrayTest, GrowsByItsRule)
{
    struct Case {
        size_t initial, factor, increment;
        size_t adds;
        std::vector<size_t> capacities; // at construction, then after each growth
    };
    const Case cases[] = {
        {3, 2, 0, 31, {6, 14, 30, 62}},
        {0, 2, 0, 7, {0, 2, 6, 14}},
        {2, 3, 1, 8, {7, 25}},
        {0, 1, 4, 6, {0, 5, 10}},
        // A rule that would never make room still grows by one.
        {0, 0, 0, 3, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rule (" << c.initial << "," << c.factor << "," << c.increment << ")");
        ZArray<int> array(c.initial, c.factor, c.increment);
        EXPECT_EQ(array.GetCount(), 0u);
        std::vector<size_t> seen{array.GetCapacity()};
        for (size_t i = 0; i < c.adds; ++i) {
            array.Add(static_cast<int>(i));
            if (array.GetCapacity() != seen.back())
                seen.push_back(array.GetCapacity());
        }
        EXPECT_EQ(seen, c.capacities);
        ASSERT_EQ(array.GetCount(), c.adds);
        for (size_t i = 0; i < c.adds; ++i)
            EXPECT_EQ(array[i], static_cast<int>(i));
    }
}

TEST(ZArrayTest, RemoveAllFreesAndTheNextAddGrowsFromNothing)
{
    ZArray<std::string> array(3, 2, 0);
    for (int i = 0; i < 7; ++i)
        array.Add(Long(i));
    array.RemoveAll();
    EXPECT_EQ(array.GetCount(), 0u);
    EXPECT_EQ(array.GetCapacity(), 0u);
    EXPECT_EQ(array.begin(), nullptr);

    array.Add("x");
    EXPECT_EQ(array.GetCapacity(), 2u);
    EXPECT_EQ(Contents(array), std::vector<std::string>{"x"});
}

TEST(ZArrayTest, AccessAtOrPastTheCountThrows)
{
    ZArray<int> empty;
    const ZArray<int>& constEmpty = empty;
    EXPECT_THROW(empty.GetAt(0), ZArray<int>::OutOfRange);
    EXPECT_THROW(constEmpty[0], ZArray<int>::OutOfRange);

    ZArray<int> three = Numbers(3);
    const ZArray<int>& constThree = three;
    EXPECT_NO_THROW(three.GetAt(2));
    EXPECT_THROW(three.GetAt(3), ZArray<int>::OutOfRange);
    EXPECT_THROW(three[3], ZArray<int>::OutOfRange);
    EXPECT_THROW(constThree.GetAt(3), ZArray<int>::OutOfRange);
    EXPECT_THROW(three[static_cast<size_t>(-1)], ZArray<int>::OutOfRange);
    // Slots beyond the count exist in storage but are not elements.
    EXPECT_GT(three.GetCapacity(), 3u);
}

TEST(ZArrayTest, RemoveAtAndInsertAtMoveTheOthers)
{
    struct Case {
        const char* name;
        void (*op)(ZArray<int>&);
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"remove first", [](ZArray<int>& a) { a.RemoveAt(0); }, {1, 2, 3, 4}},
        {"remove middle two", [](ZArray<int>& a) { a.RemoveAt(1, 2); }, {0, 3, 4}},
        {"remove last two", [](ZArray<int>& a) { a.RemoveAt(3, 2); }, {0, 1, 2}},
        {"remove all five", [](ZArray<int>& a) { a.RemoveAt(0, 5); }, {}},
        {"remove none at end", [](ZArray<int>& a) { a.RemoveAt(5, 0); }, {0, 1, 2, 3, 4}},
        {"insert at front", [](ZArray<int>& a) { a.InsertAt(0, 9); }, {9, 0, 1, 2, 3, 4}},
        {"insert three inside", [](ZArray<int>& a) { a.InsertAt(2, 9, 3); }, {0, 1, 9, 9, 9, 2, 3, 4}},
        {"insert two at end", [](ZArray<int>& a) { a.InsertAt(5, 9, 2); }, {0, 1, 2, 3, 4, 9, 9}},
        {"insert none", [](ZArray<int>& a) { a.InsertAt(1, 9, 0); }, {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZArray<int> array = Numbers(5);
        c.op(array);
        EXPECT_EQ(Contents(array), c.expected);
    }
}

TEST(ZArrayTest, RangeErrorsOfRemoveAtAndInsertAtChangeNothing)
{
    ZArray<int> array = Numbers(5);
    EXPECT_THROW(array.RemoveAt(4, 2), ZArray<int>::OutOfRange);
    EXPECT_THROW(array.RemoveAt(6), ZArray<int>::OutOfRange);
    EXPECT_THROW(array.RemoveAt(1, static_cast<size_t>(-1)), ZArray<int>::OutOfRange);
    EXPECT_THROW(array.InsertAt(6, 9), ZArray<int>::OutOfRange);
    EXPECT_EQ(Contents(array), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ZArrayTest, InsertAtGrowsToTheLargerOfNeedAndRule)
{
    ZArray<int> array = Numbers(5); // capacity 6
    array.InsertAt(2, 9, 4);        // needs 9, rule gives 12
    EXPECT_EQ(array.GetCapacity(), 12u);
    array.InsertAt(0, 7, 20); // needs 29, rule gives 24
    EXPECT_EQ(array.GetCapacity(), 29u);
    array.InsertAt(29, 8, 10); // needs 39, rule gives 58
    EXPECT_EQ(array.GetCapacity(), 58u);
    std::vector<int> expected(20, 7);
    for (int v : {0, 1, 9, 9, 9, 9, 2, 3, 4})
        expected.push_back(v);
    expected.insert(expected.end(), 10, 8);
    EXPECT_EQ(Contents(array), expected);
}

TEST(ZArrayTest, OwnElementAsTheValueSurvivesGrowthAndShifting)
{
    struct Case {
        const char* name;
        int filled; // 6 fills a (3, 2, 0) array, so the operation must grow
        void (*op)(ZArray<std::string>&);
        std::vector<int> expected; // letters by index
    };
    const Case cases[] = {
        {"add first, room left", 5, [](ZArray<std::string>& a) { a.Add(a[0]); }, {0, 1, 2, 3, 4, 0}},
        {"add first, growing", 6, [](ZArray<std::string>& a) { a.Add(a[0]); }, {0, 1, 2, 3, 4, 5, 0}},
        {"add last, growing", 6, [](ZArray<std::string>& a) { a.Add(a[5]); }, {0, 1, 2, 3, 4, 5, 5}},
        {"insert last at front, room left", 5, [](ZArray<std::string>& a) { a.InsertAt(0, a[4]); },
         {4, 0, 1, 2, 3, 4}},
        {"insert last at front, growing", 6, [](ZArray<std::string>& a) { a.InsertAt(0, a[5]); },
         {5, 0, 1, 2, 3, 4, 5}},
        {"insert first thrice after it, room left", 3, [](ZArray<std::string>& a) { a.InsertAt(1, a[0], 3); },
         {0, 0, 0, 0, 1, 2}},
        {"insert a middle one before itself, growing", 6, [](ZArray<std::string>& a) { a.InsertAt(2, a[2], 2); },
         {0, 1, 2, 2, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZArray<std::string> array(3, 2, 0);
        for (int i = 0; i < c.filled; ++i)
            array.Add(Long(i));
        c.op(array);
        std::vector<std::string> expected;
        for (int i : c.expected)
            expected.push_back(Long(i));
        EXPECT_EQ(Contents(array), expected);
    }
}

TEST(ZArrayTest, RemovedElementsAreReleasedAtOnce)
{
    auto shared = std::make_shared<int>(1);
    ZArray<std::shared_ptr<int>> array;
    array.Add(shared);
    array.Add(shared);
    array.Add(shared);
    ASSERT_EQ(shared.use_count(), 4);
    array.RemoveAt(0, 2);
    EXPECT_EQ(shared.use_count(), 2);
    array.RemoveAll();
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(ZArrayTest, SetCapacityKeepsWhatFits)
{
    ZArray<std::string> array(0, 2, 0);
    for (int i = 0; i < 5; ++i)
        array.Add(Long(i));
    array.SetCapacity(20);
    EXPECT_EQ(array.GetCapacity(), 20u);
    EXPECT_EQ(array.GetCount(), 5u);
    array.SetCapacity(2);
    EXPECT_EQ(array.GetCapacity(), 2u);
    EXPECT_EQ(Contents(array), (std::vector<std::string>{Long(0), Long(1)}));
    array.SetCapacity(0);
    EXPECT_EQ(array.GetCount(), 0u);
    EXPECT_EQ(array.begin(), nullptr);
}

TEST(ZArrayTest, CopiesAreDeepAndMovesEmptyTheSource)
{
    ZArray<std::string> original(0, 1, 4);
    original.Add(Long(0));
    original.Add(Long(1));

    ZArray<std::string> copy(original);
    copy[0] = "changed";
    copy.Add(Long(2));
    EXPECT_EQ(Contents(original), (std::vector<std::string>{Long(0), Long(1)}));
    EXPECT_EQ(Contents(copy), (std::vector<std::string>{"changed", Long(1), Long(2)}));

    ZArray<std::string> assigned;
    assigned = original;
    assigned = assigned;
    EXPECT_EQ(Contents(assigned), Contents(original));

    ZArray<std::string> moved(std::move(original));
    EXPECT_EQ(Contents(moved), (std::vector<std::string>{Long(0), Long(1)}));
    EXPECT_EQ(original.GetCount(), 0u);
    EXPECT_EQ(original.GetCapacity(), 0u);
    // The moved-from array is still usable and keeps its growth rule.
    original.Add("again");
    EXPECT_EQ(original.GetCapacity(), 5u);

    assigned = std::move(moved);
    EXPECT_EQ(Contents(assigned), (std::vector<std::string>{Long(0), Long(1)}));
    EXPECT_EQ(moved.GetCount(), 0u);
}

namespace {

// Like the library's strings: moving into a new object cannot fail, but a
// move assignment may have to copy (to keep a sensitive target wiping).
struct Counted {
    static inline int copies = 0;
    int value = 0;
    Counted() = default;
    explicit Counted(int v) : value(v) {}
    Counted(const Counted& other) : value(other.value) { ++copies; }
    Counted(Counted&& other) noexcept : value(other.value) { other.value = -1; }
    Counted& operator=(const Counted& other)
    {
        value = other.value;
        ++copies;
        return *this;
    }
    Counted& operator=(Counted&& other) noexcept(false)
    {
        value = other.value;
        other.value = -1;
        return *this;
    }
};

} // namespace

TEST(ZArrayTest, GrowthMovesElementsWhoseMoveAssignmentMayThrow)
{
    // (1, 2, 0) holds 126 after five growths, so the insertion grows too.
    constexpr int kFull = 126;
    ZArray<Counted> array(1, 2, 0);
    for (int i = 0; i < kFull; ++i)
        array.Add(Counted(i));
    ASSERT_EQ(array.GetCapacity(), static_cast<size_t>(kFull));
    EXPECT_EQ(Counted::copies, 0);
    array.InsertAt(1, Counted(-5));
    EXPECT_EQ(Counted::copies, 2) << "only the inserted value is copied: held, then put in place";
    ASSERT_EQ(array.GetCount(), static_cast<size_t>(kFull) + 1);
    EXPECT_EQ(array[1].value, -5);
    for (int i = 0; i < kFull; ++i)
        ASSERT_EQ(array[static_cast<size_t>(i < 1 ? i : i + 1)].value, i);
}
