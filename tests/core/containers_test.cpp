// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/containers.h"
#include "core/containertypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vestrel {
namespace {

// Drives the vectors, the set and the map through their edge cases and compares them with literal
// values or standard containers. ExpectRaises runs an action and demands both the exception type
// and its exact message; an exception of an unrelated type passes through it and fails the test.
// Object lifetimes are followed through Tracked, whose destructor adds its id to a list held by
// the test, so that list must outlive the objects. The random tests use fixed seeds and so repeat
// the same sequence in each run.
template <typename E, typename F>
void ExpectRaises(F action, const std::string& message)
{
    try {
        action();
        ADD_FAILURE() << "nothing raised, expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(e.message(), message);
    }
}

TEST(TVectorTest, IndexChecksFollowCapacityAndCount)
{
    TVector_int32 v(4);
    v.PushBack(7);
    v.PushBack(8);
    // Slots between the count and the capacity are reachable without error.
    EXPECT_EQ(v.Get(2), 0);
    // Storing above the count is allowed within the capacity of 4, but does not raise the count.
    v.Set(3, 9);
    EXPECT_EQ(v.Get(3), 9);
    EXPECT_EQ(v.Count(), 2u);

    ExpectRaises<EBadIndex>([&] { v.Get(4); }, "Bad index passed to vector get!");
    ExpectRaises<EBadIndex>([&] { v.Set(4, 1); }, "Bad index passed to vector set!");
    // Deleting is bounded by the count, here 2, and not by the capacity as Get and Set are. The
    // message speaks of "set" all the same.
    ExpectRaises<EBadIndex>([&] { v.DeleteAt(2); }, "Bad index passed to vector set!");
    v.Clear();
    ExpectRaises<EInvalidOperation>([&] { v.PopBack(); }, "vector is empty!");
    // Clear drops the items but keeps the storage.
    EXPECT_EQ(v.Capacity(), 4u);
}

TEST(TVectorTest, PushBackDoublesAndDeleteAtShifts)
{
    TVector_uint64 v(2);
    // PushBack returns the index of the new item. The capacity doubles when full: from 2 to 4 at
    // the third push and to 8 at the fifth.
    for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(v.PushBack(i * 10), i);
    EXPECT_EQ(v.Capacity(), 8u);
    v.DeleteAt(1);
    EXPECT_EQ(std::vector<uint64_t>(v.begin(), v.end()), (std::vector<uint64_t>{0, 20, 30, 40}));
    EXPECT_EQ(v.PopBack(), 40u);

    uint32_t index = 99;
    EXPECT_TRUE(v.IndexOf(30, index));
    EXPECT_EQ(index, 2u);
    // The value popped is still in its slot but no longer below the count.
    EXPECT_FALSE(v.IndexOf(40, index));
    // A failed search sets the index to 0, which is also a valid position, so only the return
    // value tells the two apart.
    EXPECT_EQ(index, 0u);

    // Doubling zero would stay at zero, so growth from an empty capacity must give at least one
    // slot.
    TVector_Pointer empty(0);
    EXPECT_EQ(empty.PushBack(nullptr), 0u);
    EXPECT_EQ(empty.Capacity(), 1u);
}

TEST(TVectorTest, ShrinkingTheCapacityNeverLeavesTheCountBeyondIt)
{
    TVector_int32 v(8);
    for (int i = 0; i < 6; ++i) v.PushBack(i);
    // Items 3, 4 and 5 are cut off and the count falls with the capacity. The next push then finds
    // the vector full, doubles it to 6 and lands at index 3.
    v.SetCapacity(3);
    EXPECT_EQ(v.Count(), 3u);
    EXPECT_EQ(v.PushBack(42), 3u);
    EXPECT_EQ(v.Get(3), 42);
    EXPECT_EQ(v.Capacity(), 6u);
}

TEST(TVectorTest, SortFollowsTheAtOrAfterComparator)
{
    std::mt19937 random(1234);
    std::vector<int32_t> input(5000);
    for (auto& x : input) x = static_cast<int32_t>(random() % 300);  // many equal items
    TVector_int32 v(2);
    for (int32_t x : input) v.PushBack(x);

    // The comparator answers whether a belongs at or after b, so it is true for equal items,
    // unlike the strict "less than" of std::sort. With >= the order is ascending, with <=
    // descending.
    v.Sort([](int32_t a, int32_t b) { return a >= b; });
    std::vector<int32_t> expected = input;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(std::vector<int32_t>(v.begin(), v.end()), expected);

    v.Sort([](int32_t a, int32_t b) { return a <= b; });
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(std::vector<int32_t>(v.begin(), v.end()), expected);
    EXPECT_EQ(v.Count(), input.size());
}

TEST(TVectorTest, SortOfEqualKeysKeepsEveryItem)
{
    struct Item {
        int key;
        int tag;
    };
    TVector<Item> v(4);
    for (int i = 0; i < 1000; ++i) v.PushBack({5, i});
    // All keys are equal, so the comparator is true for each pair in both directions, a case that
    // could send a partition loop past its ends.
    v.Sort([](const Item& a, const Item& b) { return a.key >= b.key; });
    std::vector<int> tags;
    for (const Item& item : v) tags.push_back(item.tag);
    // The order among equal items is left open, so the tags are sorted first; a lost or doubled
    // item then shows up as tags[i] differing from i.
    std::sort(tags.begin(), tags.end());
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(tags[i], i);
}

// Counts how many objects of its kind were destroyed.
struct Tracked {
    explicit Tracked(int id, std::vector<int>* destroyed) : id(id), destroyed(destroyed) {}
    ~Tracked() { destroyed->push_back(id); }
    int id;
    std::vector<int>* destroyed;
};

std::vector<int> Ids(const TManagedVector<Tracked>& v)
{
    std::vector<int> ids;
    // Walks only up to the count and shows an empty slot as -1.
    for (Tracked* t : v) ids.push_back(t ? t->id : -1);
    return ids;
}

TEST(TManagedVectorTest, PackAndFreeAndShift)
{
    std::vector<int> destroyed;
    TManagedVector<Tracked> v(8);
    // Raising the count gives five empty slots; filling 0, 3 and 4 leaves a gap of two for Pack to
    // close.
    v.SetCount(5);
    v.Set(0, new Tracked(1, &destroyed));
    v.Set(3, new Tracked(2, &destroyed));
    v.Set(4, new Tracked(3, &destroyed));
    v.modified = false;
    v.Pack();
    EXPECT_EQ(Ids(v), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(destroyed.empty());
    // Packing moves pointers without dropping an object, and it leaves the flag as it was.
    EXPECT_FALSE(v.modified);

    v.FreeAndShift(0);
    EXPECT_EQ(destroyed, std::vector<int>{1});
    EXPECT_EQ(Ids(v), (std::vector<int>{2, 3}));
    // The slot freed by the shift must be null. The vector also frees objects above its count, so
    // a pointer left there would be deleted twice.
    EXPECT_EQ(v.Get(2), nullptr);
    EXPECT_TRUE(v.modified);
    ExpectRaises<EBadIndex>([&] { v.FreeAndShift(2); }, "Bad index passed to vector freeandshift!");
}

TEST(TManagedVectorTest, FreesWhatItDropsOnlyWhileOwning)
{
    std::vector<int> destroyed;
    {
        TManagedVector<Tracked> v(2);
        Tracked* a = new Tracked(1, &destroyed);
        v.PushBack(a);
        v.Set(0, a);  // storing the same object again must not free it
        EXPECT_TRUE(destroyed.empty());
        // Replacing a different object frees the old one, so 1 is the first id in the list.
        v.Set(0, new Tracked(2, &destroyed));
        v.PushBack(new Tracked(3, &destroyed));
        v.PushBack(new Tracked(4, &destroyed));
        // PopBack hands the object over to the caller, while DeleteLast below frees it. That is
        // why 3 is in the list and 4 is not.
        std::unique_ptr<Tracked> taken(v.PopBack());
        EXPECT_EQ(taken->id, 4);
        v.DeleteLast();
        EXPECT_EQ(destroyed, (std::vector<int>{1, 3}));

        v.PushBack(new Tracked(5, &destroyed));
        v.PushBack(new Tracked(6, &destroyed));
        // The vector holds 2, 5 and 6; cutting it to two slots frees the last one.
        v.SetCapacity(2);
        EXPECT_EQ(destroyed, (std::vector<int>{1, 3, 6}));
        EXPECT_EQ(Ids(v), (std::vector<int>{2, 5}));

        // Object 5 now has two holders, as Get leaves the pointer in its slot. Ownership is
        // switched off before the slot is overwritten, or the object would be freed twice.
        std::unique_ptr<Tracked> five(v.Get(1));
        Tracked kept(7, &destroyed);
        v.ownsObjects = false;
        v.Set(1, &kept);
        // The slot must be empty before ownership is switched on again, because kept lives on the
        // stack and must not be deleted by the vector.
        v.Set(1, nullptr);
        EXPECT_EQ(destroyed.size(), 3u);
        v.ownsObjects = true;
    }
    // Leaving the scope: kept, five, taken, then the vector frees object 2.
    EXPECT_EQ(destroyed, (std::vector<int>{1, 3, 6, 7, 5, 4, 2}));
    ExpectRaises<EInvalidOperation>(
        [] {
            TManagedVector<Tracked> empty(1);
            empty.DeleteLast();
        },
        "vector is empty!");
}

TEST(TManagedVectorTest, ObjectsStoredBeyondTheCountAreFreedWithTheVector)
{
    std::vector<int> destroyed;
    {
        TManagedVector<Tracked> v(4);
        v.PushBack(new Tracked(1, &destroyed));
        // Slot 3 is within the capacity but above the count of 1, and the vector is still
        // responsible for the object in it.
        v.Set(3, new Tracked(2, &destroyed));
        EXPECT_EQ(v.Count(), 1u);
        EXPECT_EQ(v.Get(3)->id, 2);
    }
    EXPECT_EQ(destroyed, (std::vector<int>{1, 2}));

    destroyed.clear();
    TManagedVector<Tracked> cleared(4);
    cleared.Set(2, new Tracked(3, &destroyed));
    // The count is already 0 here, yet Clear has to free the object in slot 2 and empty the slot.
    cleared.Clear();
    EXPECT_EQ(destroyed, (std::vector<int>{3}));
    EXPECT_EQ(cleared.Get(2), nullptr);
}

TEST(TIDVectorTest, RecordsWithIdsAndRecordVector)
{
    struct Entry {
        std::string name;
        int64_t size;
    };
    TIDVector<Entry> v(1);
    v.PushBack({"alpha", 1}, 100);
    v.PushBack({"beta", 2}, -7);
    // The id 100 is used twice; IndexOfID returns the first position.
    v.PushBack({"gamma", 3}, 100);
    Entry out;
    v.Get(1, out);
    EXPECT_EQ(out.name, "beta");
    EXPECT_EQ(v.GetID(1), -7);
    EXPECT_EQ(v.IndexOfID(100), 0);
    EXPECT_EQ(v.IndexOfID(5), -1);
    // Three pushes into one slot: 1, then 2, then 4. Index 3 is therefore unused but still within
    // bounds, and index 4 is not.
    EXPECT_EQ(v.Capacity(), 4u);
    EXPECT_EQ(v.GetID(3), 0);  // unused slot
    ExpectRaises<EBadIndex>([&] { v.GetID(4); }, "Bad index passed to vector get!");

    struct Extent {
        uint32_t start, count;
    };
    TRecordVector<Extent> extents(2);
    extents.PushBack({10, 4});
    Extent e{};
    extents.Get(0, e);
    EXPECT_EQ(e.start, 10u);
    EXPECT_EQ(e.count, 4u);
    ExpectRaises<EBadIndex>([&] { extents.Get(2, e); }, "Bad index passed to vector get!");
}

TEST(TSetMapTest, AgreeWithReferenceContainersUnderRandomOperations)
{
    std::mt19937_64 random(42);
    TSet_uint64 set;
    std::set<uint64_t> refSet;
    // The constructor argument is what Get returns for a key that is absent.
    TMap<uint32_t, uint32_t> map(0xDEAD);
    std::map<uint32_t, uint32_t> refMap;
    for (int step = 0; step < 20000; ++step) {
        // With 2000 possible keys over 20000 steps, many operations hit a key that is already
        // there, or remove one that is not.
        const uint64_t key = random() % 2000;
        const uint32_t mkey = static_cast<uint32_t>(random() % 2000);
        set.Add(key);
        refSet.insert(key);
        switch (random() % 3) {
            case 0:
                map.Put(mkey, static_cast<uint32_t>(step));
                refMap[mkey] = static_cast<uint32_t>(step);
                break;
            case 1:
                map.Remove(mkey);
                refMap.erase(mkey);
                break;
            default: {
                auto it = refMap.find(mkey);
                ASSERT_EQ(map.Get(mkey), it == refMap.end() ? 0xDEADu : it->second);
                ASSERT_EQ(map.Contains(mkey), it != refMap.end());
            }
        }
        // Probes reach 2099, so some ask for keys that can never have been added.
        const uint64_t probe = random() % 2100;
        ASSERT_EQ(set.Contains(probe), refSet.count(probe) == 1);
    }
    EXPECT_EQ(set.Count(), static_cast<int32_t>(refSet.size()));
    ASSERT_EQ(map.Count(), static_cast<int32_t>(refMap.size()));

    std::vector<std::pair<uint32_t, uint32_t>> walked;
    EXPECT_TRUE(map.ForEach([&](uint32_t k, uint32_t& v) {
        walked.emplace_back(k, v);
        return true;
    }));
    const std::vector<std::pair<uint32_t, uint32_t>> expected(refMap.begin(), refMap.end());
    // std::map walks in ascending key order, so this comparison checks the order of ForEach as
    // well as its contents.
    EXPECT_EQ(walked, expected);
}

TEST(TSetMapTest, ForEachStopsAndChangesValuesInPlace)
{
    TMap<std::string, std::string> map("none");
    // As a signed char the byte 0xE9 would be negative and come first; compared as unsigned it
    // follows all the letters.
    for (const char* key : {"b", "a", "\xE9t\xE9", "B", "c"}) map.Put(key, std::string("v") + key);
    map.Put("a", "first");
    EXPECT_EQ(map.Count(), 5);
    EXPECT_EQ(map.Get("zz"), "none");

    // Byte order: upper case before lower case, bytes above 0x7F last.
    std::vector<std::string> keys;
    int visits = 0;
    // The callback returns false on its third visit, which ends the walk and becomes the result of
    // ForEach.
    EXPECT_FALSE(map.ForEach([&](const std::string& k, std::string& v) {
        keys.push_back(k);
        v += "!";
        return ++visits < 3;
    }));
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
    // After an early stop the map still names the entry it stopped at, with the value as the
    // callback left it.
    EXPECT_EQ(map.lastKey, "b");
    EXPECT_EQ(map.lastValue, "vb!");
    EXPECT_EQ(map.Get("a"), "first!");
    EXPECT_EQ(map.Get("c"), "vc");

    keys.clear();
    map.ForEach([&](const std::string& k, std::string&) {
        keys.push_back(k);
        return true;
    });
    EXPECT_EQ(keys.back(), "\xE9t\xE9");

    TMap<uint64_t, void*> empty(nullptr);
    // With no entries the callback is never asked, so the walk counts as complete.
    EXPECT_TRUE(empty.ForEach([](uint64_t, void*&) { return false; }));
}

TEST(TSetMapTest, ObjectKeysFollowTheirAddresses)
{
    int objects[3];
    TMap<int*, int> map(-1);
    // The keys go in out of order. Elements of one array have rising addresses, so the walk must
    // give 0, 1, 2.
    map.Put(&objects[2], 2);
    map.Put(&objects[0], 0);
    map.Put(&objects[1], 1);
    std::vector<int> order;
    map.ForEach([&](int*, int& v) {
        order.push_back(v);
        return true;
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(ObjectLessThan(&objects[0], &objects[1]));
    EXPECT_FALSE(ObjectLessThan(&objects[1], &objects[1]));
}

}  // namespace
}  // namespace vestrel
