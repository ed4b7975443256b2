// SPDX-License-Identifier: GPL-3.0-or-later
// How much of a deleted file's data its volume has since given to other
// files. A file system lists a deleted file with the clusters its record
// still names; once a new file takes some of them, those clusters hold the
// new file's bytes, and saving the deleted file under its name would give
// the user someone else's data as good. The volume's allocation (a FAT, a
// bitmap) says which clusters are in use now: every one of the deleted
// file's that is in use is overwritten.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vestrel {

// count allocation blocks of a volume from first on, in the numbering of
// its allocation test.
struct TBlockStretch {
    int64_t first = 0;
    int64_t count = 0;
};
using TBlockStretches = std::vector<TBlockStretch>;

// Appends one block to the stretches, joining it to the last one where it
// follows it.
void AppendBlock(TBlockStretches& stretches, int64_t block);

// The volume's allocation read once into memory, a page of blocks at a
// time as files ask for it: each page is read in block order (a FAT's
// window and a group's bitmap are read once) and kept, so measuring many
// files costs no more reads than the pages their data lies in.
class TAllocationSnapshot {
public:
    using TUsedTest = std::function<bool(int64_t block)>;
    // The test answers for the blocks from 0 to end; blocks outside lie
    // outside the volume and are not measured.
    TAllocationSnapshot(TUsedTest isUsed, int64_t end);

    // The blocks of the stretch that are in use; inside: those of it that
    // lie inside the volume.
    int64_t usedBlocksIn(const TBlockStretch& stretch, int64_t& inside);

private:
    static constexpr int64_t kPageBlocks = int64_t{1} << 16;
    const std::vector<uint64_t>& page(int64_t index);

    TUsedTest isUsed_;
    int64_t end_;
    std::mutex lock_;
    std::unordered_map<int64_t, std::vector<uint64_t>> pages_;
};

struct TOverwrittenShare {
    int64_t blocks = 0;
    int64_t overwritten = 0;
    // Rounded up, so that a single overwritten block of many shows; 100
    // only where no block survives.
    int32_t percent() const noexcept;
};

// What share of the stretches that lie inside the volume is in use in the
// snapshot. Stretches beyond
// a bound on their total (a damaged record naming the whole volume many
// times) are measured only up to it.
TOverwrittenShare MeasureOverwritten(TAllocationSnapshot& allocation, const TBlockStretches& stretches);

}  // namespace vestrel
