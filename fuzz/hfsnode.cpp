// SPDX-License-Identifier: GPL-3.0-or-later
// HFS Plus catalog leaf nodes from the input: the test a lost-file scan
// applies to a block, the split of a found node into its records, and the
// names and record types read from each record.
// Parser sources: filesystems/hfsanalyser.cpp filesystems/hfsbtree.cpp filesystems/hfsitem.cpp
#include "filesystems/hfsvolume.h"
#include "fuzz/support/fuzzsupport.h"

using namespace vestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    // A copy of exactly the input, so that a read past it is seen.
    const std::vector<uint8_t> bytes(data, data + size);
    const auto length = static_cast<uint32_t>(bytes.size());
    uint32_t units = 0;
    const bool leaf = THFSAnalyser::isCatalogLeafNode(bytes.data(), length, units);
    // Split what the test accepted, and the input as a node of its own size.
    std::vector<uint32_t> sizes = {length};
    if (leaf) sizes.push_back(units * 512);
    for (const uint32_t nodeSize : sizes) {
        if (nodeSize < 512 || nodeSize > length) continue;
        std::vector<TKeyedRecord> records;
        if (!THFSAnalyser::splitNode(bytes.data(), nodeSize, records)) continue;
        for (const TKeyedRecord& record : records) {
            (void)CatalogKeyName(record);
            (void)CatalogKeyParentID(record);
            auto item = THFSVolumeItem::FromCatalogRecord("x", nullptr, record.data, record.dataSize);
            if (item) (void)item->getForkADSInfo();
        }
    }
    return 0;
}
