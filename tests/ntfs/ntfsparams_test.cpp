// SPDX-License-Identifier: GPL-3.0-or-later
// Boot-sector geometry: a real mkntfs boot sector patched field by field,
// every fixture image against ntfsinfo, the backup's place, and the shared
// recognition tests.
#include <regex>

#include "ntfstest.h"

namespace vestrel::test {
namespace {

// Checks how TNTFSParams turns boot-sector bytes into sizes and counts, and how the shared helpers
// recognise sectors, names and buffer bounds. The geometry tests copy a good sector into
// params.BootSector, overwrite chosen fields and then call CalcParamsFromBootB, so the copy must
// come before the patch and the patch before the call. Another test skips the sector and feeds
// PrepareParams directly. The parameterised suite loads the fixture images and compares the loaded
// geometry with the text ntfsinfo prints. The last tests call free functions on plain data.
std::vector<uint8_t> BootSectorOf(const std::string& image)
{
    return ReadBytes(NtfsImagePath(image), 0, 512);
}

using Patches = std::vector<std::pair<size_t, std::vector<uint8_t>>>;

// One row of the table: the patches to make and what must hold after the calculation. The three
// sizes are checked for refused sectors too, so they also pin down the fallback values.
struct BootCase {
    const char* what;
    // Pairs of byte offset in the sector and the bytes written there, little-endian for wider
    // fields; an empty list leaves the sector as it was.
    Patches patches;
    bool valid;
    uint32_t bytesPerClus;
    uint32_t recordSize;
    uint32_t indexSize;
};

TEST(NtfsParams, BootSectorFieldsAndTheirCorrections)
{
    // c4096: 512-byte sectors, 8 sectors per cluster, records of 0xF6
    // (1 KiB), index blocks of 1 cluster. Index blocks above 64 KiB are
    // refused like records: larger clusters come with 0xF4 (4 KiB).
    const std::vector<uint8_t> index4k = {0xF4, 0, 0, 0};
    // A size byte of 0x80 or more can be a negative power of two: 0xF6 is -10, so 2^10 = 1024
    // bytes, and 0xF0 is -16, so 65536. Index 0xEF would be 2^17 bytes and is replaced by 4096
    // with the sector still valid, whereas a record size of 0 is refused. For sectors per cluster,
    // 0xF8 is -8, giving 256 sectors * 512 = 131072 bytes, but 0x80 is taken literally as 128
    // sectors, or 65536 bytes.
    const BootCase cases[] = {
        {"as mkntfs wrote it", {}, true, 4096, 1024, 4096},
        {"record F6 padded", {{0x40, {0xF6, 0, 0, 0}}}, true, 4096, 1024, 4096},
        {"record F6 sign-extended", {{0x40, {0xF6, 0xFF, 0xFF, 0xFF}}}, true, 4096, 1024, 4096},
        {"record 2 clusters", {{0x40, {0x02, 0, 0, 0}}}, true, 4096, 8192, 4096},
        {"record 200", {{0x40, {200, 0, 0, 0}}}, true, 4096, 4096, 4096},
        {"record 256", {{0x40, {0x00, 0x01, 0, 0}}}, false, 4096, 4096, 4096},
        {"record 0", {{0x40, {0, 0, 0, 0}}}, false, 4096, 4096, 4096},
        {"record 1 MiB from a wrapped value", {{0x40, {0x2C, 0x01, 0, 0}}}, false, 4096, 4096, 4096},
        {"index F0", {{0x44, {0xF0, 0, 0, 0}}}, true, 4096, 1024, 65536},
        {"index EF", {{0x44, {0xEF, 0, 0, 0}}}, true, 4096, 1024, 4096},
        {"3 sectors per cluster", {{0x0D, {3}}}, false, 4096, 1024, 4096},
        {"0 sectors per cluster", {{0x0D, {0}}}, false, 4096, 1024, 4096},
        {"0xF8: 256 sectors", {{0x0D, {0xF8}}, {0x44, index4k}}, true, 131072, 1024, 4096},
        {"0xF4: 2 MiB clusters", {{0x0D, {0xF4}}, {0x44, index4k}}, true, 2097152, 1024, 4096},
        {"0xF3: 4 MiB clusters", {{0x0D, {0xF3}}, {0x44, index4k}}, false, 4096, 1024, 4096},
        {"0x80: 128 sectors", {{0x0D, {0x80}}}, true, 65536, 1024, 65536},
        {"index of one 128 KiB cluster", {{0x0D, {0xF8}}}, false, 131072, 1024, 4096},
        {"520-byte sectors", {{0x0B, {0x08, 0x02}}}, false, 4096, 1024, 4096},
        {"8192-byte sectors", {{0x0B, {0x00, 0x20}}, {0x44, index4k}}, true, 65536, 1024, 4096},
    };
    auto disk = OpenImage(NtfsImagePath("c4096"));
    const std::vector<uint8_t> original = BootSectorOf("c4096");
    for (const BootCase& c : cases) {
        // A new object for each row, so no size or flag from the row before can satisfy a check.
        TNTFSParams params(disk.get());
        std::memcpy(params.BootSector.data(), original.data(), 512);
        // The copy has no bounds check: offset plus length must stay within the 512 bytes.
        for (const auto& [offset, bytes] : c.patches)
            std::memcpy(params.BootSector.data() + offset, bytes.data(), bytes.size());
        EXPECT_EQ(params.CalcParamsFromBootB(), c.valid) << c.what;
        EXPECT_EQ(params.BootSecValid, c.valid) << c.what;
        EXPECT_EQ(params.BytesPerClus, c.bytesPerClus) << c.what;
        EXPECT_EQ(params.BytesPerFileRecord, c.recordSize) << c.what;
        EXPECT_EQ(params.BytesPerIndexBlock, c.indexSize) << c.what;
        // Records smaller than a cluster still count as one: 1024 / 4096 is 0 and becomes 1, while
        // 8192 / 4096 gives 2.
        EXPECT_EQ(params.ClusPerFileRecordMinOneClus, std::max<uint32_t>(1, c.recordSize / c.bytesPerClus)) << c.what;
        // Runs for refused sectors as well, so BytesPerClus must be nonzero even after a patch to
        // 0 sectors per cluster; otherwise this division itself would fail.
        EXPECT_EQ(params.CountOfClusters, params.TotalBytes / params.BytesPerClus) << c.what;
    }
}

TEST(NtfsParams, TotalSectors)
{
    auto disk = OpenImage(NtfsImagePath("c4096"));
    const std::vector<uint8_t> original = BootSectorOf("c4096");
    {
        NtfsLogCapture log;
        TNTFSParams params(disk.get());
        std::memcpy(params.BootSector.data(), original.data(), 512);
        // The sector count is the 8-byte field at 0x28. With a count of zero the total falls back
        // to the disk's size, although the sector is refused.
        std::memset(params.BootSector.data() + 0x28, 0, 8);
        EXPECT_FALSE(params.CalcParamsFromBootB());
        EXPECT_EQ(params.TotalBytes, disk->getSize());
        EXPECT_EQ(log.levelOf("lTotalSectors<=0"), TLogLevel::Error);
    }
    {
        // A volume smaller than its disk is normal: only a warning.
        NtfsLogCapture log;
        TNTFSParams params(disk.get());
        std::memcpy(params.BootSector.data(), original.data(), 512);
        PutLE64(params.BootSector.data() + 0x28, 1000);
        EXPECT_TRUE(params.CalcParamsFromBootB());
        // 1000 sectors * 512 bytes: the boot sector's count wins over the larger disk size.
        EXPECT_EQ(params.TotalBytes, 512000);
        EXPECT_EQ(log.levelOf("TotalSectors*BytesPerSector <> volume.disk.size"), TLogLevel::Warning);
    }
    {
        // A count whose byte size overflows is refused.
        TNTFSParams params(disk.get());
        std::memcpy(params.BootSector.data(), original.data(), 512);
        // All ones is 2^64 - 1 unsigned and -1 signed, so neither reading gives a usable byte
        // count.
        PutLE64(params.BootSector.data() + 0x28, 0xFFFFFFFFFFFFFFFFULL);
        EXPECT_FALSE(params.CalcParamsFromBootB());
        EXPECT_EQ(params.TotalBytes, disk->getSize());
    }
}

TEST(NtfsParams, PrepareParamsWithoutBootSector)
{
    // Pairs of the cluster size passed in and the one kept: 0 and 131072 are replaced by 4096, 512
    // and 65536 stay.
    const std::pair<uint32_t, uint32_t> clusterCases[] = {{0, 4096}, {131072, 4096}, {65536, 65536}, {512, 512}};
    for (const auto& [given, kept] : clusterCases) {
        // There is no disk here, so PrepareParams has to work from its arguments alone.
        TNTFSParams params(nullptr);
        params.PrepareParams(0, given, 1 << 30);
        EXPECT_EQ(params.BytesPerClus, kept) << given;
        EXPECT_EQ(params.BytesPerIndexBlock, 4096u);
        EXPECT_EQ(params.CountOfClusters, (int64_t{1} << 30) / kept);
        // With 512-byte clusters a 1024-byte record takes 2; with 4096 the quotient 0 is raised to
        // 1.
        EXPECT_EQ(params.ClusPerFileRecordMinOneClus, std::max<uint32_t>(1, 1024 / kept));
    }
}

// "Key: value" of ntfsinfo -m.
std::string NtfsinfoField(const std::string& output, const std::string& key)
{
    std::smatch match;
    // The key goes into the pattern unescaped, so it must hold no regex special characters. The
    // leading tab keeps it from matching in the middle of a longer label.
    const std::regex pattern("\\t" + key + ": ([^\\n]*)");
    return std::regex_search(output, match, pattern) ? match[1].str() : std::string("<missing>");
}

class NtfsImageGeometry : public ::testing::TestWithParam<NtfsImage> {};

TEST_P(NtfsImageGeometry, AgreesWithNtfsinfoAndFindsTheBackup)
{
    const NtfsImage& image = GetParam();
    const ToolResult info = RunTool({"ntfsinfo", "-m", "-f", NtfsImagePath(image.name).string()});
    // Stops here on failure, as the comparisons below would otherwise all run against missing
    // fields.
    ASSERT_EQ(info.exitCode, 0) << info.output;
    auto ntfs = LoadImage(image);
    ASSERT_TRUE(ntfs->bootValid);
    ASSERT_TRUE(ntfs->mftLoaded);
    const TNTFSParams& p = *ntfs->volume->ntfsparams;
    // Numbers are compared as decimal text, so an absent field shows up as "<missing>" in the
    // failure instead of breaking a conversion.
    EXPECT_EQ(std::to_string(p.BytesPerClus), NtfsinfoField(info.output, "Cluster Size"));
    EXPECT_EQ(std::to_string(p.BytesPerSectorBPB), NtfsinfoField(info.output, "Sector Size"));
    EXPECT_EQ(std::to_string(p.BytesPerFileRecord), NtfsinfoField(info.output, "MFT Record Size"));
    EXPECT_EQ(std::to_string(p.BytesPerIndexBlock), NtfsinfoField(info.output, "Index Block Size"));
    EXPECT_EQ(std::to_string(p.CountOfClusters), NtfsinfoField(info.output, "Volume Size in Clusters"));
    EXPECT_EQ(std::to_string(p.MetaMftStartLcn), NtfsinfoField(info.output, "LCN of Data Attribute for FILE_MFT"));
    EXPECT_EQ(ntfs->volume->name, NtfsinfoField(info.output, "Volume Name"));
    EXPECT_EQ(ntfs->volume->getAllocationBlockSize(), static_cast<int32_t>(p.BytesPerClus));
    EXPECT_TRUE(ntfs->volume->hasFlag(TVolume::flag_bsondisk));
    EXPECT_EQ(p.BootSectorOfs, 0);
    // mkntfs writes the backup into the sector after the counted ones.
    ASSERT_EQ(p.BackupBootSectorOfs, p.TotalBytes);
    // The image must therefore be at least one sector longer than TotalBytes.
    EXPECT_EQ(ReadBytes(NtfsImagePath(image.name), p.BackupBootSectorOfs, 512), BootSectorOf(image.name));
    EXPECT_EQ(ntfs->volume->getTotalClusterCount(), p.CountOfClusters);
}

// The image name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Images, NtfsImageGeometry, ::testing::ValuesIn(NtfsImages()),
                         [](const auto& info) { return info.param.name; });

TEST(NtfsShared, BootSectorRecognition)
{
    const std::vector<uint8_t> real = BootSectorOf("c4096");
    EXPECT_TRUE(IsNTFSBootSector(real.data()));
    // Sector sizes are little-endian: 00 20 is 8192 and accepted, 00 01 is 256 and 08 02 is 520,
    // both refused. The others spoil the name at 0x03, the first jump byte and the closing
    // signature.
    const std::pair<std::vector<std::pair<size_t, std::vector<uint8_t>>>, bool> cases[] = {
        {{{0x0B, {0x00, 0x20}}}, true},
        {{{0x0B, {0x00, 0x01}}}, false},
        {{{0x0B, {0x08, 0x02}}}, false},
        {{{0x03, {'N', 'T', 'F', 'S', 0, 0, 0, 0}}}, false},
        {{{0x00, {0xE9}}}, false},
        {{{0x1FE, {0x55, 0x00}}}, false},
    };
    for (const auto& [patches, accepted] : cases) {
        std::vector<uint8_t> sector = real;
        for (const auto& [offset, bytes] : patches) std::memcpy(&sector[offset], bytes.data(), bytes.size());
        // The message is the first patch's offset in decimal (11 for 0x0B), so each case needs at
        // least one patch.
        EXPECT_EQ(IsNTFSBootSector(sector.data()), accepted) << patches[0].first;
    }
}

TEST(NtfsShared, SystemFileNamesBoundsAndRounding)
{
    // Case does not matter, and a leading dollar sign is not enough: "$Recycle.Bin" and "$tx" are
    // ordinary names, while "$txf" is a system one.
    const std::pair<const char*, bool> names[] = {
        {"$MFT", true},   {"$mftmirr", true}, {".", true},      {"$TxfLog", true},       {"$txf", true},
        {"$BADCLUS", true}, {"$Tops", true},  {"$tx", false},   {"..", false},           {"$Recycle.Bin", false},
        {"", false},      {"MFT", false},     {"$Secure", true}, {"$Extend", true}};
    for (const auto& [name, expected] : names) EXPECT_EQ(IsNTFSSystemFileName(name), expected) << name;

    const uint8_t buffer[16] = {};
    // Arguments are the pointer, the buffer's start, the length wanted and the buffer's size; a
    // range that ends exactly at the end still fits.
    EXPECT_TRUE(IsInBuffer(buffer, buffer, 16, 16));
    EXPECT_FALSE(IsInBuffer(buffer, buffer, 17, 16));
    EXPECT_TRUE(IsInBuffer(buffer + 15, buffer, 1, 16));
    EXPECT_FALSE(IsInBuffer(buffer + 16, buffer, 1, 16));
    // Moving the start forward tests a pointer before the buffer without forming one outside the
    // array.
    EXPECT_FALSE(IsInBuffer(buffer, buffer + 1, 1, 16));
    // Null is refused even for a length of 0.
    EXPECT_FALSE(IsInBuffer(nullptr, buffer, 0, 16));
    EXPECT_FALSE(IsInBuffer(buffer, buffer, -1, 16));

    EXPECT_EQ(DivRoundUp(0, 4), 0u);
    EXPECT_EQ(DivRoundUp(9, 4), 3u);
    EXPECT_EQ(DivRoundUp(8, 4), 2u);
    // Adding the divisor minus one first would wrap to 0 here; the right answer is 2^63.
    EXPECT_EQ(DivRoundUp(UINT64_MAX, 2), UINT64_MAX / 2 + 1);
}

}  // namespace
}  // namespace vestrel::test
