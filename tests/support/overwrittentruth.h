// SPDX-License-Identifier: GPL-3.0-or-later
// A deleted file that new files have written over, as The Sleuth Kit and the
// volume's allocation tell it (tests/fixtures/overwritten_truth.py): its first
// disk sector, its blocks, those of them in use now, its path; its bytes are
// in <image>.bytes/<first sector>.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace vestrel::test {

struct TOverwrittenTruth {
    int64_t firstSector = 0;
    int64_t blocks = 0;
    int64_t inUse = 0;
    std::string path;
    // The share the window shows: rounded up, 100 only where nothing is left.
    int32_t percent() const
    {
        if (inUse == 0) return 0;
        if (inUse == blocks) return 100;
        return static_cast<int32_t>(std::min<int64_t>((inUse * 100 + blocks - 1) / blocks, 99));
    }
};

// The lines of a .truth (or .losttruth) file.
inline std::vector<TOverwrittenTruth> ReadOverwrittenTruth(const std::filesystem::path& file)
{
    std::vector<TOverwrittenTruth> truth;
    std::istringstream lines(ReadWholeFile(file));
    TOverwrittenTruth entry;
    while (lines >> entry.firstSector >> entry.blocks >> entry.inUse >> entry.path) truth.push_back(entry);
    return truth;
}

}  // namespace vestrel::test
