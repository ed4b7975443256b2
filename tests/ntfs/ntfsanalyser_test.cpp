// SPDX-License-Identifier: GPL-3.0-or-later
// The deleted-file scan through the engine: every deleted file and folder
// at its path below "NTFS deleted", names as fls -d lists them, bytes as the
// manifest taken before the delete; parents in use are loaded up to the
// root, a chain deeper than the scan follows stays hidden.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "engine/recovery.h"
#include "ntfs/ntfsanalyser.h"
#include "ntfs/registration.h"
#include "ntfstest.h"

namespace vestrel::test {
namespace {

TVolumeItem* NtfsChildNamed(TVolumeItem* folder, const std::string& name)
{
    for (uint32_t i = 0; folder && i < folder->getChildCount(true); ++i)
        if (folder->getChild(i, true)->name == name) return folder->getChild(i, true);
    return nullptr;
}

TEST(NtfsDeletedScan, DeletedFilesAndFoldersAtTheirPaths)
{
    const auto image = FixturePath("ntfs_images", "tree.img");
    if (!std::filesystem::exists(FixturePath("ntfs_images", "tree.find")))
        GTEST_SKIP() << "the tree image needs root and FUSE";
    TImageDisk disk(image.string());
    NtfsScanListener listener;
    auto engine = RunNtfsScan(disk, TScanType::scanDeletedFiles, listener);
    TVolumeItem* deleted = NtfsChildNamed(engine->getRootItem(), "NTFS deleted");
    ASSERT_NE(deleted, nullptr);
    EXPECT_TRUE(deleted->hasFlag(TVolumeItem::DELETED | TVolumeItem::IS_FS_ROOT));

    // fls -d lists the deleted names; the scan hangs them at the same paths.
    const ToolResult fls = RunTool({"fls", "-r", "-p", "-d", image.string()});
    std::set<std::string> flsDeleted;
    std::stringstream lines(fls.output);
    std::string line;
    while (std::getline(lines, line))
        if (const size_t tab = line.find('\t'); tab != std::string::npos) {
            const std::string path = line.substr(tab + 1);
            // Streams are listed as "path:stream"; their files are compared.
            if (path.find(':') != std::string::npos) continue;
            if (path.rfind("gone", 0) == 0 || path == "rootdel.bin") flsDeleted.insert(path);
        }
    EXPECT_EQ(flsDeleted, (std::set<std::string>{"gone", "gone/g1.txt", "gone/g2.txt", "gone/sub", "gone/sub/g3.txt",
                                                 "rootdel.bin"}));
    int compared = 0;
    for (const ManifestEntry& entry : ReadManifest("tree", ".premanifest")) {
        const std::string& path = entry.path;
        if (!flsDeleted.count(path)) continue;
        TVolumeItem* item = deleted;
        std::stringstream parts(path);
        std::string part;
        while (item && std::getline(parts, part, '/')) item = NtfsChildNamed(item, part);
        ASSERT_NE(item, nullptr) << path;
        EXPECT_TRUE(item->isDeleted()) << path;
        auto* ntfsItem = dynamic_cast<TNTFSVolumeItem*>(item);
        ASSERT_NE(ntfsItem, nullptr);
        if (!entry.stream.empty()) {
            EXPECT_NE(item->getForkADSInfo().find(entry.stream), std::string::npos) << path;
            continue;
        }
        EXPECT_EQ(item->getSize(), entry.size) << path;
        if (ntfsItem->getRecord()->fStatus & TFileRecord::stDataFree) {
            EXPECT_EQ(Sha256(ItemBytes(*item)), entry.sha256) << path;
            ++compared;
        }
    }
    EXPECT_GE(compared, 3);
    // Nothing live is reported as deleted.
    EXPECT_EQ(NtfsChildNamed(deleted, "big"), nullptr);
    engine.reset();
}


// Runs the deleted-file scan over disk (a whole image or one partition).
class NtfsDeletedScanOf {
public:
    explicit NtfsDeletedScanOf(TDisk& disk) : engine(RunNtfsScan(disk, TScanType::scanDeletedFiles, listener))
    {
        deleted = NtfsChildNamed(engine->getRootItem(), "NTFS deleted");
    }

