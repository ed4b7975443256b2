// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/vmdkdisk.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "core/byteorder.h"
#include "disks/diskmanager.h"
#include "disks/imagedisk.h"
#include "disktestsupport.h"
#include "support/loopdevice.h"
#include "support/openwatch.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

namespace fs = std::filesystem;

fs::path VmdkFixture(const std::string& name)
{
    return FixturePath("vmdk_images", name);
}

// Replaces text of the descriptor embedded in a copied sparse file in place:
// the text behind it moves into the NUL padding of the descriptor sectors,
// so every other offset of the file stays.
void ReplaceTextInFile(const fs::path& file, const std::string& from, const std::string& to)
{
    const std::string content = ReadWholeFile(file);
    const size_t at = content.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in " << file;
    const size_t textEnd = content.find('\0', at);
    ASSERT_NE(textEnd, std::string::npos);
    const size_t paddingEnd = content.find_first_not_of('\0', textEnd);
    const size_t region = (paddingEnd == std::string::npos ? content.size() : paddingEnd) - at;
    std::string replaced = to + content.substr(at + from.size(), textEnd - at - from.size());
    ASSERT_LE(replaced.size(), region);
    replaced.resize(region, '\0');
    PatchBytes(file, static_cast<int64_t>(at), std::vector<uint8_t>(replaced.begin(), replaced.end()));
}

// A read in which the disk delivered every block: the read path answers
// sectors the disk could not deliver with zeros and lists them as given up.
bool ReadAll(TDisk& disk, uint32_t count, void* buffer, int64_t first)
{
    return disk.readBlocks(count, buffer, first) && disk.getLastGivenUpRuns().empty();
}

// A copy of a fixture in a folder of its own, under its own name, as the
// extent lines of the descriptor inside it name the file itself.
fs::path CopyFixture(const TempDir& dir, const std::string& folder, const std::string& name)
{
    fs::create_directories(dir / folder);
    const fs::path copy = dir.path() / folder / fs::path(name).filename();
    fs::copy_file(VmdkFixture(name), copy);
    return copy;
}

uint64_t HeaderField64(const fs::path& file, int64_t offset)
{
    return LE64(ReadBytes(file, offset, 8).data());
}

// Reads the whole disk in steps that are no multiple of a grain, so that
// runs start and end inside grains and cross extent edges, and compares
// each step with the raw bytes qemu-img made of the same disk.
void ExpectDiskEqualsRaw(TDisk& disk, const fs::path& raw)
{
    const int64_t blocks = static_cast<int64_t>(fs::file_size(raw) / 512);
    ASSERT_EQ(disk.getBlockCount(), blocks);
    std::ifstream expected(raw, std::ios::binary);
    constexpr uint32_t Step = 2048 + 77;
    std::vector<uint8_t> got(size_t{Step} * 512);
    std::vector<uint8_t> want(got.size());
    for (int64_t block = 0; block < blocks; block += Step) {
        const auto n = static_cast<uint32_t>(std::min<int64_t>(Step, blocks - block));
        const size_t bytes = size_t{n} * 512;
        ASSERT_TRUE(ReadAll(disk, n, got.data(), block)) << raw << " block " << block;
        expected.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(bytes));
        ASSERT_EQ(std::memcmp(got.data(), want.data(), bytes), 0) << raw << " differs in blocks from " << block;
    }
    EXPECT_EQ(disk.getErrorCounter(), 0);
}

struct TConvertedCase {
    const char* vmdk;
    const char* raw;
};

class VmdkDiskConvertedTest : public testing::TestWithParam<TConvertedCase> {};

TEST_P(VmdkDiskConvertedTest, ReadsTheBytesQemuImgReads)
{
    TVmdkDisk disk(VmdkFixture(GetParam().vmdk).string());
    ExpectDiskEqualsRaw(disk, VmdkFixture(GetParam().raw));
}

