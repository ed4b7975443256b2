// SPDX-License-Identifier: GPL-3.0-or-later
// Sorting a million items in the shapes that break naive quicksorts
// (sorted, reversed, all equal), merging block ranges in and out of order,
// and the 64-bit hash table under insert and lookup.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "core/containertypes.h"
#include "core/hashtable64.h"
#include "core/ranges.h"

namespace {

using vestrel::TVector_int32;

// These values travel as integer benchmark arguments and are cast back to choose the input that
// the sort receives. The other benchmarks time appending to a vector, adding and finding ranges,
// and filling and querying a hash table. Random input comes from fixed seeds, so runs are
// repeatable, and the containers that are modified are built anew in each iteration so that no
// work carries over.
enum Shape { kSorted, kReversed, kEqual, kRandom };

// For n = 4, kReversed gives 4, 3, 2, 1. The random shape casts 32 random bits to a signed value,
// so negative items occur too.
std::vector<int32_t> Items(Shape shape, int32_t n)
{
    std::vector<int32_t> items(n);
    std::mt19937 random(5);
    for (int32_t i = 0; i < n; ++i) {
        switch (shape) {
            case kSorted: items[i] = i; break;
            case kReversed: items[i] = n - i; break;
            case kEqual: items[i] = 7; break;
            case kRandom: items[i] = static_cast<int32_t>(random()); break;
        }
    }
    return items;
}

void BM_VectorSort(benchmark::State& state)
{
    const auto items = Items(static_cast<Shape>(state.range(0)), static_cast<int32_t>(state.range(1)));
    for (auto _ : state) {
        // Sorting changes the vector in place, so it is refilled off the clock each time;
        // otherwise later iterations would get input that is already sorted.
        state.PauseTiming();
        TVector_int32 v(16);
        for (int32_t x : items) v.PushBack(x);
        state.ResumeTiming();
        // Equal items compare as true, so for kEqual every comparison holds. std::sort requires a
        // strict order and would not accept this one.
        v.Sort([](int32_t a, int32_t b) { return a >= b; });
        benchmark::DoNotOptimize(v.Get(0));
    }
    state.SetItemsProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_VectorSort)
    ->ArgNames({"shape", "n"})
    ->Args({kSorted, 1'000'000})
    ->Args({kReversed, 1'000'000})
    ->Args({kEqual, 1'000'000})
    ->Args({kRandom, 1'000'000})
    ->Unit(benchmark::kMillisecond);

void BM_VectorPushBack(benchmark::State& state)
{
    for (auto _ : state) {
        // Construction and destruction lie inside the timed loop and count towards the result.
        TVector_int32 v(2);
        for (int32_t i = 0; i < state.range(0); ++i) v.PushBack(i);
        benchmark::DoNotOptimize(v.Count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VectorPushBack)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Separate ranges with a gap between them, added in ascending order (a
// disk walked front to back) or shuffled (a FAT chain's clusters).
void BM_RangeAdd(benchmark::State& state)
{
    const int64_t n = state.range(1);
    std::vector<int64_t> starts(n);
    // Starts lie 10 apart and each range is added as first to first + 4: 0 to 4, 10 to 14, and so
    // on.
    for (int64_t i = 0; i < n; ++i) starts[i] = i * 10;
    // The shuffle happens once, untimed, so every iteration adds in the same order.
    if (state.range(0) == 1) std::shuffle(starts.begin(), starts.end(), std::mt19937(9));
    for (auto _ : state) {
        vestrel::TRangeCollection ranges;
        for (int64_t first : starts) ranges.Add(nullptr, first, first + 4);
        benchmark::DoNotOptimize(ranges.Count());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RangeAdd)->ArgNames({"shuffled", "n"})->Args({0, 1'000'000})->Args({1, 1'000'000})->Unit(benchmark::kMillisecond);

void BM_RangeFind(benchmark::State& state)
{
    vestrel::TRangeCollection ranges;
    for (int64_t i = 0; i < state.range(0); ++i) ranges.Add(nullptr, i * 10, i * 10 + 4);
    std::mt19937_64 random(3);
    int64_t remaining = 0;
    // With 1,000,000 ranges the positions run from 0 to 9,999,999, so some fall into ranges and
    // others into gaps. Drawing the number is timed as well.
    for (auto _ : state) benchmark::DoNotOptimize(ranges.Find(static_cast<int64_t>(random() % (state.range(0) * 10)), remaining));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RangeFind)->Arg(1'000'000);

void BM_HashTableAddFind(benchmark::State& state)
{
    const int64_t n = state.range(0);
    for (auto _ : state) {
        vestrel::THashTable64 table(4);
        for (int64_t key = 0; key < n; ++key) table.Add(nullptr, key * 3);
        // Every key looked up was added just before, so only successful lookups are measured.
        for (int64_t key = 0; key < n; ++key) benchmark::DoNotOptimize(table.Find(key * 3));
    }
    // One item here stands for an insert plus a lookup.
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_HashTableAddFind)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
