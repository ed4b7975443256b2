// SPDX-License-Identifier: GPL-3.0-or-later
// MBR with its extended chain, GPT and the Apple map read from the input
// disk, then every partition found read at both of its ends.
// Parser sources: disks/partitions.cpp
#include "disks/partitions.h"
#include "fuzz/support/fuzzsupport.h"

using namespace vestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    fuzz::TFuzzDiskChain disk(data, size);
    TPartitionTableParser parser;
    parser.parsePartitionTable(disk.cached.get());
    std::vector<uint8_t> block(disk.cached->getBlockSize());
    for (const auto& partition : parser.getPartitions()) {
        if (!partition->open(false)) continue;
        const int64_t blocks = partition->getBlockCount();
        if (blocks > 0) {
            partition->readBlocks(1, block.data(), 0);
            partition->readBlocks(1, block.data(), blocks - 1);
        }
        partition->close();
    }
    return 0;
}