INSTANTIATE_TEST_SUITE_P(
    CreateTypes, VmdkDiskConvertedTest,
    testing::Values(TConvertedCase{"sparse.vmdk", "ext.img"}, TConvertedCase{"flat.vmdk", "ext.img"},
                    TConvertedCase{"split/split.vmdk", "split.raw"},
                    TConvertedCase{"splitflat/splitflat.vmdk", "splitflat.raw"},
                    TConvertedCase{"splitflat/twogb.vmdk", "splitflat.raw"},
                    TConvertedCase{"child.vmdk", "child.raw"}, TConvertedCase{"offset.vmdk", "offset.raw"},
                    // A monolithic sparse file under another name than its
                    // descriptor gives, and disks opened through links.
                    TConvertedCase{"renamed/copy-of-disk.vmdk", "ext.img"},
                    TConvertedCase{"links/sparse-link.vmdk", "ext.img"},
                    TConvertedCase{"split/split-link.vmdk", "split.raw"}),
    [](const testing::TestParamInfo<TConvertedCase>& info) {
        std::string name = fs::path(info.param.vmdk).stem().string();
        std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

TEST(VmdkDiskTest, DescribesItselfAndRefusesWrites)
{
    TempDir dir;
    fs::copy_file(VmdkFixture("sparse.vmdk"), dir / "sparse.vmdk");
    const auto before = ReadWholeFile(dir / "sparse.vmdk");
    TVmdkDisk disk((dir / "sparse.vmdk").string());
    EXPECT_EQ(disk.getName(), "VMDK file (sparse.vmdk)");
    EXPECT_EQ(disk.getID(), "VMDKDisk_sparse.vmdk");
    EXPECT_EQ(disk.getBlockSize(), 512u);
    EXPECT_TRUE(disk.isWholePhysicalDisk());
    EXPECT_EQ(disk.getDescriptor().createType, "monolithicSparse");
    ASSERT_EQ(disk.getDescriptor().extents.size(), 1u);
    EXPECT_EQ(disk.getDescriptor().extents[0]->fileName, (dir / "sparse.vmdk").string());
    std::vector<uint8_t> block(512, 0xAA);
    ASSERT_TRUE(disk.open(true));
    EXPECT_FALSE(disk.writeBlocks(1, block.data(), 0));
    EXPECT_FALSE(disk.PerformTestWrite());
    disk.close();
    EXPECT_EQ(ReadWholeFile(dir / "sparse.vmdk"), before);
}

TEST(VmdkDiskTest, UnsupportedCreateTypesOfferNoBlocks)
{
    TLogCapture log;
    TVmdkDisk stream(VmdkFixture("stream.vmdk").string());
    EXPECT_EQ(stream.getBlockCount(), 0);
    EXPECT_TRUE(log.contains("createType not supported: streamOptimized"));
    std::vector<uint8_t> block(512);
    EXPECT_FALSE(stream.readBlocks(1, block.data(), 0));

    TVmdkDisk missing("/nonexistent/disk.vmdk");
    EXPECT_EQ(missing.getBlockCount(), 0);
    EXPECT_TRUE(log.contains("VMDK file not found: /nonexistent/disk.vmdk"));
}

TEST(VmdkDescriptorTest, ParsesKeysAndExtentLines)
{
    TLogCapture log;
    TVmdkDescriptor d;
    d.parseDescriptor("# Disk DescriptorFile\r\nversion=1\nCID=zz12\nparentCID=ffffffff\r"
                      "createtype=\"lower\"\n  createType = \"twoGbMaxExtentFlat\"  \n"
                      "ddb.geometry.heads = \"16\"\nnonsense line\n#RW 1 FLAT \"comment\" 0\n"
                      "RW 8388608 FLAT \"disk-flat.vmdk\" 0\n"
                      "RDONLY 100 SPARSE \"my disk s001.vmdk\"\n"
                      "NOACCESS 7 FLAT \"x.vmdk\" 12 extra\n");
    EXPECT_EQ(d.version, "1");
    // A malformed content id only warns.
    EXPECT_EQ(d.CID, 0u);
    EXPECT_TRUE(log.contains("malformed CID: zz12"));
    EXPECT_EQ(d.parentCID, 0xFFFFFFFFu);
    EXPECT_EQ(d.createType, "twoGbMaxExtentFlat");
    EXPECT_TRUE(log.contains("Unknown key: createtype = lower"));
    EXPECT_TRUE(log.contains("Unknown descriptor line: nonsense line"));
    EXPECT_EQ(d.geometryHeads, 16);
    ASSERT_EQ(d.extents.size(), 3u);
    EXPECT_EQ(d.extents[0]->access, "RW");
    EXPECT_EQ(d.extents[0]->sectors, 8388608);
    EXPECT_EQ(d.extents[0]->extentType, "FLAT");
    EXPECT_EQ(d.extents[0]->fileName, "disk-flat.vmdk");
    EXPECT_EQ(d.extents[1]->fileName, "my disk s001.vmdk");
    EXPECT_EQ(d.extents[1]->offset, 0);
    EXPECT_EQ(d.extents[2]->access, "NOACCESS");
    EXPECT_EQ(d.extents[2]->offset, 12);
    EXPECT_FALSE(d.badExtentLine);

    TVmdkDescriptor notText;
    notText.parseDescriptor("createType=\"monolithicFlat\"\n");
    EXPECT_TRUE(notText.createType.empty());
    EXPECT_TRUE(log.contains("not a text descriptor"));
}

TEST(VmdkDiskTest, HandWrittenDescriptorsResolveAndAreBounded)
{
    TempDir dir;
    fs::create_directories(dir / "desc");
    const auto ext = VmdkFixture("ext.img");
    fs::copy_file(ext, dir / "ext.img");
    const int64_t sectors = static_cast<int64_t>(fs::file_size(ext) / 512);
    auto descriptor = [](const std::string& extents) {
        return "# Disk DescriptorFile\nversion=1\nCID=1\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n" + extents;
    };

    // A name with a folder part is relative to the descriptor's folder.
    fs::create_directories(dir / "desc" / "data");
    fs::copy_file(ext, dir / "desc" / "data" / "ext.img");
    WriteWholeFile(dir / "desc" / "down.vmdk", descriptor(Format("RW %d FLAT \"data/ext.img\" 0\n", sectors)));
    TVmdkDisk down((dir / "desc" / "down.vmdk").string());
    ExpectDiskEqualsRaw(down, ext);

    // A negative size makes the sector map meaningless: no blocks.
    WriteWholeFile(dir / "negative.vmdk",
                   descriptor("RW -8 FLAT \"ext.img\" 0\n" + Format("RW %d FLAT \"ext.img\" 0\n", sectors)));
    TVmdkDisk negative((dir / "negative.vmdk").string());
    EXPECT_EQ(negative.getBlockCount(), 0);

    // Only the first 10000 bytes of a text descriptor are read.
    std::string padded = descriptor("");
    while (padded.size() < 10000) padded += "# padding line of the descriptor\n";
    WriteWholeFile(dir / "long.vmdk", padded + Format("RW %d FLAT \"ext.img\" 0\n", sectors));
    TVmdkDisk longer((dir / "long.vmdk").string());
    EXPECT_EQ(longer.getBlockCount(), 0);

    // Sectors beyond a flat file, of an unknown extent type or of a file
    // that is missing are zeros and fail; the good extents still read.
    WriteWholeFile(dir / "mixed.vmdk",
                   descriptor(Format("RW %d FLAT \"ext.img\" 0\nRW 64 FLAT \"ext.img\" %d\n"
                                     "RW 64 ZERO \"ext.img\" 0\nRW 64 FLAT \"gone.img\" 0\n",
                                     sectors, sectors - 32)));
    TLogCapture log;
    TVmdkDisk mixed((dir / "mixed.vmdk").string());
    ASSERT_EQ(mixed.getBlockCount(), sectors + 3 * 64);
    EXPECT_TRUE(log.contains("error opening file " + (dir / "gone.img").string()));
    std::vector<uint8_t> block(512, 0xEE);
    ASSERT_TRUE(ReadAll(mixed, 1, block.data(), sectors - 1));
    EXPECT_EQ(block, FileBytes(ext, (sectors - 1) * 512, 512));
    ASSERT_TRUE(ReadAll(mixed, 1, block.data(), sectors + 31));
    EXPECT_EQ(block, FileBytes(ext, (sectors - 1) * 512, 512));
    const std::vector<uint8_t> zeros(512, 0);
    for (int64_t bad : {sectors + 32, sectors + 64, sectors + 128 + 63, sectors + 3 * 64}) {
        std::fill(block.begin(), block.end(), 0xEE);
        EXPECT_FALSE(mixed.readSector(block.data(), bad)) << bad;
        EXPECT_EQ(block, zeros) << bad;
    }
    EXPECT_FALSE(ReadAll(mixed, 1, block.data(), sectors + 32));
    EXPECT_EQ(mixed.getLastGivenUpRuns(), (std::vector<TBlockRun>{{sectors + 32, 1}}));
}

// The first grain table sector of a monolithic sparse file.
int64_t FirstGrainTableSector(const fs::path& file)
{
    const auto gd = static_cast<int64_t>(HeaderField64(file, 56));
    return LE32(ReadBytes(file, gd * 512, 4).data());
}

struct THeaderPatch {
    const char* name;
    int64_t offset;
    std::vector<uint8_t> bytes;
    const char* refusal;
};

class VmdkDiskHeaderTest : public testing::TestWithParam<THeaderPatch> {};

TEST_P(VmdkDiskHeaderTest, RefusedHeaderGivesZerosAndFailedReads)
{
    TempDir dir;
    const fs::path copy = CopyFixture(dir, "bad", "sparse.vmdk");
    PatchBytes(copy, GetParam().offset, GetParam().bytes);
    TLogCapture log;
    TVmdkDisk disk(copy.string());
    EXPECT_TRUE(log.contains(std::string("sparse extent refused (") + GetParam().refusal + ")"));
    std::vector<uint8_t> blocks(8 * 512, 0xEE);
    EXPECT_FALSE(ReadAll(disk, 8, blocks.data(), 2));
    EXPECT_EQ(blocks, std::vector<uint8_t>(blocks.size(), 0));
}

INSTANTIATE_TEST_SUITE_P(
    Patched, VmdkDiskHeaderTest,
    testing::Values(THeaderPatch{"GrainSizeZero", 20, std::vector<uint8_t>(8, 0), "grain size 0"},
                    THeaderPatch{"GrainSizeHuge", 20, {0, 0, 0, 0x40, 0, 0, 0, 0}, "grain size too large"},
                    THeaderPatch{"TableSizeZero", 44, std::vector<uint8_t>(4, 0), "grain table size 0"},
                    THeaderPatch{"CompressedGrains", 10, {1}, "compressed grains"}),
    [](const testing::TestParamInfo<THeaderPatch>& info) { return std::string(info.param.name); });

// A small sparse file that claims 2^63-512 bytes, in its header and its
// descriptor, or a descriptor that claims more sectors than the header's
// tables address: the disk offers no blocks (a scan of it would never end)
// and names why; the untouched file reads.
TEST(VmdkDiskTest, AClaimBeyondWhatTheFileHoldsOrItsTablesAddressIsRefused)
{
    TempDir dir;
    const fs::path intact = CopyFixture(dir, "intact", "sparse.vmdk");
    const uint64_t capacity = HeaderField64(intact, 12);
    const std::string sectorsText = "RW " + std::to_string(capacity) + " SPARSE";
    constexpr uint64_t kHuge = (uint64_t{1} << 54) - 1;
    struct TCase {
        const char* name;
        uint64_t headerCapacity;
        uint64_t descriptorSectors;
        const char* refusal;
    };
    const TCase cases[] = {
        {"exabytes", kHuge, kHuge, "grain directory past the file's end"},
        {"descriptor", capacity, capacity + 128, "more sectors than its tables address"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = CopyFixture(dir, c.name, "sparse.vmdk");
        std::vector<uint8_t> field(8);
        for (int i = 0; i < 8; ++i) field[static_cast<size_t>(i)] = static_cast<uint8_t>(c.headerCapacity >> (8 * i));
        PatchBytes(copy, 12, field);
        ReplaceTextInFile(copy, sectorsText, "RW " + std::to_string(c.descriptorSectors) + " SPARSE");
        TLogCapture log;
        TVmdkDisk disk(copy.string());
        EXPECT_EQ(disk.getBlockCount(), 0);
        EXPECT_EQ(disk.getRefusal(), TVmdkDisk::TRefusal::ImpossibleClaim);
        EXPECT_TRUE(log.contains(std::string("sparse extent refused (") + c.refusal + ")"));
    }
    TVmdkDisk disk(intact.string());
    EXPECT_EQ(disk.getBlockCount(), static_cast<int64_t>(capacity));
    EXPECT_EQ(disk.getRefusal(), TVmdkDisk::TRefusal::None);
}

TEST(VmdkDiskTest, DamagedTablesFailOnlyTheirGrains)
{
    TempDir dir;
    const auto ext = VmdkFixture("ext.img");
    const std::vector<uint8_t> zeros(128 * 512, 0);
    std::vector<uint8_t> grain(128 * 512);

    // A grain table entry pointing past the file.
    const fs::path past = CopyFixture(dir, "past", "sparse.vmdk");
    PatchBytes(past, FirstGrainTableSector(past) * 512, {0xFF, 0xFF, 0xFF, 0x00});
    {
        TVmdkDisk disk(past.string());
        EXPECT_FALSE(ReadAll(disk, 128, grain.data(), 0));
        EXPECT_EQ(grain, zeros);
        ASSERT_TRUE(ReadAll(disk, 128, grain.data(), 128));
        EXPECT_EQ(grain, FileBytes(ext, 128 * 512, grain.size()));
    }

    // A directory entry of 0 is an unallocated table: zeros, never the
    // header sector read as a table.
    const fs::path noTable = CopyFixture(dir, "nogt", "sparse.vmdk");
    PatchBytes(noTable, static_cast<int64_t>(HeaderField64(noTable, 56)) * 512, {0, 0, 0, 0});
    {
        TVmdkDisk disk(noTable.string());
        ASSERT_TRUE(ReadAll(disk, 128, grain.data(), 0));
        EXPECT_EQ(grain, zeros);
    }

    // A truncated file: grains inside it read, those cut off fail as zeros.
    const fs::path truncated = CopyFixture(dir, "short", "sparse.vmdk");
    fs::resize_file(truncated, 1536 * 1024);
    TVmdkDisk disk(truncated.string());
    int good = 0;
    int failed = 0;
    for (int64_t first = 0; first < disk.getBlockCount(); first += 128) {
        if (ReadAll(disk, 128, grain.data(), first)) {
            ++good;
            EXPECT_EQ(grain, FileBytes(ext, first * 512, grain.size())) << first;
        } else {
            ++failed;
            EXPECT_EQ(grain, zeros) << first;
        }
    }
    EXPECT_GT(good, 0);
    EXPECT_GT(failed, 0);
}

TEST(VmdkDiskTest, ParentChainsThatLoopAreRefusedAndAMissingParentFailsOnlyItsGrains)
{
    TempDir dir;
    const auto childRaw = VmdkFixture("child.raw");
    const std::string hint = "parentFileNameHint=\"base.vmdk\"";
    // The copies read their own grains whatever their names: the extent
    // line of an embedded descriptor is the file itself.
    auto copyChild = [&](const std::string& name, const std::string& parent) {
        fs::copy_file(VmdkFixture("child.vmdk"), dir / name);
        if (!parent.empty()) ReplaceTextInFile(dir / name, hint, "parentFileNameHint=\"" + parent + "\"");
        return dir / name;
    };
    const fs::path self = copyChild("self.vmdk", "self.vmdk");
    const fs::path a = copyChild("a.vmdk", "b.vmdk");
    copyChild("b.vmdk", "c.vmdk");
    copyChild("c.vmdk", "a.vmdk");
    const fs::path orphan = copyChild("orphan.vmdk", "");

    struct TLoop {
        fs::path file;
        const char* loopsTo;
    };
    for (const TLoop& loop : {TLoop{self, "self.vmdk"}, TLoop{a, "a.vmdk"}}) {
        SCOPED_TRACE(loop.file.string());
        TLogCapture log;
        TVmdkDisk disk(loop.file.string());
        EXPECT_EQ(disk.getBlockCount(), 0);
        EXPECT_EQ(disk.getRefusal(), TVmdkDisk::TRefusal::ParentLoop);
        EXPECT_EQ(disk.getRefusedName(), loop.loopsTo);
        EXPECT_TRUE(log.contains("parent chain refused (it loops back to " + (dir / loop.loopsTo).string() + ")"));
    }

    // The child's first 64 KiB were written through it; what it lacks
    // fails as zeros.
    TVmdkDisk disk(orphan.string());
    EXPECT_EQ(disk.getRefusal(), TVmdkDisk::TRefusal::None);
    ASSERT_EQ(disk.getBlockCount(), static_cast<int64_t>(fs::file_size(childRaw) / 512));
    std::vector<uint8_t> held(128 * 512);
    ASSERT_TRUE(ReadAll(disk, 128, held.data(), 0));
    EXPECT_EQ(held, FileBytes(childRaw, 0, held.size()));
    std::vector<uint8_t> lacking(512, 0xEE);
    EXPECT_FALSE(disk.readSector(lacking.data(), 4096));
    EXPECT_EQ(lacking, std::vector<uint8_t>(512, 0));
}

// The device number of a loop device, for a node of it in a test folder.
bool DeviceNumber(const std::string& device, dev_t& number)
{
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    number = st.st_rdev;
    return true;
}

// A disk image that names a file outside its folder or a device: refused
// with that name, and the file is never opened. The decoys are files that
// the disk would read if it followed the name: a flat image for extents,
// the parent disk qemu-img made for parents.
TEST(VmdkDiskTest, NamesOutsideTheFolderAndDevicesAreRefusedUnopened)
{
    TempDir dir;
    const fs::path disk = dir / "disk";
    const fs::path outside = dir / "outside";
    fs::create_directories(disk / "sub");
    fs::create_directories(outside);
    const auto ext = VmdkFixture("ext.img");
    const int64_t sectors = static_cast<int64_t>(fs::file_size(ext) / 512);
    fs::copy_file(ext, outside / "decoy.img");
    fs::copy_file(VmdkFixture("base.vmdk"), outside / "base.vmdk");
    fs::create_symlink(outside / "decoy.img", disk / "link.img");
    fs::create_symlink(outside, disk / "linkdir");
    ASSERT_EQ(::mkfifo((disk / "pipe").c_str(), 0600), 0);
    // A device node inside the folder: the character device of /dev/null,
    // and a block device of a loop device over a copy of the image where
    // loop devices can be made.
    const bool nullNode = ::mknod((disk / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    fs::copy_file(ext, outside / "loop.img");
    TLoopDevice loop(outside / "loop.img");
    dev_t loopNumber = 0;
    const bool loopNode = !loop.device().empty() && DeviceNumber(loop.device(), loopNumber) &&
                          ::mknod((disk / "loopnode").c_str(), S_IFBLK | 0600, loopNumber) == 0;

    const std::string decoy = (outside / "decoy.img").string();
    std::string climb;
    for (int i = 0; i < 12; ++i) climb += "../";
    using TRefusal = TVmdkDisk::TRefusal;
    struct TCase {
        const char* what;
        bool parent;
        std::string name;
        TRefusal refusal;
        fs::path watched;
    };
    std::vector<TCase> cases = {
        {"absolute", false, decoy, TRefusal::OutsideFolder, outside / "decoy.img"},
        {"up", false, "../outside/decoy.img", TRefusal::OutsideFolder, outside / "decoy.img"},
        {"climb to the root", false, climb + decoy.substr(1), TRefusal::OutsideFolder, outside / "decoy.img"},
        {"down and up", false, "sub/../../outside/decoy.img", TRefusal::OutsideFolder, outside / "decoy.img"},
        {"link", false, "link.img", TRefusal::OutsideFolder, outside / "decoy.img"},
        {"linked folder", false, "linkdir/decoy.img", TRefusal::OutsideFolder, outside / "decoy.img"},
        {"fifo", false, "pipe", TRefusal::NotRegular, disk / "pipe"},
        {"device by path", false, "/dev/null", TRefusal::OutsideFolder, {}},
        {"folder", false, "sub", TRefusal::NotRegular, {}},
        {"parent absolute", true, (outside / "base.vmdk").string(), TRefusal::OutsideFolder, outside / "base.vmdk"},
        {"parent up", true, "../outside/base.vmdk", TRefusal::OutsideFolder, outside / "base.vmdk"},
        {"parent fifo", true, "pipe", TRefusal::NotRegular, disk / "pipe"},
    };
    if (nullNode) {
        cases.push_back({"character device", false, "null", TRefusal::NotRegular, disk / "null"});
        cases.push_back({"parent character device", true, "null", TRefusal::NotRegular, disk / "null"});
    }
    if (loopNode) {
        cases.push_back({"block device", false, "loopnode", TRefusal::NotRegular, disk / "loopnode"});
        cases.push_back({"loop device by path", false, loop.device(), TRefusal::OutsideFolder, {}});
    } else {
        std::cout << "[  SKIPPED ] the block device cases: no loop device (" << loop.error() << ")\n";
    }

    const auto descriptor = [&](const TCase& c) {
        if (c.parent) {
            const fs::path child = disk / "child.vmdk";
            fs::remove(child);
            fs::copy_file(VmdkFixture("child.vmdk"), child);
            ReplaceTextInFile(child, "parentFileNameHint=\"base.vmdk\"", "parentFileNameHint=\"" + c.name + "\"");
            return child;
        }
        const fs::path flat = disk / "flat.vmdk";
        WriteWholeFile(flat, "# Disk DescriptorFile\nversion=1\nCID=1\nparentCID=ffffffff\n"
                             "createType=\"monolithicFlat\"\n" +
                                 Format("RW %d FLAT \"%s\" 0\n", sectors, c.name));
        return flat;
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = descriptor(c);
        TOpenWatch watch;
        if (!c.watched.empty()) {
            ASSERT_TRUE(watch.watch(c.watched)) << watch.error();
        }
        TLogCapture log;
        TVmdkDisk vmdk(file.string());
        EXPECT_EQ(vmdk.getBlockCount(), 0);
        EXPECT_EQ(vmdk.getRefusal(), c.refusal);
        EXPECT_EQ(vmdk.getRefusedName(), c.name);
        EXPECT_TRUE(log.contains(std::string(c.parent ? "parent" : "extent") + " refused (")) << c.name;
        EXPECT_EQ(watch.opened(), std::vector<fs::path>{}) << c.name << " was opened";
    }

    // The child qemu-img made with -b ../base.vmdk names its parent outside
    // its folder; beside its parent a child of the same writer reads.
    fs::copy_file(VmdkFixture("sub/child.vmdk"), disk / "sub" / "child.vmdk");
    fs::copy_file(VmdkFixture("base.vmdk"), disk / "base.vmdk");
    TOpenWatch watch;
    ASSERT_TRUE(watch.watch(disk / "base.vmdk")) << watch.error();
    TVmdkDisk madeBelow((disk / "sub" / "child.vmdk").string());
    EXPECT_EQ(madeBelow.getRefusal(), TRefusal::OutsideFolder);
    EXPECT_EQ(madeBelow.getRefusedName(), "../base.vmdk");
    EXPECT_EQ(madeBelow.getBlockCount(), 0);
    EXPECT_EQ(watch.opened(), std::vector<fs::path>{});
    fs::copy_file(VmdkFixture("child.vmdk"), disk / "child-beside.vmdk", fs::copy_options::overwrite_existing);
    TVmdkDisk beside((disk / "child-beside.vmdk").string());
    ExpectDiskEqualsRaw(beside, VmdkFixture("child.raw"));
    EXPECT_EQ(watch.opened(), std::vector<fs::path>{disk / "base.vmdk"});
}

class TVmdkTestManager final : public TDiskManager {
public:
    void scanForPartitions() override {}
};

TEST(VmdkDiskTest, ImageDisksDetectTheExtensionInAnyCase)
{
    TempDir dir;
    fs::copy_file(VmdkFixture("sparse.vmdk"), dir / "DISK.VMDK");
    TVmdkTestManager manager;
    TDisk* vmdk = manager.addImageDisk((dir / "DISK.VMDK").string(), false, true);
    ASSERT_NE(dynamic_cast<TVmdkDisk*>(vmdk), nullptr);
    EXPECT_EQ(vmdk->getBlockCount(), static_cast<int64_t>(fs::file_size(VmdkFixture("ext.img")) / 512));
    manager.clearDiskList();
    TDisk* image = manager.addImageDisk((dir / "DISK.VMDK").string(), false, false);
    EXPECT_NE(dynamic_cast<TImageDisk*>(image), nullptr);
}

}  // namespace
}  // namespace vestrel::test
