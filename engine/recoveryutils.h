// SPDX-License-Identifier: GPL-3.0-or-later
// Numbers and names that the engine, the file systems, the signature scan and
// the windows share: file-system types and their sets, scan types, kind codes,
// the engine's option bits and the constant name tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/containers.h"

namespace vestrel {

// File-system kinds as selections, the factory and the results number them.
enum class TFileSystemType : uint32_t {
    FAT = 0,
    HFS = 1,
    ISO = 2,
    UDF = 3,
    NTFS = 4,
    EXT2 = 5,
    Raw = 6,
    Foo = 7,
    XFS = 8,
    Reiser = 9,
    OS = 10,
    ExFAT = 11,
    None = 12,
};
constexpr uint32_t FileSystemTypeCount = 13;

// "FAT" .. "None"; "" for a number outside the table.
const char* FileSystemTypeName(TFileSystemType type) noexcept;

// A set of file-system types: bit n stands for type n.
using TFileSystemSet = uint32_t;
constexpr TFileSystemSet FileSystemBit(TFileSystemType type) noexcept
{
    return TFileSystemSet{1} << static_cast<uint32_t>(type);
}

enum class TScanType : uint32_t {
    scanBrowse = 0,
    scanDeletedFiles = 1,
    scanLostFiles = 2,
    scanLostVolumes = 3,
    scanWipe = 4,
    scanDiskDiags = 5,
    scanDiskTools = 6,
};
constexpr uint32_t ScanTypeCount = 7;
const char* ScanTypeName(TScanType type) noexcept;

// The text forms of TScanParams::skipUsedAllocBlocks ("yes", "no", "auto").
constexpr uint32_t SkipModeCount = 3;
const char* SkipModeName(int32_t mode) noexcept;

// The disk tools of the window; their names are its language keys.
constexpr uint32_t DiskToolCount = 7;
const char* DiskToolName(uint32_t tool) noexcept;

// A stretch of disk blocks, both ends inclusive; the quick scan keeps a list
// of them in ascending order.
struct TScanRange {
    uint64_t fromBlock = 0;
    uint64_t toBlock = 0;
};
using TScanRangeVector = TVector<TScanRange>;

// Kind codes of volumes and items: which file system made them.
namespace kind {
constexpr uint32_t Base = 0;  // also exFAT, which keeps the base's code
constexpr uint32_t Dummy = 1;
constexpr uint32_t FAT = 2;
constexpr uint32_t HFS = 4;
constexpr uint32_t ISO = 5;
constexpr uint32_t NTFS = 7;
constexpr uint32_t EXT2 = 8;
constexpr uint32_t Raw = 9;
constexpr uint32_t OS = 10;
}  // namespace kind

// The engine's 64 option bits. Operations test the copy in their parameter
// object, analysers and the other operations the engine's own field.
namespace opt {
constexpr uint64_t quickScan = 0x1;
constexpr uint64_t detDelInLostFileScan = 0x2;
constexpr uint64_t autoRemoveEmptyFolders = 0x4;
constexpr uint64_t autoRename = 0x8;
constexpr uint64_t checkDiskFullOnSave = 0x10;
constexpr uint64_t ignoreAllErrors = 0x20;
constexpr uint64_t silentOverwrite = 0x40;
constexpr uint64_t autoblockoffsetDetection = 0x80;
constexpr uint64_t useOverallSize = 0x100;
constexpr uint64_t limitMaxLostFileSize = 0x200;
constexpr uint64_t limitMinLostFileSize = 0x400;
constexpr uint64_t fastSkipBadBlocks = 0x800;
constexpr uint64_t autoAddBadBlocks = 0x1000;
constexpr uint64_t autoSkipBadBlocks = 0x2000;
constexpr uint64_t CheckDiskFreeImageCreation = 0x4000;
constexpr uint64_t CheckDiskFreeImageRestore = 0x8000;
constexpr uint64_t textAnalyser = 0x10000;
constexpr uint64_t textAnalyserKeywordFilter = 0x20000;
constexpr uint64_t fuzzySearch = 0x40000;
constexpr uint64_t autoConcatBrokenVideoStreams = 0x80000;
constexpr uint64_t onlyRootItemsLostFileScan = 0x100000;
constexpr uint64_t DisableFATReverseLookupTable = 0x400000;
constexpr uint64_t UseSigMatcherInRawAnalyser = 0x800000;

// The bits that are on after the engine is created (the signature-matcher
// bit follows the raw analyser's own setting and is not part of it).
constexpr uint64_t defaults = detDelInLostFileScan | autoRename | ignoreAllErrors | useOverallSize |
                              limitMaxLostFileSize | limitMinLostFileSize | autoAddBadBlocks | autoSkipBadBlocks;
}  // namespace opt

// What ApproxSubstringDistance answers when there is nothing to match.
constexpr int32_t NoApproxMatch = 999999;
// The bytes of each side that ApproxSubstringDistance looks at.
constexpr size_t MaxApproxLength = 255;

// Smallest edit distance (insert, delete, substitute, each 1; bytes compared
// exactly) between pattern and any contiguous part of text. Both are cut to
// their first 255 bytes. An empty text gives NoApproxMatch, an empty pattern
// 0, and a one-byte pattern 0 when the byte occurs in text, else NoApproxMatch.
int32_t ApproxSubstringDistance(std::string_view pattern, std::string_view text);

}  // namespace vestrel
