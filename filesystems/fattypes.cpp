// SPDX-License-Identifier: GPL-3.0-or-later
#include "filesystems/fattypes.h"

#include <array>
#include <bit>

#include "core/bufstream.h"
#include "core/byteorder.h"
#include "core/logging.h"
#include "disks/disks.h"

namespace vestrel {

namespace {

// Decodes the 512-byte exFAT boot sector into a volume geometry and works with the cluster sizes
// exFAT allows. Bytes from a disk or a memory buffer are wrapped in a stream and handed to parse,
// which stores the fields as it finds them, so isValid has to be asked before positions are
// computed from them. Without a boot sector the geometry comes from the disk's block size or the
// two size setters. The setters keep the byte sizes and the shift counts in step, because
// positions are computed from the shifts alone.
constexpr std::array<int64_t, 17> kClusterSizes = {
    512,         1024,        2048,        4096,         8192,         16384,        32768,
    65536,       131072,      262144,      524288,       1048576,      2097152,      4194304,
    8388608,     16777216,    33554432};

// bit_width counts the bits up to the highest one set, so 4096 gives 13 - 1 = 12. The value must
// not be 0: the result of -1 would be stored as 255.
uint8_t Log2(uint64_t value) noexcept
{
    return static_cast<uint8_t>(std::bit_width(value) - 1);
}

}  // namespace

uint64_t ReadUIntLE(TStream& stream, unsigned width)
{
    // The buffer below holds 8 bytes, so the width is checked before anything is read; a refused
    // width leaves the stream where it was.
    if (width != 1 && width != 2 && width != 4 && width != 8) return 0;
    uint8_t bytes[8] = {};
    // The 0 of a short read looks like a stored 0. A caller that must tell them apart has to check
    // the stream's size first, as parse does.
    if (stream.Read(bytes, static_cast<int32_t>(width)) != static_cast<int32_t>(width)) return 0;
    return LEN(bytes, width);
}

uint64_t ReadUIntLEAt(TStream& stream, unsigned width, int64_t offset)
{
    if (stream.Seek(offset, TSeekOrigin::Beginning) != offset) return 0;
    return ReadUIntLE(stream, width);
}

bool IsValidClusterSize(int64_t bytes) noexcept
{
    for (const int64_t size : kClusterSizes)
        if (size == bytes) return true;
    return false;
}

uint32_t DefaultExFATClusterSize(int64_t volumeSize) noexcept
{
    // The limits are 256 MiB and 32 GiB, and a volume of exactly that size falls in the next
    // class: 2^28 bytes already give 32768. A size of 0 or below ends here with 4096.
    if (volumeSize < (int64_t{1} << 28)) return 4096;
    if (volumeSize < (int64_t{1} << 35)) return 32768;
    // From 256 TiB on the 128 KiB of the table's last row would exceed 32
    // bits of clusters; the smallest size that does not is taken.
    if (volumeSize < (int64_t{1} << 48)) return 131072;
    for (const int64_t size : kClusterSizes)
        if (size >= (volumeSize >> 32)) return static_cast<uint32_t>(size);
    // Reached only when volumeSize >> 32 is above 33554432, so that no size in the table is large
    // enough.
    return static_cast<uint32_t>(kClusterSizes.back());
}

// Appends to the list without clearing it. For a volume of 1 MiB the default 4096 goes first, then
// 512 to 524288 without 4096, because 1048576 is no longer smaller than the volume: 11 entries.
void BuildClusterSizeCandidates(std::vector<int32_t>* list, int64_t volumeSize)
{
    if (!list) return;
    const auto preferred = static_cast<int32_t>(DefaultExFATClusterSize(volumeSize));
    list->push_back(preferred);
    const int count = static_cast<int>(kClusterSizes.size());
    // Starting past the table makes the last loop add nothing when no size reaches volumeSize >>
    // 32. For 8 TiB that shift gives 2048, so 512 and 1024 are left out.
    int lo = count;
    for (int i = 0; i < count; ++i)
        if (kClusterSizes[i] >= (volumeSize >> 32)) {
            lo = i;
            break;
        }
    int hi = count - 1;
    for (int i = 0; i < count; ++i)
        if (kClusterSizes[i] >= volumeSize) {
            hi = i - 1;
            break;
        }
    if (hi < 0) hi = 0;
    for (int i = lo; i <= hi; ++i)
        if (kClusterSizes[i] != preferred) list->push_back(static_cast<int32_t>(kClusterSizes[i]));
}

// ---- TExFATSuperBlock -------------------------------------------------------------

TExFATSuperBlock::TExFATSuperBlock()
{
    // With the default cluster of 32768 bytes this gives blockbits 9 and blocksperclusterbits 15 -
    // 9 = 6.
    setBlockSizeLogical(512);
}

int64_t TExFATSuperBlock::fatStart() const noexcept
{
    const int64_t first = static_cast<int64_t>(fatblockstart << blockbits);
    if (!(volumestate & 1)) return first;
    const int64_t afterFirst = first + 4 * static_cast<int64_t>(clustercount + 1);
    const int64_t block = int64_t{blocksizeLogical};
    // Rounds up to a whole block: with 512-byte blocks 4100 becomes 4608. blocksizeLogical must
    // not be 0, which is what parse stores for blockbits of 32 or more.
    return (afterFirst + block - 1) / block * block;
}

void TExFATSuperBlock::setDisk(TDisk* d)
{
    disk = d;
    // Without a disk or a block size the geometry stays as it was; going on would divide by zero
    // below.
    if (!d || d->getBlockSize() == 0) return;
    setBlockSizeLogical(d->getBlockSize());
    clustercount = static_cast<uint64_t>(d->getSize() / d->getBlockSize());
}

bool TExFATSuperBlock::readFromDisk(TDisk* d, int64_t offset)
{
    // Runs before the read, so the disk, its block size and clustercount are taken over even when
    // the read then fails.
    setDisk(d);
    bootOfs = offset;
    uint8_t sector[SectorSize];
    if (!d || offset < 0 || offset + int64_t{SectorSize} > d->getSize() || !d->read(SectorSize, sector, offset))
        return false;
    TBufMemoryStream stream(sector, SectorSize);
    // The sector was read from its own offset: in the buffer it starts at 0.
    bootOfs = 0;
    parse(stream);
    // Puts back the disk offset that parse could not use. The true that follows says only that the
    // sector was read; isValid judges its content.
    bootOfs = offset;
    return true;
}

void TExFATSuperBlock::readFromBuffer(const void* buffer, int64_t size)
{
    bootOfs = 0;
    // Here, and in parse for fewer than 512 bytes, the fields keep their earlier values and
    // nothing is reported.
    if (!buffer || size <= 0) return;
    TBufMemoryStream stream(buffer, size);
    parse(stream);
}

void TExFATSuperBlock::parse(TStream& s)
{
    try {
        if (bootOfs < 0 || bootOfs + int64_t{SectorSize} > s.GetSize()) return;
        char name[8];
        if (s.Seek(bootOfs + 3, TSeekOrigin::Beginning) != bootOfs + 3 || s.Read(name, 8) != 8) return;
        // All 8 characters are kept, trailing spaces included, since isValid compares the name
        // with its padding.
        oemname.assign(name, 8);
        fatcount = static_cast<uint8_t>(ReadUIntLEAt(s, 1, bootOfs + 110));
        blockstart = ReadUIntLEAt(s, 8, bootOfs + 64);
        blockcount = ReadUIntLEAt(s, 8, bootOfs + 72);
        fatblockstart = ReadUIntLEAt(s, 4, bootOfs + 80);
        fatblockcount = ReadUIntLEAt(s, 4, bootOfs + 84);
        clusterblockstart = ReadUIntLEAt(s, 4, bootOfs + 88);
        clustercount = ReadUIntLEAt(s, 4, bootOfs + 92);
        rootdircluster = ReadUIntLEAt(s, 4, bootOfs + 96);
        volumeserial = static_cast<uint32_t>(ReadUIntLEAt(s, 4, bootOfs + 100));
        versionminor = static_cast<uint8_t>(ReadUIntLEAt(s, 1, bootOfs + 104));
        versionmajor = static_cast<uint8_t>(ReadUIntLEAt(s, 1, bootOfs + 105));
        volumestate = static_cast<uint16_t>(ReadUIntLEAt(s, 2, bootOfs + 106));
        blockbits = static_cast<uint8_t>(ReadUIntLEAt(s, 1, bootOfs + 108));
        blocksperclusterbits = static_cast<uint8_t>(ReadUIntLEAt(s, 1, bootOfs + 109));
        // Sizes beyond 32 bits are no exFAT sizes; isValid refuses them, and
        // they must not overflow the shifts here.
        const unsigned clusterBits = unsigned{blockbits} + blocksperclusterbits;
        clustersize = clusterBits < 32 ? uint32_t{1} << clusterBits : 0;
        blocksizeLogical = blockbits < 32 ? uint32_t{1} << blockbits : 0;
        // The two bytes are joined in disk order, not little-endian: 55 followed by AA becomes
        // 0x55AA, the value isValid expects.
        const auto high = static_cast<uint16_t>(ReadUIntLEAt(s, 1, bootOfs + 510));
        const auto low = static_cast<uint16_t>(ReadUIntLEAt(s, 1, bootOfs + 511));
        signature = static_cast<uint16_t>((high << 8) | low);
    } catch (const std::exception&) {
        // A stream that fails part-way leaves what it gave; isValid decides.
    }
}

bool TExFATSuperBlock::isValid() const
{
    if (oemname != "EXFAT   ") return false;
    if (fatcount != 1 && fatcount != 2) return false;
    if (versionmajor != 1) {
        LogFmt(TLogLevel::Debug, "unsupported version major %d", versionmajor);
        return false;
    }
    if (versionminor != 0) {
        LogFmt(TLogLevel::Debug, "unsupported version minor %d", versionminor);
        return false;
    }
    if (signature != 0x55AA) {
        LogFmt(TLogLevel::Debug, "wrong signature (<>0x55AA): 0x%x", signature);
        return false;
    }
    // Every position is computed by shifts of these two: out of range they
    // overflow, and a cluster read would copy a cluster of any size.
    if (blockbits < MinBlockBits || blockbits > MaxBlockBits || blockbits + blocksperclusterbits > MaxClusterBits) {
        LogFmt(TLogLevel::Debug, "unsupported geometry: blockbits=%d, blocksperclusterbits=%d", blockbits,
               blocksperclusterbits);
        return false;
    }
    return true;
}

void TExFATSuperBlock::setClusterSize(int64_t v)
{
    // A cluster smaller than a block would make the shift difference below negative. A refused
    // size changes neither field.
    if (!IsValidClusterSize(v) || v < blocksizeLogical) {
        LogFmt(TLogLevel::Error, "TExFATSuperBlock.setClusterSize: invalid exFAT clusterSize=%d", v);
        return;
    }
    clustersize = static_cast<uint32_t>(v);
    // A cluster of 32768 bytes on blocks of 4096 gives 15 - 12 = 3, that is 8 blocks per cluster.
    blocksperclusterbits = static_cast<uint8_t>(Log2(static_cast<uint64_t>(v)) - blockbits);
}

void TExFATSuperBlock::setBlockSizeLogical(int64_t v)
{
    if (v < 512 || v > 8192 || !std::has_single_bit(static_cast<uint64_t>(v))) {
        LogFmt(TLogLevel::Error, "TExFATSuperBlock.setBlockSizeLogical: invalid exFAT blockSize=%d", v);
        return;
    }
    blocksizeLogical = static_cast<uint32_t>(v);
    blockbits = Log2(static_cast<uint64_t>(v));
    // The cluster size in bytes survives a change of block size and is raised only when a block
    // would not fit. That also lifts the 0 parse may have left, so Log2 never gets 0 here.
    if (clustersize < blocksizeLogical) clustersize = blocksizeLogical;
    blocksperclusterbits = static_cast<uint8_t>(Log2(clustersize) - blockbits);
}

void TExFATSuperBlock::dump() const
{
    if (!LogPasses(TLogLevel::Debug)) return;
    // Counts sectors of 512 bytes: 2097152 of them print as 1.00.
    const auto gigabytes = [](uint64_t sectors) { return static_cast<double>(sectors) / 2 / 1024 / 1024; };
    LogFmt(TLogLevel::Debug, "oemname=%s", oemname);
    LogFmt(TLogLevel::Debug, "fatcount=%d", fatcount);
    LogFmt(TLogLevel::Debug, "blockstart=%d (%.2f GB)", blockstart, gigabytes(blockstart));
    LogFmt(TLogLevel::Debug, "blockcount=%d (%.2f GB)", blockcount, gigabytes(blockcount));
    LogFmt(TLogLevel::Debug, "fatblockstart=%d", fatblockstart);
    LogFmt(TLogLevel::Debug, "fatblockcount=%d", fatblockcount);
    LogFmt(TLogLevel::Debug, "clusterblockstart=%d", clusterblockstart);
    LogFmt(TLogLevel::Debug, "clustercount=%d", clustercount);
    LogFmt(TLogLevel::Debug, "rootdircluster=%d", rootdircluster);
    LogFmt(TLogLevel::Debug, "volumeserial=%x", volumeserial);
    LogFmt(TLogLevel::Debug, "versionmajor=%d", versionmajor);
    LogFmt(TLogLevel::Debug, "versionminor=%d", versionminor);
    LogFmt(TLogLevel::Debug, "volumestate=%d", volumestate);
    LogFmt(TLogLevel::Debug, "blockbits=%d", blockbits);
    LogFmt(TLogLevel::Debug, "blocksperclusterbits=%d", blocksperclusterbits);
    LogFmt(TLogLevel::Debug, "clustersize=%d", clustersize);
    LogFmt(TLogLevel::Debug, "blocksizeLogical=%d", blocksizeLogical);
}

}  // namespace vestrel
