// SPDX-License-Identifier: GPL-3.0-or-later
// Small tests and constants that the NTFS modules share: boot-sector
// recognition, system-file names, the pointer bounds test and the constants
// of the raw EFS export. The fuzzy name distance itself is the engine's
// ApproxSubstringDistance.
#pragma once

#include <cstdint>
#include <string_view>

namespace vestrel {

constexpr uint32_t NTFSBootSectorSize = 512;

// The extension of a saved file's raw EFS export.
inline constexpr std::string_view EFSRawExtension = ".$efs";
// UTF-16 tags and stream names of the raw EFS stream format.
inline constexpr std::u16string_view EFSTagROBS = u"ROBS";
inline constexpr std::u16string_view EFSTagNTFS = u"NTFS";
inline constexpr std::u16string_view EFSTagGURE = u"GURE";
inline constexpr std::u16string_view EFSDataStreamName = u"::$DATA";
inline constexpr uint8_t EFSMetadataStreamName[2] = {0x10, 0x19};

// A 512-byte sector with the jump byte, the "NTFS    " name, a sector size
// of 512 to 8192 and the 0x55 0xAA end mark.
bool IsNTFSBootSector(const uint8_t* sector);

// "$MFT" .. "$Tops", the root's ".", and every name starting with "$txf",
// all compared without regard to ASCII letter case.
bool IsNTFSSystemFileName(std::string_view name);

// True when len bytes at p lie inside the size bytes at b.
bool IsInBuffer(const void* p, const void* b, int64_t len, int64_t size);

}  // namespace vestrel
