// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/hashtable64.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>

namespace vestrel {
namespace {

// Exercises a hash table that maps non-negative 64-bit keys to untyped pointers, from growth and
// duplicate keys through removal and cursor use to a random comparison with std::unordered_map.
// Small integers are cast to pointers that serve as recognisable tags and are compared but not
// dereferenced. Number 0 would become nullptr, which the table also returns for a miss, so tests
// that tell hit from miss by value number their entries from 1. Lookups and walks share one cursor
// inside the table, so the order of calls matters wherever the current entry is read, replaced or
// deleted.
void* Value(intptr_t n)
{
    return reinterpret_cast<void*>(n);
}

// An exception of another type is not caught here and fails the test through the framework.
template <typename F>
void ExpectHashError(F action, const std::string& message)
{
    try {
        action();
        ADD_FAILURE() << "nothing raised, expected: " << message;
    } catch (const EHashTableError& e) {
        EXPECT_EQ(e.message(), message);
    }
}

TEST(THashTable64Test, GrowsBeforeTheLoadReachesItsBound)
{
    THashTable64 table(4);
    table.Add(Value(1), 10);
    table.Add(Value(2), 20);
    EXPECT_EQ(table.Capacity(), 4);
    table.Add(Value(3), 30);  // round(4 x 0.8) = 3
    EXPECT_EQ(table.Capacity(), 8);
    // Multiples of 7919 from 0 up never equal 10, 20 or 30, so Put adds 1000 entries to the three
    // present. 1003 entries need a capacity above 1003 / 0.8 = 1253.75.
    for (int64_t key = 0; key < 1000; ++key) table.Put(Value(key + 100), key * 7919);
    EXPECT_EQ(table.Count(), 1003);
    EXPECT_LT(table.Count(), table.Capacity() * 0.8);
    EXPECT_EQ(table.Find(30), Value(3));
    EXPECT_EQ(table.Find(999 * 7919), Value(1099));
}

TEST(THashTable64Test, DuplicateKeysAreWalkedInPlacementOrder)
{
    THashTable64 table(16);
    table.Add(Value(1), 5);
    // Placed between the two entries of key 5, this one must not turn up while key 5 is walked.
    table.Add(Value(9), 21);
    table.Add(Value(2), 5);
    EXPECT_EQ(table.FindFirst(5), Value(1));
    EXPECT_EQ(table.FindNext(5), Value(2));
    EXPECT_EQ(table.FindNext(5), nullptr);
    EXPECT_EQ(table.FindFirst(6), nullptr);
    EXPECT_EQ(table.FindNext(6), nullptr);

    // Put replaces the first entry of a key and adds nothing.
    table.Put(Value(3), 5);
    EXPECT_EQ(table.Count(), 3);
    EXPECT_EQ(table.FindFirst(5), Value(3));
    EXPECT_EQ(table.FindNext(5), Value(2));
}

TEST(THashTable64Test, RemovedSlotsKeepLaterKeysReachable)
{
    // Keys that share a start slot form one probe run; removing the head of
    // the run must leave the others findable.
    THashTable64 table(64);
    std::map<int32_t, std::vector<int64_t>> byStart;
    int64_t key = 0;
    // Consecutive keys are grouped by start slot until one slot has three. With 64 slots that
    // takes at most 2 x 64 + 1 = 129 keys.
    while (true) {
        auto& run = byStart[table.Hash(key)];
        run.push_back(key++);
        if (run.size() == 3) break;
    }
    // The key was incremented after it was stored, so key - 1 is the one that completed the run.
    const std::vector<int64_t> run = byStart[table.Hash(key - 1)];
    // Key 0 may be in the run, and k + 1 keeps its value from being nullptr.
    for (int64_t k : run) table.Add(Value(k + 1), k);
    EXPECT_EQ(table.Remove(run[0]), Value(run[0] + 1));
    EXPECT_EQ(table.Remove(run[0]), nullptr);
    EXPECT_EQ(table.Find(run[2]), Value(run[2] + 1));
    EXPECT_EQ(table.Find(run[1]), Value(run[1] + 1));
    EXPECT_EQ(table.Count(), 2);
    EXPECT_GT(table.Collisions(), 0);
}

TEST(THashTable64Test, NegativeKeysAndCapacities)
{
    THashTable64 table(4);
    // Find, Add and Put pass over a negative key quietly, while Remove and Hash raise an error for
    // it.
    EXPECT_EQ(table.Find(-5), nullptr);
    EXPECT_EQ(table.Add(Value(1), -5), nullptr);
    table.Put(Value(1), -5);
    EXPECT_EQ(table.Count(), 0);
    ExpectHashError([&] { table.Remove(-5); }, "Keys must be positive");
    ExpectHashError([&] { table.Hash(-1); }, "Keys must be positive");

    // 6 is no power of two; 0x8000000 is one (2^27) and is refused for its size.
    for (int32_t capacity : {0, -4, 6, 0x8000000})
        ExpectHashError([&] { THashTable64 bad(capacity); }, "Invalid capacity");
    THashTable64 full(8);
    // Entries with a null value count too. Four of them do not fit capacity 4, whose bound is
    // round(4 x 0.8) = 3.
    for (int64_t k = 0; k < 4; ++k) full.Add(nullptr, k);
    ExpectHashError([&] { full.SetCapacity(4); }, "Invalid capacity");
    full.SetCapacity(16);
    EXPECT_EQ(full.Count(), 4);
    EXPECT_EQ(full.Capacity(), 16);
}

TEST(THashTable64Test, CursorOperationsActOnlyOnAnEntry)
{
    THashTable64 table(8);
    EXPECT_EQ(table.First(), nullptr);
    EXPECT_EQ(table.DeleteCurrent(), nullptr);
    EXPECT_EQ(table.GetCurrentValue(), nullptr);

    table.Add(Value(1), 1);
    table.Add(Value(2), 2);
    table.Find(77);  // cursor on an empty slot
    table.SetCurrentValue(Value(9));
    EXPECT_EQ(table.DeleteCurrent(), nullptr);
    EXPECT_EQ(table.Count(), 2);

    std::set<void*> seen;
    // The walk ends at the first nullptr, so it relies on non-null values. Replacing the current
    // value does not disturb it, and seen holds Value(2) because the insert comes before the
    // replacement.
    for (void* v = table.First(); v; v = table.Next()) {
        seen.insert(v);
        if (v == Value(2)) table.SetCurrentValue(Value(20));
    }
    EXPECT_EQ(seen, (std::set<void*>{Value(1), Value(2)}));
    EXPECT_EQ(table.Find(2), Value(20));
    // Find left the cursor on key 2, which is what gets deleted.
    EXPECT_EQ(table.DeleteCurrent(), Value(20));
    EXPECT_EQ(table.DeleteCurrent(), nullptr);  // already deleted
    EXPECT_EQ(table.Count(), 1);

    table.Clear();
    EXPECT_EQ(table.Count(), 0);
    EXPECT_EQ(table.GetCurrentValue(), nullptr);
    EXPECT_EQ(table.FindNext(1), nullptr);
    EXPECT_EQ(table.Next(), nullptr);
    EXPECT_EQ(table.Find(1), nullptr);
}

// Random Put/Find/Remove against std::unordered_map, with keys from a small
// space so that runs, deleted marks and growth all occur.
TEST(THashTable64Test, AgreesWithUnorderedMapUnderRandomOperations)
{
    for (uint32_t seed : {3u, 99u}) {
        SCOPED_TRACE(seed);
        std::mt19937_64 random(seed);
        THashTable64 table(4);
        std::unordered_map<int64_t, intptr_t> model;
        for (int step = 1; step <= 40000; ++step) {
            // Seed 3 uses the dense keys 0 to 2999; the other seed spreads them to about 8 x
            // 10^11, so bits above the lower 32 take part.
            const int64_t key = static_cast<int64_t>(random() % 3000) * (seed == 3 ? 1 : 0x10000001);
            switch (random() % 4) {
                case 0:
                case 1:
                    // Steps start at 1, so a nullptr result can stand for an absent key.
                    table.Put(Value(step), key);
                    model[key] = step;
                    break;
                case 2: {
                    void* removed = table.Remove(key);
                    auto it = model.find(key);
                    ASSERT_EQ(removed, it == model.end() ? nullptr : Value(it->second));
                    if (it != model.end()) model.erase(it);
                    break;
                }
                default: {
                    auto it = model.find(key);
                    ASSERT_EQ(table.Find(key), it == model.end() ? nullptr : Value(it->second)) << "key " << key;
                }
            }
            ASSERT_EQ(table.Count(), static_cast<int64_t>(model.size()));
        }
        // A multiset also exposes an entry that the walk returns twice.
        std::multiset<void*> walked;
        for (void* v = table.First(); v; v = table.Next()) walked.insert(v);
        std::multiset<void*> expected;
        for (const auto& [k, v] : model) expected.insert(Value(v));
        EXPECT_EQ(walked, expected);
    }
}

}  // namespace
}  // namespace vestrel
