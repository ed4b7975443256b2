// SPDX-License-Identifier: GPL-3.0-or-later
// A bad-block list file loaded, then asked what the read path asks: whether
// a block is bad and how a range is clipped around the bad ones.
// Parser sources: disks/badblocks.cpp
#include <algorithm>

#include "disks/badblocks.h"
#include "fuzz/support/fuzzsupport.h"

using namespace vestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    fuzz::TScratchDir dir;
    TBadBlockMan list(nullptr);
    if (!list.loadFromFile(dir.write("badblocks.txt", data, size).string())) return 0;
    for (int64_t block : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{4096}, int64_t{1} << 40, INT64_MAX})
        (void)list.isBadBlock(block);
    // A request walked chunk by chunk as the read path does, over a small
    // range and a huge one.
    for (const int64_t last : {int64_t{1000}, int64_t{1} << 40}) {
        int64_t cur = 0;
        for (int step = 0; step < 256 && cur <= last; ++step) {
            int64_t curEnd = std::min(cur + 63, last);
            list.clipRange(cur, curEnd, last);
            if (curEnd < cur) break;  // a clip that moves nothing forward
            cur = curEnd + 1;
        }
    }
    list.saveToFile((dir.path() / "saved.txt").string());
    return 0;
}
