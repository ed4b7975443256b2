// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/overwrittendata.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <utility>

namespace vestrel {

namespace {

// No file the volumes here hold has more blocks than this: a record that
// names more (a damaged one, naming the volume many times over) is
// measured up to it.
constexpr int64_t kMostMeasuredBlocks = int64_t{1} << 32;

}  // namespace

// Only the last stretch is compared, so the blocks must come in file order: 5, 6, 7, 9 become {5,
// 3} and {9, 1}. A repeated block starts a stretch of its own and is measured twice.
void AppendBlock(TBlockStretches& stretches, int64_t block)
{
    if (!stretches.empty() && stretches.back().first + stretches.back().count == block)
        ++stretches.back().count;
    else
        stretches.push_back({block, 1});
}

TAllocationSnapshot::TAllocationSnapshot(TUsedTest isUsed, int64_t end) : isUsed_(std::move(isUsed)), end_(end) {}

// Holds one bit per block, 8 KB for a page of 65536. The caller must hold lock_. The reference
// stays good when later pages are added, since an unordered_map does not move its elements.
const std::vector<uint64_t>& TAllocationSnapshot::page(int64_t index)
{
    auto found = pages_.find(index);
    if (found != pages_.end()) return found->second;
    std::vector<uint64_t> bits(kPageBlocks / 64, 0);
    const int64_t first = index * kPageBlocks;
    // The last page is cut at end_, so the test is not asked beyond the volume and the bits there
    // stay 0.
    const int64_t last = std::min(first + kPageBlocks, end_);
    for (int64_t block = first; block < last; ++block)
        if (isUsed_(block)) bits[static_cast<size_t>((block - first) / 64)] |= uint64_t{1} << ((block - first) % 64);
    return pages_.emplace(index, std::move(bits)).first->second;
}

int64_t TAllocationSnapshot::usedBlocksIn(const TBlockStretch& stretch, int64_t& inside)
{
    inside = 0;
    // The count is known to be positive before it is subtracted, so neither this test nor the sum
    // below can overflow.
    if (stretch.count <= 0 || stretch.first >= end_ || stretch.first > INT64_MAX - stretch.count) return 0;
    // A stretch from -5 with 10 blocks is cut to blocks 0 to 4, which makes inside 5.
    const int64_t block = std::max<int64_t>(stretch.first, 0);
    const int64_t last = std::min(stretch.first + stretch.count, end_);
    if (last <= block) return 0;
    inside = last - block;
    int64_t used = 0;
    // Held while pages are built too, so two threads cannot read the same page from the volume
    // twice.
    std::lock_guard guard(lock_);
    for (int64_t done = 0; done < inside;) {
        const int64_t at = block + done;
        const std::vector<uint64_t>& bits = page(at / kPageBlocks);
        const int64_t inPage = at % kPageBlocks;
        // Ten blocks from 65530 on take 6 bits of page 0 and 4 of page 1.
        const int64_t count = std::min(inside - done, kPageBlocks - inPage);
        // Whole words where the stretch covers them, single bits at its ends.
        for (int64_t bit = inPage; bit < inPage + count;) {
            const uint64_t word = bits[static_cast<size_t>(bit / 64)];
            if (bit % 64 == 0 && bit + 64 <= inPage + count) {
                used += std::popcount(word);
                bit += 64;
            } else {
                used += (word >> (bit % 64)) & 1;
                ++bit;
            }
        }
        done += count;
    }
    return used;
}

int32_t TOverwrittenShare::percent() const noexcept
{
    // A file with no measured block gives 0 here, before the division.
    if (blocks <= 0 || overwritten <= 0) return 0;
    if (overwritten >= blocks) return 100;
    // 100 says that nothing survives: a file with a block left stays below.
    return static_cast<int32_t>(std::min<int64_t>((overwritten * 100 + blocks - 1) / blocks, 99));
}

TOverwrittenShare MeasureOverwritten(TAllocationSnapshot& allocation, const TBlockStretches& stretches)
{
    TOverwrittenShare share;
    for (const TBlockStretch& stretch : stretches) {
        if (stretch.count <= 0) continue;
        // Only blocks inside the volume use up the bound, because share.blocks grows by inside and
        // not by count.
        const int64_t count = std::min(stretch.count, kMostMeasuredBlocks - share.blocks);
        if (count <= 0) break;
        int64_t inside = 0;
        share.overwritten += allocation.usedBlocksIn({stretch.first, count}, inside);
        share.blocks += inside;
    }
    return share;
}

}  // namespace vestrel
