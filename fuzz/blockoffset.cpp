// SPDX-License-Identifier: GPL-3.0-or-later
// Block-offset detection over the input disk for every file system it
// looks for, then the offset it answers applied to the chain.
// Parser sources: engine/blockoffset.cpp
// Max length: 1048576
#include <vector>

#include "engine/blockoffset.h"
#include "engine/recoveryutils.h"
#include "fuzz/support/fuzzsupport.h"

using namespace vestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    fuzz::TFuzzDiskChain disk(data, size);
    int calls = 0;
    TBlockOffsetDetector detector(*disk.cached, ~TFileSystemSet{0}, [&calls] { return ++calls < 100000; });
    const int32_t offset = detector.detect();
    if (offset >= 0 && static_cast<uint32_t>(offset) < disk.cached->getBlockSize())
        ApplyPhysicalBlockOfs(*disk.cached, offset);
    std::vector<uint8_t> block(disk.cached->getBlockSize());
    disk.cached->readBlocks(1, block.data(), 0);
    disk.cached->readBlocks(1, block.data(), disk.cached->getBlockCount() - 1);
    return 0;
}