    TVolumeItem* at(const std::string& path) const
    {
        TVolumeItem* item = deleted;
        std::stringstream parts(path);
        std::string part;
        while (item && std::getline(parts, part, '/')) item = NtfsChildNamed(item, part);
        return item;
    }

    NtfsScanListener listener;
    std::unique_ptr<TRecovery> engine;
    TVolumeItem* deleted = nullptr;
};

// MFT-number<TAB>path lines of a fixture's list of deleted files.
std::vector<std::pair<int64_t, std::string>> NtfsDeletedList(const std::filesystem::path& file)
{
    std::vector<std::pair<int64_t, std::string>> list;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (const size_t tab = line.find('\t'); tab != std::string::npos)
            list.emplace_back(std::stoll(line.substr(0, tab)), line.substr(tab + 1));
    return list;
}

// The unnamed data of each file of a manifest, by path.
std::map<std::string, ManifestEntry> NtfsManifestByPath(const std::filesystem::path& file)
{
    std::map<std::string, ManifestEntry> byPath;
    for (ManifestEntry& entry : ReadManifestFile(file))
        if (entry.stream.empty()) byPath[entry.path] = entry;
    return byPath;
}

// The deleted file's bytes where its clusters are still free; false when
// they are not (nothing to compare).
bool NtfsExpectDeletedBytes(TVolumeItem& item, const ManifestEntry& entry)
{
    auto* ntfsItem = dynamic_cast<TNTFSVolumeItem*>(&item);
    EXPECT_NE(ntfsItem, nullptr) << entry.path;
    if (!ntfsItem || !ntfsItem->getRecord()) return false;
    EXPECT_EQ(item.getSize(), entry.size) << entry.path;
    if (!(ntfsItem->getRecord()->fStatus & TFileRecord::stDataFree)) return false;
    EXPECT_EQ(Sha256(ItemBytes(item)), entry.sha256) << entry.path;
    return true;
}

class NtfsDeletedPartition : public ::testing::TestWithParam<int> {};

// Both volumes of the two-partition disk, each scanned as its partition:
// the deleted files and folders that fls -d -r lists, at the paths and
// numbers the fixture noted before the delete.
TEST_P(NtfsDeletedPartition, EveryDeletedFileAtItsPathWithItsBytes)
{
    const int index = GetParam();
    const std::string name = index == 0 ? "one" : "two";
    const auto image = FixturePath("ntfs_lost", "disk.img");
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "the two-volume disk needs root and FUSE";
    TImageDisk disk(image.string());
    disk.scanPartitionTable();
    ASSERT_EQ(disk.getPartitionCount(), 2u);
    auto* partition = dynamic_cast<TPartition*>(disk.getPartition(static_cast<uint32_t>(index)));
    ASSERT_NE(partition, nullptr);
    NtfsDeletedScanOf scan(*partition);
    ASSERT_NE(scan.deleted, nullptr);

    const ToolResult fls = RunTool(
        {"fls", "-r", "-p", "-d", "-o", std::to_string(partition->getFirstBlock()), image.string()});
    ASSERT_EQ(fls.exitCode, 0);
    std::set<std::string> flsDeleted;
    std::stringstream lines(fls.output);
    std::string line;
    while (std::getline(lines, line))
        if (const size_t tab = line.find('\t'); tab != std::string::npos) flsDeleted.insert(line.substr(tab + 1));

    const auto manifest = NtfsManifestByPath(FixturePath("ntfs_lost", name + ".premanifest"));
    const auto deletedList = NtfsDeletedList(FixturePath("ntfs_lost", name + ".deleted"));
    ASSERT_EQ(deletedList.size(), 6u);
    int compared = 0;
    for (const auto& [mftNo, path] : deletedList) {
        EXPECT_EQ(flsDeleted.count(path), 1u) << path;
        TVolumeItem* item = scan.at(path);
        ASSERT_NE(item, nullptr) << path;
        EXPECT_TRUE(item->isDeleted()) << path;
        EXPECT_EQ(item->getID(), mftNo) << path;
        if (const auto entry = manifest.find(path); entry != manifest.end()) {
            EXPECT_FALSE(item->isContainer()) << path;
            compared += NtfsExpectDeletedBytes(*item, entry->second) ? 1 : 0;
        } else {
            EXPECT_TRUE(item->isContainer()) << path;
        }
    }
    EXPECT_GE(compared, 3);
    // Only what was deleted hangs below the root: the live folders with
    // their 600 files are not there.
    for (const char* live : {"big", "nested", "res", "comp", "lonely"})
        EXPECT_EQ(NtfsChildNamed(scan.deleted, live), nullptr) << live;
}

INSTANTIATE_TEST_SUITE_P(Volumes, NtfsDeletedPartition, ::testing::Values(0, 1));

// Deleted files below folders still in use: the folders are loaded from
// the MFT and hung under their own parents up to the root, unless the
// chain is deeper than the scan follows; then the file stays hidden.
TEST(NtfsDeletedChains, LiveParentsUpToTheRootAndTooDeepChainsHidden)
{
    const auto image = FixturePath("ntfs_deleted", "chains.img");
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "the chains image needs root and FUSE";
    TImageDisk disk(image.string());
    NtfsDeletedScanOf scan(disk);
    ASSERT_NE(scan.deleted, nullptr);
    const auto manifest = NtfsManifestByPath(FixturePath("ntfs_deleted", "chains.premanifest"));
    std::map<std::string, int64_t> numbers;
    for (const auto& [mftNo, path] : NtfsDeletedList(FixturePath("ntfs_deleted", "chains.deleted")))
        numbers[path.substr(path.rfind('/') + 1)] = mftNo;
    ASSERT_EQ(numbers.size(), 3u);

    for (const std::string& name : {std::string("del.txt"), std::string("del50.txt")}) {
        const auto entry = std::find_if(manifest.begin(), manifest.end(),
                                        [&](const auto& e) { return e.first.ends_with("/" + name); });
        ASSERT_NE(entry, manifest.end()) << name;
        TVolumeItem* item = scan.at(entry->first);
        ASSERT_NE(item, nullptr) << entry->first;
        EXPECT_TRUE(item->isDeleted());
        EXPECT_EQ(item->getID(), numbers.at(name));
        EXPECT_TRUE(NtfsExpectDeletedBytes(*item, entry->second)) << entry->first;
        // The parents are the live folders, not virtual "MFT n" ones.
        EXPECT_FALSE(item->parent->isDeleted()) << entry->first;
    }
    // The live file beside the deleted one is not listed.
    EXPECT_EQ(scan.at("live/a/b/kept.txt"), nullptr);

    // 120 folders deep: no part of that chain reaches the tree.
    EXPECT_EQ(NtfsChildNamed(scan.deleted, "deep"), nullptr);
    std::function<bool(TVolumeItem*)> holdsDeep = [&](TVolumeItem* folder) {
        for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
            TVolumeItem* child = folder->getChild(i, true);
            if (child->name == "del120.txt" || child->getID() == numbers.at("del120.txt") || holdsDeep(child))
                return true;
        }
        return false;
    };
    EXPECT_FALSE(holdsDeep(scan.deleted));
}

// The deleted record whose halves lie in two runs of $MFT is read through
// both (the walk reads $MFT in slices across run ends): name, number and
// bytes as The Sleuth Kit gives them.
TEST(NtfsDeletedChains, ARecordSplitAcrossMFTRunsIsFound)
{
    const auto image = FixturePath("ntfs_deleted", "split.img");
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "the split image needs root and FUSE";
    std::ifstream places(FixturePath("ntfs_deleted", "split.txt"));
    int64_t mftNo = 0;
    ASSERT_TRUE(places >> mftNo);
    TImageDisk disk(image.string());
    NtfsDeletedScanOf scan(disk);
    TVolumeItem* item = scan.at("f20.bin");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->getID(), mftNo);
    const ToolResult icat = RunTool({"icat", image.string(), std::to_string(mftNo)});
    ASSERT_EQ(icat.exitCode, 0);
    ASSERT_FALSE(icat.output.empty());
    EXPECT_EQ(ItemBytes(*item), icat.output);
}

}  // namespace
}  // namespace vestrel::test
