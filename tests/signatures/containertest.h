// SPDX-License-Identifier: GPL-3.0-or-later
// Runs one analyser's Detect over bytes laid at the start of a zeroed disk
// in memory, as the scan hands it a candidate block.
#pragma once

#include <optional>
#include <string>

#include "signatures/datastream.h"
#include "signatures/streamanalyser.h"
#include "sigtest.h"

namespace vestrel::test {

struct TDetected {
    std::string mimeType;
    int64_t stop = 0;
    bool isMinEnd = false;
    bool damaged = false;
};

// Nothing when Detect refuses the bytes. The stream must be little-endian
// again afterwards, whatever the answer.
inline std::optional<TDetected> DetectContainer(TStreamAnalyser& analyser, const std::string& bytes,
                                                int64_t diskBlocks = 0)
{
    const int64_t blocks = diskBlocks > 0 ? diskBlocks : static_cast<int64_t>(bytes.size()) / 512 + 8;
    TWritableDisk disk(512, blocks);
    disk.put(0, bytes);
    if (!disk.open(false)) return std::nullopt;
    TDiskDataStream inner(&disk);
    TComfortDataStream stream(&inner);
    TAnalyseResult result;
    const bool found = analyser.Detect(stream, result);
    EXPECT_TRUE(stream.isLittleEndian()) << analyser.className();
    disk.close();
    if (!found) {
        EXPECT_EQ(result.mimeType, "");
        return std::nullopt;
    }
    EXPECT_EQ(result.start, 0);
    EXPECT_EQ(result.analyser, &analyser);
    return TDetected{result.mimeType, result.stop, result.isMinEnd, result.damaged};
}

}  // namespace vestrel::test
