// SPDX-License-Identifier: GPL-3.0-or-later
// Scans for lost ISO 9660 volumes and lost ISO directories over real images:
// two images at origins other than block 0 of a 512-byte-block disk, and
// discs written in two sessions.
#include <algorithm>
#include <set>
#include <tuple>

#include "disks/disks.h"
#include "engine/recovery.h"
#include "filesystems/registration.h"
#include "isotest.h"

namespace vestrel::test {
namespace {

// The volume space size that isoinfo reports, in 2048-byte blocks.
int64_t IsoinfoVolumeBlocks(const std::filesystem::path& image)
{
    const std::string output = RunTool({"isoinfo", "-d", "-i", image.string()}).output;
    static const std::regex sizeLine(R"(Volume size is:\s*(\d+))");
    std::smatch match;
    return std::regex_search(output, match, sizeLine) ? std::stoll(match[1].str()) : -1;
}

// A listing keyed by the chain of extents from the root in place of names.
std::multiset<std::tuple<std::string, bool, int64_t>> ByExtents(const Listing& listing)
{
    std::multiset<std::tuple<std::string, bool, int64_t>> chains;
    for (const auto& [path, entry] : listing) {
        std::string chain;
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
            chain += "/" + std::to_string(listing.at(path.substr(0, slash)).extent);
        chains.insert({chain + "/" + std::to_string(entry.extent), entry.folder, entry.size});
    }
    return chains;
}

bool IsAscii(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::set<std::string> AsciiPaths(const std::set<std::string>& paths)
{
    std::set<std::string> ascii;
    for (const auto& path : paths)
        if (IsAscii(path)) ascii.insert(path);
    return ascii;
}

class IsoScan : public ::testing::Test {
protected:
    void SetUp() override { RegisterFileSystems(); }

    void scan(const std::filesystem::path& image, TScanType type)
    {
        disk = OpenIsoDisk(image);
        ASSERT_TRUE(engine.setDisk(disk.get()));
        engine.scanType = type;
        engine.fileSystems = FileSystemBit(TFileSystemType::ISO);
        engine.doScan();
    }

    std::vector<TPartition*> partitions() const
    {
        std::vector<TPartition*> found;
        for (uint32_t i = 0; i < disk->getPartitionCount(); ++i)
            found.push_back(dynamic_cast<TPartition*>(disk->getPartition(i)));
        return found;
    }

    std::unique_ptr<TImageDisk> disk;
    TRecovery engine;
};

// A volume mounted on a found partition, its root freed with it.
struct PartitionVolume {
    explicit PartitionVolume(TDisk* partition) : volume(partition, &params) { mounted = volume.mount(true); }
    ~PartitionVolume() { delete volume.rootItem; }
    TScanParams params{0};
    TISOVolume volume;
    bool mounted = false;
};

TEST_F(IsoScan, LostVolumeScanFindsEachImageWithItsExactRange)
{
    scan(IsoPath("lost.img"), TScanType::scanLostVolumes);
    ASSERT_EQ(disk->getBlockSize(), 512u);
    const int64_t second = ReadNumbers(IsoPath("lost.second")).at(0);
    const struct {
        const char* image;
        const char* label;
        int64_t firstBlock;
    } expected[] = {{"g_jr", "GJR", 1000}, {"x_jr", "XJR", second}};

    const auto found = partitions();
    ASSERT_EQ(found.size(), 2u);
    for (size_t i = 0; i < found.size(); ++i) {
        TPartition* partition = found[i];
        ASSERT_NE(partition, nullptr);
        const auto& e = expected[i];
        EXPECT_TRUE(partition->isLost()) << e.image;
        EXPECT_EQ(partition->getName(), e.label);
        EXPECT_EQ(partition->getFirstBlock(), e.firstBlock) << e.image;
        EXPECT_EQ(partition->getLastBlock(), e.firstBlock + IsoinfoVolumeBlocks(IsoImagePath(e.image)) * 4 - 1)
            << e.image;
        EXPECT_EQ(partition->getFileSystemOffset(), 0) << e.image;
        PartitionVolume mounted(partition);
        ASSERT_TRUE(mounted.mounted) << e.image;
        EXPECT_EQ(FoldForIsoinfo(ListItems(mounted.volume.rootItem)), IsoinfoListing(IsoImagePath(e.image), {"-J"}))
            << e.image;
    }
}

// Each session's descriptor set gives a partition that ends inside the image;
// a set that repeats an earlier one's range is not added twice.
TEST_F(IsoScan, LostVolumeScanOfTwoSessionImagesEndsInsideThem)
{
    using Range = std::tuple<int64_t, int64_t, int64_t>;  // first, last, file-system offset
    const struct {
        const char* image;
        std::set<Range> ranges;
    } cases[] = {
        // Session 1 at block 32 (31 blocks), session 2 at 64 whose copy at
        // block 16 gives the whole image of 92 blocks.
        {"ms_xorriso", {{0, 91, 0}, {0, 62, 32 * 2048}}},
        {"ms_cd", {{0, 184, 0}, {0, 373, 192 * 2048}}},
    };
    for (const auto& c : cases) {
        scan(IsoImagePath(c.image), TScanType::scanLostVolumes);
        ASSERT_EQ(disk->getBlockSize(), 2048u) << c.image;
        std::set<Range> ranges;
        for (TPartition* partition : partitions()) {
            ASSERT_NE(partition, nullptr);
            EXPECT_LT(partition->getLastBlock(), disk->getBlockCount()) << c.image;
            ranges.insert({partition->getFirstBlock(), partition->getLastBlock(), partition->getFileSystemOffset()});
            PartitionVolume mounted(partition);
            EXPECT_TRUE(mounted.mounted) << c.image;
        }
        EXPECT_EQ(ranges, c.ranges) << c.image;
        engine.setDisk(nullptr);
    }
}

TEST_F(IsoScan, LostFileScanRebuildsOneVolumePerImageWithBothTrees)
{
    scan(IsoPath("lost.img"), TScanType::scanLostFiles);
    const int64_t second = ReadNumbers(IsoPath("lost.second")).at(0);
    const struct {
        const char* image;
        int64_t origin;
    } expected[] = {{"g_jr", 1000 * 512}, {"x_jr", second * 512}};
    ASSERT_EQ(engine.getVolumeCount(), 2u);
    for (uint32_t v = 0; v < 2; ++v) {
        const auto& e = expected[v];
        const auto image = IsoImagePath(e.image);
        TVolume* volume = engine.getVolume(v);
        ASSERT_NE(dynamic_cast<TISOVolume*>(volume), nullptr);
        EXPECT_EQ(volume->diskOffset, e.origin) << e.image;
        TVolumeItem* orphans = IsoChild(volume->rootItem, "OrphanedFolders");
        ASSERT_NE(orphans, nullptr) << e.image;
        // Only the two roots have no folder of their own.
        EXPECT_EQ(orphans->getChildCount(true), 2u) << e.image;

        TVolumeItem* isoTree = IsoChild(orphans, "Extent " + std::to_string(IsoinfoRootExtent(image, false)));
        TVolumeItem* jolietTree = IsoChild(orphans, "Extent " + std::to_string(IsoinfoRootExtent(image, true)));
        ASSERT_NE(isoTree, nullptr) << e.image;
        ASSERT_NE(jolietTree, nullptr) << e.image;
        EXPECT_EQ(ListItems(isoTree), IsoinfoListing(image)) << e.image;
        // The scan reads a name as UCS-2 only when it starts with a zero
        // byte, so names of characters from U+0100 on come out as 8-bit text:
        // the Joliet tree is compared by its extents, and by name where the
        // names are ASCII.
        const Listing joliet = ListItems(jolietTree);
        const Listing theirs = IsoinfoListing(image, {"-J"});
        EXPECT_EQ(ByExtents(joliet), ByExtents(theirs)) << e.image;
        std::set<std::string> ours;
        for (const auto& [path, entry] : joliet) ours.insert(path);
        EXPECT_EQ(AsciiPaths(ours), AsciiPaths(XorrisoPaths(image, true))) << e.image;
        EXPECT_EQ(IsoChild(jolietTree, "many")->getChildCount(true), 500u) << e.image;

        TempDir extracted;
        XorrisoExtract(image, extracted.path() / "x", false);
        int compared = 0;
        WalkIsoItems(jolietTree, "", [&](TVolumeItem* item, const std::string& path) {
            if (item->isContainer() || !IsAscii(path)) return;
            ASSERT_EQ(ReadIsoItem(*item), ReadWholeFile(extracted.path() / ("x" + path))) << e.image << path;
            ++compared;
        });
        EXPECT_GT(compared, 500) << e.image;

        // A folder filled anew reads its directory at the volume's origin.
        auto* docs = dynamic_cast<TISOVolumeItem*>(IsoChild(jolietTree, "Docs"));
        ASSERT_NE(docs, nullptr) << e.image;
        TISOVolumeItem refilled("Docs", volume, docs->extent, docs->size, true);
        ASSERT_TRUE(refilled.addChildren(nullptr)) << e.image;
        ASSERT_EQ(refilled.getChildCount(true), 1u) << e.image;
        EXPECT_EQ(ReadIsoItem(*refilled.getChild(0, true)), ReadWholeFile(IsoPath("src/common/Docs/report one.txt")))
            << e.image;
    }
}

}  // namespace
}  // namespace vestrel::test
