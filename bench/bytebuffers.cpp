// SPDX-License-Identifier: GPL-3.0-or-later
// The byte routines that scans and RAID reads run on every block, beside the
// byte loops they replace, on 1 MiB blocks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/bytebuffers.h"

namespace {

// Each benchmark repeats one operation on 1 MiB of memory and reports that size as the bytes of an
// iteration, so the results read as throughput. The search and the XOR each run twice, once
// through the library routine and once through a plain loop, on buffers built from the same seeds,
// so that both members of a pair see identical data. Buffers are prepared before the timed loop
// starts.
constexpr size_t kBlock = 1 << 20;

// The generator yields 32 bits a call and the cast keeps the lowest 8. Equal seeds give equal
// blocks.
std::vector<uint8_t> RandomBlock(uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> block(kBlock);
    for (auto& b : block) b = static_cast<uint8_t>(random());
    return block;
}

// A pattern that occurs only at the very end, so the whole block is searched.
struct SearchCase {
    std::vector<uint8_t> block = RandomBlock(1);
    std::vector<uint8_t> pattern = {'V', 'S', 'T', 'R', 'L', 0x00, 0xFF, 0x13};
    // The pattern's 8 bytes overwrite the block from offset 1048568. Both members are already
    // initialised when this body runs.
    SearchCase() { std::copy(pattern.begin(), pattern.end(), block.end() - static_cast<std::ptrdiff_t>(pattern.size())); }
};

void BM_FindBytes(benchmark::State& state)
{
    SearchCase c;
    for (auto _ : state)
        benchmark::DoNotOptimize(vestrel::FindBytes(c.block.data(), c.pattern.data(), c.block.size(), c.pattern.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_FindBytes);

void BM_FindBytesByteLoop(benchmark::State& state)
{
    SearchCase c;
    for (auto _ : state) {
        const uint8_t* found = nullptr;
        // The bound keeps start + k inside the block: the last start tried is 1048576 - 8 =
        // 1048568, exactly where the pattern lies.
        for (size_t start = 0; start + c.pattern.size() <= c.block.size() && !found; ++start) {
            size_t k = 0;
            while (k < c.pattern.size() && c.block[start + k] == c.pattern[k]) ++k;
            if (k == c.pattern.size()) found = c.block.data() + start;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_FindBytesByteLoop);

void BM_XorBuffer(benchmark::State& state)
{
    std::vector<uint8_t> destination = RandomBlock(2);
    const std::vector<uint8_t> source = RandomBlock(3);
    for (auto _ : state) {
        // The destination carries over between iterations; a second XOR with the same source
        // restores it.
        vestrel::XorBuffer(destination.data(), source.data(), kBlock);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_XorBuffer);

void BM_XorBufferByteLoop(benchmark::State& state)
{
    std::vector<uint8_t> destination = RandomBlock(2);
    const std::vector<uint8_t> source = RandomBlock(3);
    for (auto _ : state) {
        volatile uint8_t* dst = destination.data();  // keeps the loop a byte loop
        for (size_t i = 0; i < kBlock; ++i) dst[i] = dst[i] ^ source[i];
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_XorBufferByteLoop);

void BM_AllBytesEqual(benchmark::State& state)
{
    // No byte differs from 0, so the check cannot stop early and has to cover the whole block.
    const std::vector<uint8_t> zeros(kBlock, 0);
    for (auto _ : state) benchmark::DoNotOptimize(vestrel::AllBytesEqual(zeros.data(), kBlock, 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_AllBytesEqual);

}  // namespace

BENCHMARK_MAIN();
