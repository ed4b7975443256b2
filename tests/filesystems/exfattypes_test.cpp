// SPDX-License-Identifier: GPL-3.0-or-later
// The exFAT boot sector as mkfs.exfat writes it and with single fields
// damaged, the geometry setters, and the cluster-size routines.
#include "core/byteorder.h"
#include "exfattest.h"

namespace vestrel::test {
namespace {

// Each call reads the sector from the image again, so a caller can patch its copy without touching
// the file or what another test sees.
std::vector<uint8_t> MkfsBootSector()
{
    return ReadBytes(ExfatPath("c32k.img"), 0, 512);
}

// Comparing with dump.exfat checks the parser against an independent reader of the same sector.
TEST(ExfatSuperBlockTest, MkfsBootSectorParsesLikeDumpExfat)
{
    TExFATSuperBlock sb;
    const auto sector = MkfsBootSector();
    sb.readFromBuffer(sector.data(), static_cast<int64_t>(sector.size()));
    EXPECT_TRUE(sb.isValid());
    EXPECT_EQ(static_cast<int64_t>(sb.blockcount), DumpValue("c32k", "Volume Length(sectors):"));
    EXPECT_EQ(static_cast<int64_t>(sb.clustercount), DumpValue("c32k", "Cluster Count:"));
    EXPECT_EQ(static_cast<int64_t>(sb.blockbits), DumpValue("c32k", "Sector Size Bits:"));
    EXPECT_EQ(static_cast<int64_t>(sb.blocksperclusterbits), DumpValue("c32k", "Sector per Cluster bits:"));
    EXPECT_EQ(sb.clustersize, 32768u);
    // The disk holds 55 AA at bytes 510 and 511. The field keeps them in that order, not as the
    // little-endian value 0xAA55.
    EXPECT_EQ(sb.signature, 0x55AA);
    // A volume of more than 2^32 sectors keeps its length.
    auto big = sector;
    // Byte 72 starts the 64-bit volume length. Cut to 32 bits, this value would come out as 5.
    PutLE64(&big[72], (uint64_t{1} << 33) + 5);
    sb.readFromBuffer(big.data(), 512);
    EXPECT_EQ(sb.blockcount, (uint64_t{1} << 33) + 5);
    // Too short a buffer leaves every field as it was.
    TExFATSuperBlock untouched;
    untouched.readFromBuffer(sector.data(), 511);
    EXPECT_TRUE(untouched.oemname.empty());
    EXPECT_FALSE(untouched.isValid());
}

TEST(ExfatSuperBlockTest, DamagedFieldsAreRefused)
{
    // The bytes go in at the given offset: 3 is the name, 104 the revision (minor byte first, so
    // {0, 2} is 2.0), 108 the sector size as a power of two, 109 the sectors per cluster likewise,
    // 110 the number of FATs. The last case gives 2^(9+17) = 64 MiB, twice the largest cluster.
    const struct {
        const char* what;
        size_t offset;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"name EXFAT with other padding", 3, {'E', 'X', 'F', 'A', 'T', ' ', ' ', '_'}},
        {"no FAT", 110, {0}},
        {"three FATs", 110, {3}},
        {"revision 1.1", 104, {1, 1}},
        {"revision 2.0", 104, {0, 2}},
        {"swapped signature", 510, {0xAA, 0x55}},
        {"sectors of 2^30 bytes", 108, {30}},
        {"sectors of 256 bytes", 108, {8}},
        {"clusters of 64 MiB", 108, {9, 17}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh sector for each case keeps the damage of one from hiding behind that of another.
        auto sector = MkfsBootSector();
        std::copy(c.bytes.begin(), c.bytes.end(), sector.begin() + static_cast<std::ptrdiff_t>(c.offset));
        TExFATSuperBlock sb;
        sb.readFromBuffer(sector.data(), 512);
        EXPECT_FALSE(sb.isValid());
        // The scan's own check has to agree with isValid(), or a scan would report volumes that
        // the parser refuses.
        EXPECT_FALSE(exfatscan::isExFATBootSector(sector.data(), 512));
    }
}

TEST(ExfatSuperBlockTest, SettersKeepTheGeometryConsistent)
{
    TExFATSuperBlock sb;
    EXPECT_EQ(sb.blocksizeLogical, 512u);
    EXPECT_EQ(sb.blocksperclusterbits, 6);
    // A cluster may not be smaller than a sector: going from 512 to 4096-byte sectors lifts the
    // 2048-byte cluster to 4096, which is one sector (2^0).
    sb.setClusterSize(2048);
    sb.setBlockSizeLogical(4096);
    EXPECT_EQ(sb.clustersize, 4096u);
    EXPECT_EQ(sb.blockbits, 12);
    EXPECT_EQ(sb.blocksperclusterbits, 0);
    // 16384 is above the 4096-byte limit for sectors and 1000 is no power of two. A refused size
    // changes nothing.
    for (const int64_t refused : {16384, 1000}) {
        sb.setBlockSizeLogical(refused);
        EXPECT_EQ(sb.blocksizeLogical, 4096u);
    }
    sb.setClusterSize(int64_t{64} << 20);
    EXPECT_EQ(sb.clustersize, 4096u);
    // 32 MiB is 2^25, so with 12 sector bits 13 remain for the sectors per cluster.
    sb.setClusterSize(int64_t{32} << 20);
    EXPECT_EQ(sb.clustersize, 32u << 20);
    EXPECT_EQ(sb.blockbits + sb.blocksperclusterbits, 25);
}

TEST(ExfatClusterSizesTest, DefaultsAndCandidates)
{
    // Each limit belongs to the larger size: one byte below 256 MiB still gives 4 KiB, exactly 256
    // MiB gives 32 KiB. For 2^50 bytes, clusters of 2^18 leave 2^32 of them.
    EXPECT_EQ(DefaultExFATClusterSize((int64_t{256} << 20) - 1), 4096u);
    EXPECT_EQ(DefaultExFATClusterSize(int64_t{256} << 20), 32768u);
    EXPECT_EQ(DefaultExFATClusterSize(int64_t{32} << 30), 131072u);
    // From 256 TiB on, the smallest size that keeps 32 bits of clusters.
    EXPECT_EQ(DefaultExFATClusterSize(int64_t{1} << 50), 262144u);
    EXPECT_TRUE(IsValidClusterSize(512));
    EXPECT_TRUE(IsValidClusterSize(int64_t{32} << 20));
    EXPECT_FALSE(IsValidClusterSize(int64_t{64} << 20));
    EXPECT_FALSE(IsValidClusterSize(3000));

    std::vector<int32_t> list;
    BuildClusterSizeCandidates(&list, int64_t{1} << 30);
    // The powers of two from 2^9 to 2^25 make 17. The default for the volume's size comes first
    // and is not repeated in the rising list after it.
    ASSERT_EQ(list.size(), 17u);
    EXPECT_EQ(list.front(), 32768);
    EXPECT_EQ(list[1], 512);
    EXPECT_EQ(list.back(), 32 << 20);
    list.clear();
    BuildClusterSizeCandidates(&list, 8192);
    // For 8192 bytes the candidates stop below the volume's own size.
    EXPECT_EQ(list, (std::vector<int32_t>{4096, 512, 1024, 2048}));
    // A null list must be tolerated; the call only has to return.
    BuildClusterSizeCandidates(nullptr, 8192);
}

}  // namespace
}  // namespace vestrel::test
