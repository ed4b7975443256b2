// SPDX-License-Identifier: GPL-3.0-or-later
// Folder index parsing: the input as an INDX block found loose on a disk,
// then as the value of a folder's $INDEX_ROOT inside a record built around
// it, parsed as a browse and as a preview would.
// Parser sources: ntfs/ntfsrecordsindex.cpp
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/byteorder.h"
#include "fuzz/support/fuzzsupport.h"
#include "ntfs/ntfsrecords.h"

using namespace vestrel;

namespace {

constexpr uint32_t recordSize = 4096;
constexpr uint32_t attributeOffset = 0x38;
constexpr uint32_t valueOffset = 0x20;

std::vector<uint8_t> RecordAround(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> record(recordSize, 0);
    const auto valueLength = static_cast<uint32_t>(std::min<size_t>(size, recordSize - attributeOffset - valueOffset - 16));
    const uint32_t length = (valueOffset + valueLength + 7) & ~7u;
    std::memcpy(record.data(), "FILE", 4);
    PutLE16(&record[0x14], attributeOffset);
    PutLE16(&record[0x16], 3);
    PutLE32(&record[0x18], attributeOffset + length + 8);
    PutLE32(&record[0x1C], recordSize);
    uint8_t* a = &record[attributeOffset];
    PutLE32(a, ntfsattr::IndexRoot);
    PutLE32(a + 4, length);
    a[9] = 4;
    PutLE16(a + 0x0A, 0x18);
    for (int i = 0; i < 4; ++i) PutLE16(a + 0x18 + 2 * i, "$I30"[i]);
    PutLE32(a + 0x10, valueLength);
    PutLE16(a + 0x14, valueOffset);
    std::memcpy(a + valueOffset, data, valueLength);
    PutLE32(a + length, ntfsattr::End);
    return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    auto block = TRcvdIndxBlk::CreateFromIndxBlock(data, static_cast<uint32_t>(std::min<size_t>(size, 65536)), 0);
    for (const auto& [mftNo, entry] : block->entries) (void)entry->name.size();
    const std::vector<uint8_t> record = RecordAround(data, size);
    for (const uint32_t options : {TFileRecord::loParseAttributes | 3u, TFileRecord::loParseAttributes | 35u}) {
        auto parsed = TFileRecord::CreateFromMemory(record.data(), recordSize, nullptr, -1, options);
        if (parsed->indexRootAttr) parsed->ReInitAllNonResidentAttr(1);
    }
    return 0;
}
