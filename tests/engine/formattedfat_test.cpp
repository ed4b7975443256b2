// SPDX-License-Identifier: GPL-3.0-or-later
// FAT volumes formatted again by mkfs.fat (fat_formatted.sh), scanned for
// lost files with the window's default file systems, the signature scan
// among them: every folder whose clusters survived comes back with its files,
// whatever the files hold; and FAT and exFAT volumes formatted again and
// written over (fat_reformatted.sh): each old file is marked damaged exactly
// where the new files took its clusters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "allanalysers.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "recoverytestsupport.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

class FormattedFat : public test::AllAnalysers, public ::testing::WithParamInterface<const char*> {};

// Each folder written before the format is one found folder holding all its
// files with their bytes and nothing else.
TEST_P(FormattedFat, EveryFolderComesBackWithItsFiles)
{
    const std::string name = GetParam();
    const auto image = FixturePath("fat_formatted", name + ".img");
    TImageDisk disk(image.string());
    disk.scanPartitionTable();
    TRecovery engine;
    test::TQuietScanListener listener;
    engine.setListener(&listener);
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.scanType = TScanType::scanLostFiles;
    ASSERT_NE(engine.fileSystems & FileSystemBit(TFileSystemType::Raw), 0u);
    engine.doScan();

    // The files of the rebuilt volumes by the folder item that holds them.
    std::multimap<std::string, std::pair<TVolumeItem*, TVolumeItem*>> found;
    for (uint32_t i = 0; i < engine.getVolumeCount(); ++i)
        if (engine.getVolume(i)->rootItem)
            test::WalkResultTree(engine.getVolume(i)->rootItem, [&found](TVolumeItem* folder, TVolumeItem* item) {
                if (!item->isContainer()) found.insert({item->name, {folder, item}});
            });

    // The written files by folder: name and bytes.
    std::map<std::string, std::map<std::string, std::string>> written;
    std::ifstream truth(FixturePath("fat_formatted", name + ".img.truth"));
    for (std::string line; std::getline(truth, line);) {
        std::istringstream fields(line);
        std::string md5;
        int64_t size = 0;
        fields >> md5 >> size;
        std::string path;
        std::getline(fields >> std::ws, path);
        const std::string bytes = test::ReadWholeFile(FixturePath("fat_formatted", name + "/" + path));
        ASSERT_EQ(static_cast<int64_t>(bytes.size()), size) << path;
        written[path.substr(0, path.rfind('/'))][path.substr(path.rfind('/') + 1)] = bytes;
    }
    ASSERT_FALSE(written.empty());

    // Some files of this machine are alike in name and bytes: a folder is
    // the found folder that holds all of its files.
    const auto holds = [&](TVolumeItem* holder, const std::string& file, const std::string& bytes) {
        const auto [first, last] = found.equal_range(file);
        for (auto it = first; it != last; ++it)
            if (it->second.first == holder && test::ItemBytes(*it->second.second) == bytes) return true;
        return false;
    };
    std::set<TVolumeItem*> foldersTaken;
    size_t whole = 0;
    for (const auto& [folder, files] : written) {
        const auto& [firstName, firstBytes] = *files.begin();
        TVolumeItem* holder = nullptr;
        std::string missing = firstName;
        const auto [first, last] = found.equal_range(firstName);
        for (auto it = first; it != last && !holder; ++it) {
            TVolumeItem* candidate = it->second.first;
            if (foldersTaken.count(candidate)) continue;
            const auto lacking = std::find_if(files.begin(), files.end(), [&](const auto& file) {
                return !holds(candidate, file.first, file.second);
            });
            if (lacking == files.end())
                holder = candidate;
            else if (lacking != files.begin())
                missing = lacking->first;
        }
        if (!holder) {
            ADD_FAILURE() << folder << ": no found folder holds all its " << files.size() << " files (" << missing
                          << " is missing)";
            continue;
        }
        foldersTaken.insert(holder);
        if (holder->getChildCount(true) == files.size()) ++whole;
        EXPECT_EQ(holder->getChildCount(true), files.size()) << folder << " holds more than its files";
    }
    EXPECT_EQ(whole, written.size());
}

INSTANTIATE_TEST_SUITE_P(Images, FormattedFat, ::testing::Values("card", "shelves", "drawers"),
                         [](const auto& info) { return std::string(info.param); });

// The files of the volume before its format (fat_reformatted.sh), as The
// Sleuth Kit and the new allocation tell them: file is "<image>.losttruth",
// or "<image>.truth" for the deleted ones.
std::vector<test::TOverwrittenTruth> ReformattedTruth(const std::string& file)
{
    return test::ReadOverwrittenTruth(FixturePath("fat_reformatted", file));
}

// formatted: the volume was formatted anew over the old files; else they
// are its live files (a volume whose partition alone was lost).
struct TReformattedCase {
    const char* image;
    bool formatted;
};

// A lost-file scan of the disk; files: every file of its result tree.
void ScanForLostFiles(TImageDisk& disk, TRecovery& engine, test::TQuietScanListener& listener,
                      std::vector<TVolumeItem*>& files)
{
    disk.scanPartitionTable();
    engine.setListener(&listener);
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.scanType = TScanType::scanLostFiles;
    engine.doScan();
    for (uint32_t i = 0; i < engine.getVolumeCount(); ++i)
        if (engine.getVolume(i)->rootItem) test::CollectFiles(engine.getVolume(i)->rootItem, files);
}

class ReformattedFat : public test::AllAnalysers, public ::testing::WithParamInterface<TReformattedCase> {};

// A lost-file scan lists every old file with the bytes its clusters hold
// now; one whose clusters the new volume's files took is marked damaged
// with the share they took and counted at the scan's end; the old files
// whose clusters are free, the new volume's files and, on a volume not
// formatted, every live file stay unmarked.
TEST_P(ReformattedFat, OldFilesAreHeldAgainstTheLiveTree)
{
    const TReformattedCase& param = GetParam();
    const std::string image = param.image;
    if (!std::filesystem::exists(FixturePath("fat_reformatted", image)))
        GTEST_SKIP() << image << " was not made (no root or no FUSE)";
    TImageDisk disk(FixturePath("fat_reformatted", image).string());
    TRecovery engine;
    test::TQuietScanListener listener;
    std::vector<TVolumeItem*> files;
    ASSERT_NO_FATAL_FAILURE(ScanForLostFiles(disk, engine, listener, files));
    const auto listed = [&](int64_t firstSector, const std::string& name) -> TVolumeItem* {
        for (TVolumeItem* item : files)
            if (item->name == name && item->getFirstDataBlock() == firstSector) return item;
        return nullptr;
    };

    const std::vector<test::TOverwrittenTruth> truth = ReformattedTruth(image + ".losttruth");
    int damaged = 0, intact = 0;
    for (const test::TOverwrittenTruth& file : truth) (file.inUse > 0 && param.formatted ? damaged : intact) += 1;
    ASSERT_GT(intact, 0);
    if (param.formatted) {
        ASSERT_GT(damaged, 0) << "the fixture has no old file the new ones wrote over";
    }
    // DOCS's entry lay in the old root, which the format wrote over: its
    // folder is the found one named by its cluster.
    const std::string docsCluster = test::ReadWholeFile(FixturePath("fat_reformatted", image + ".docs"));
    const std::string docs = std::stoi(docsCluster) == 0 ? "DOCS" : "Cluster " + std::to_string(std::stoi(docsCluster));
    for (const test::TOverwrittenTruth& file : truth) {
        const std::string name = file.path.substr(file.path.rfind('/') + 1);
        TVolumeItem* item = listed(file.firstSector, name);
        ASSERT_NE(item, nullptr) << file.path << " at sector " << file.firstSector << " is not listed";
        const std::string expected = docs + file.path.substr(4);
        const std::string path = test::PathOf(item);
        EXPECT_TRUE(path == expected || path.ends_with("/" + expected)) << file.path << " is listed at " << path;
        const int32_t percent = param.formatted ? file.percent() : 0;
        EXPECT_EQ(item->isDataDamaged(), percent > 0) << file.path << ": " << file.inUse << " of " << file.blocks;
        EXPECT_EQ(item->getOverwrittenPercent(), percent) << file.path;
        const std::string bytes = test::ReadWholeFile(
            FixturePath("fat_reformatted", image + ".bytes/" + std::to_string(file.firstSector)));
        const std::string read = test::ItemBytes(*item);
        EXPECT_TRUE(read == bytes) << file.path << " does not read as its clusters hold it now";
        // What the user is told against what was written: a file left
        // unmarked is exact, a marked one is not.
        const std::string written =
            test::ReadWholeFile(FixturePath("fat_reformatted", image + ".written/" + file.path));
        EXPECT_EQ(read == written, !item->isDataDamaged()) << file.path;
    }
    // The deleted file of the volume not formatted is held as before.
    int deletedDamaged = 0;
    if (std::filesystem::exists(FixturePath("fat_reformatted", image + ".truth")))
        for (const test::TOverwrittenTruth& file : ReformattedTruth(image + ".truth")) {
            const std::string name = file.path.substr(file.path.rfind('/') + 1);
            TVolumeItem* item = listed(file.firstSector, name);
            ASSERT_NE(item, nullptr) << file.path << " is not listed";
            EXPECT_EQ(item->getOverwrittenPercent(), file.percent()) << file.path;
            deletedDamaged += file.inUse > 0;
        }
    // The new volume's own files are its live tree, in their folders.
    const std::filesystem::path written = FixturePath("fat_reformatted", image + ".written");
    int liveFiles = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(written)) {
        const std::string path = std::filesystem::relative(entry.path(), written).generic_string();
        if (!entry.is_regular_file() || path.starts_with("DOCS/")) continue;
        const auto found =
            std::find_if(files.begin(), files.end(), [&](TVolumeItem* f) { return test::PathOf(f) == path; });
        ASSERT_NE(found, files.end()) << path << " is not listed where the new volume keeps it";
        EXPECT_FALSE((*found)->isDataDamaged()) << path;
        EXPECT_FALSE((*found)->isLost()) << path;
        EXPECT_TRUE(test::ItemBytes(**found) == test::ReadWholeFile(entry.path())) << path;
        ++liveFiles;
    }
    if (param.formatted) {
        EXPECT_GE(liveFiles, 2);
    }
    for (TVolumeItem* item : files) {
        if (!item->isDeleted() && !item->isLost()) {
            EXPECT_FALSE(item->isDataDamaged()) << test::PathOf(item);
        }
    }
    EXPECT_EQ(engine.FStatistic->TotalDamagedFilesFound, damaged + deletedDamaged);
}

INSTANTIATE_TEST_SUITE_P(Images, ReformattedFat,
                         ::testing::Values(TReformattedCase{"fat32.img", true}, TReformattedCase{"fat16.img", true},
                                           TReformattedCase{"intact.img", false}, TReformattedCase{"exfat.img", true}),
                         [](const auto& info) {
                             const std::string image = info.param.image;
                             return image.substr(0, image.find('.'));
                         });

// The last six slots of a file's cluster that lay in front of the exFAT
// root's second cluster on one run of the fixture: an up-case table entry,
// deleted entries and three of unknown types, which a search takes for a
// run of root entries going on into the root's cluster behind them.
constexpr const char* kDataThatPassesForEntries =
    "824deb2570f4bfae8b33d7f4e540f44de6d6b6f83baf0cfdf30b601a5194fa94"
    "5c3d01ba3a93dc11c8b8f06cde56537f9376871c48664d17a831b02c2341441f"
    "41991fde22328246b171d36f0c658dc5f00945321872c1d6cc85ca3b45d2cf6a"
    "8be0849b4cf5da0fbf027790dff9878d264db086750b01652aa4659bd6963871"
    "b29b77787a0dea3de110d2270268e7973010f1d6a0fb34d388b76a27d897df18"
    "bc7a8f76328180f83de2e2f99824f867d88480c2e916f297079b63437f85fcd7";

std::string BytesOfHex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

class ExfatRootChain : public test::AllAnalysers {
protected:
    // fat_reformatted's exfat.img in memory, with where its root's second
    // cluster lies and the cluster size.
    struct TImageBytes {
        std::string bytes;
        uint64_t second = 0;
        uint64_t cluster = 0;
    };
    static void LoadImage(TImageBytes& image)
    {
        const std::filesystem::path source = FixturePath("fat_reformatted", "exfat.img");
        if (!std::filesystem::exists(source)) GTEST_SKIP() << "exfat.img was not made (no root or no FUSE)";
        image.bytes = test::ReadWholeFile(source);
        const std::string& bytes = image.bytes;
        const auto u32 = [&bytes](size_t at) {
            uint32_t value = 0;
            std::memcpy(&value, bytes.data() + at, sizeof value);
            return value;
        };
        const uint64_t sector = uint64_t{1} << static_cast<uint8_t>(bytes[108]);
        image.cluster = sector << static_cast<uint8_t>(bytes[109]);
        const uint32_t root = u32(96);
        const uint32_t second = u32(u32(80) * sector + 4 * uint64_t{root});
        ASSERT_GT(second, root + 1) << "the fixture's root has no second cluster apart from its first";
        ASSERT_LT(second, 0xFFFFFFF7u);
        image.second = u32(88) * sector + (second - 2) * image.cluster;
    }

    // The image with bytes laid right in front of the root's second
    // cluster, scanned for lost files: every file found.
    static void ScanWithBytesInFront(const TImageBytes& image, const std::string& inFront, const test::TempDir& dir,
                                     TRecovery& engine, std::vector<TVolumeItem*>& files)
    {
        std::string bytes = image.bytes;
        bytes.replace(image.second - inFront.size(), inFront.size(), inFront);
        test::WriteWholeFile(dir / "exfat.img", bytes);
        disk_ = std::make_unique<TImageDisk>((dir / "exfat.img").string());
        ASSERT_NO_FATAL_FAILURE(ScanForLostFiles(*disk_, engine, listener_, files));
    }

    // Each root file of the new volume is listed once, in the root, unmarked.
    static void ExpectRootFilesOnceInTheRoot(const std::vector<TVolumeItem*>& files)
    {
        int rootFiles = 0;
        for (const auto& entry :
             std::filesystem::directory_iterator(FixturePath("fat_reformatted", "exfat.img.written"))) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file() || !name.starts_with("ROOT")) continue;
            ++rootFiles;
            std::vector<TVolumeItem*> listed;
            std::copy_if(files.begin(), files.end(), std::back_inserter(listed),
                         [&](TVolumeItem* file) { return file->name == name; });
            ASSERT_EQ(listed.size(), 1u) << name << " is listed " << listed.size() << " times";
            EXPECT_EQ(test::PathOf(listed[0]), name);
            EXPECT_FALSE(listed[0]->isDataDamaged()) << name;
            EXPECT_FALSE(listed[0]->isLost()) << name;
        }
        EXPECT_GE(rootFiles, 60);
    }

    void TearDown() override { disk_.reset(); }

    static inline std::unique_ptr<TImageDisk> disk_;
    static inline test::TQuietScanListener listener_;
};

// The root's files in a cluster of its chain come back once, in the root,
// unmarked, whatever the cluster in front of it holds: before, such a run
// took them into a found folder of its own, where the new bitmap marked
// them overwritten by themselves.
TEST_F(ExfatRootChain, DataInFrontOfARootClusterTakesNoneOfItsFiles)
{
    TImageBytes image;
    ASSERT_NO_FATAL_FAILURE(LoadImage(image));
    if (image.bytes.empty()) return;
    test::TempDir dir;
    TRecovery engine;
    std::vector<TVolumeItem*> files;
    ASSERT_NO_FATAL_FAILURE(ScanWithBytesInFront(image, BytesOfHex(kDataThatPassesForEntries), dir, engine, files));
    ExpectRootFilesOnceInTheRoot(files);
}

// A folder's full cluster, as exfat-fuse wrote it (deleted.img's many/,
// whose entry is gone where it is laid), right in front of a root cluster
// is found as one run with the root's entries after it: the sets wholly in
// front of the root cluster are a lost folder of their own, each once, and
// the root's files stay the root's. Which sets those are The Sleuth Kit
// says: fls numbers a folder's entries by their slot.
TEST_F(ExfatRootChain, AFolderRightInFrontOfARootClusterKeepsItsFiles)
{
    if (!test::HaveTool("fls") || !test::HaveTool("istat")) GTEST_SKIP() << "The Sleuth Kit is not installed";
    TImageBytes image;
    ASSERT_NO_FATAL_FAILURE(LoadImage(image));
    if (image.bytes.empty()) return;
    const std::filesystem::path folderImage = FixturePath("exfat_images", "deleted.img");
    if (!std::filesystem::exists(folderImage)) GTEST_SKIP() << "deleted.img was not made";

    // many/'s inode, then its first cluster's first sector and its entries.
    const test::ToolResult root = test::RunTool({"fls", folderImage.string()});
    ASSERT_EQ(root.exitCode, 0) << root.output;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(root.output, match, std::regex(R"(d/d (\d+):\tmany\n)"))) << root.output;
    const std::string folder = match[1];
    const test::ToolResult stat = test::RunTool({"istat", folderImage.string(), folder});
    ASSERT_EQ(stat.exitCode, 0) << stat.output;
    ASSERT_TRUE(std::regex_search(stat.output, match, std::regex(R"(Sectors:\n(\d+) )"))) << stat.output;
    const uint64_t firstSector = std::stoull(match[1]);
    const test::ToolResult listing = test::RunTool({"fls", folderImage.string(), folder});
    ASSERT_EQ(listing.exitCode, 0) << listing.output;
    const std::regex line(R"(r/r (\* )?(\d+):\t([^\n]+)\n)");
    std::vector<std::pair<uint64_t, std::string>> entries;
    for (auto it = std::sregex_iterator(listing.output.begin(), listing.output.end(), line);
         it != std::sregex_iterator(); ++it)
        entries.emplace_back(std::stoull((*it)[2]), (*it)[3]);
    ASSERT_GE(entries.size(), 100u);
    // The first cluster's slots are numbered from its first set's on; a set
    // takes its file and stream entries and a name entry per 15 characters.
    const uint64_t slots = image.cluster / 32;
    std::set<std::string> inFront;
    for (const auto& [inode, name] : entries)
        if (inode + 2 + (name.size() + 14) / 15 <= entries.front().first + slots) inFront.insert(name);
    ASSERT_GE(inFront.size(), 30u);
    ASSERT_LT(inFront.size(), entries.size());

    const std::string cluster = test::ReadWholeFile(folderImage).substr(firstSector * 512, image.cluster);
    test::TempDir dir;
    TRecovery engine;
    std::vector<TVolumeItem*> files;
    ASSERT_NO_FATAL_FAILURE(ScanWithBytesInFront(image, cluster, dir, engine, files));
    // The cluster laid there was a file's data: the volume is as sound as before.
    if (test::HaveTool("fsck.exfat")) {
        const test::ToolResult fsck = test::RunTool({"fsck.exfat", "-n", (dir / "exfat.img").string()});
        EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    }
    ExpectRootFilesOnceInTheRoot(files);
    std::map<std::string, std::vector<TVolumeItem*>> listed;
    for (TVolumeItem* file : files)
        if (file->name.ends_with(".bin") && std::isdigit(static_cast<unsigned char>(file->name[0])))
            listed[file->name].push_back(file);
    std::set<std::string> names;
    for (const auto& [name, items] : listed) {
        names.insert(name);
        ASSERT_EQ(items.size(), 1u) << name << " is listed " << items.size() << " times";
        ASSERT_TRUE(items[0]->parent && items[0]->parent->parent) << name;
        EXPECT_EQ(items[0]->parent->parent->name, "OrphanedFolders") << test::PathOf(items[0]);
        EXPECT_TRUE(items[0]->isLost()) << name;
    }
    EXPECT_EQ(names, inFront);
    std::set<TVolumeItem*> parents;
    for (const auto& [name, items] : listed) parents.insert(items[0]->parent);
    EXPECT_EQ(parents.size(), 1u) << "the folder's files are apart";
}

// The last bytes of a file's data (random bytes, whose slot types a walk
// takes for free and deleted entries) and the slack behind them, as one of
// the fixture's runs left them in the cluster in front of DOCS's: 0x50 is a
// free slot to a walk, so the run found there goes on into DOCS's first
// cluster.
constexpr const char* kFileTailThatPassesForFreeEntries =
    "754139c4a175364a26ca9ec9ddbba77dd3a48c48b56def0ac5f5b34468fcbbfc414a4c1a5c6275cf3c1a130ef6ae7087e85c77ca25254e"
    "ad1b31ae81b719240714c2129f17118e83566e99603f5d20fdbf9c8304a673c8186cdd1626a96c32c3a7cc4c7860554c9351582fbd7353"
    "f639d93d530bf38481f6a1435ffba30abb19e70173ae6db3ae5194dffcf6320df272029b8ab275dd4604c9c4320a6c";

// The found folder is still named by DOCS's cluster, where its first set
// lies, not by the cluster where the walk began.
class ExfatFolderName : public test::AllAnalysers {};

TEST_F(ExfatFolderName, FoundBehindFreeSlotsIsNamedByItsFirstSetsCluster)
{
    const std::filesystem::path source = FixturePath("fat_reformatted", "exfat.img");
    if (!std::filesystem::exists(source)) GTEST_SKIP() << "exfat.img was not made (no root or no FUSE)";
    std::string bytes = test::ReadWholeFile(source);
    ASSERT_GT(bytes.size(), 512u);
    uint32_t heapSector = 0;
    std::memcpy(&heapSector, bytes.data() + 88, sizeof heapSector);
    const uint64_t sector = uint64_t{1} << static_cast<uint8_t>(bytes[108]);
    const uint64_t cluster = sector << static_cast<uint8_t>(bytes[109]);
    const int docs = std::stoi(test::ReadWholeFile(FixturePath("fat_reformatted", "exfat.img.docs")));
    ASSERT_GT(docs, 2);
    const uint64_t docsStart = heapSector * sector + static_cast<uint64_t>(docs - 2) * cluster;
    ASSERT_LE(docsStart, bytes.size());
    const std::string tail = BytesOfHex(kFileTailThatPassesForFreeEntries);
    ASSERT_GE(cluster, 4096u);
    const uint64_t tailStart = docsStart - cluster + 0xE60;
    ASSERT_LT(tailStart + tail.size(), docsStart);
    bytes.replace(tailStart, tail.size(), tail);
    bytes.replace(tailStart + tail.size(), docsStart - tailStart - tail.size(),
                  docsStart - tailStart - tail.size(), '\x50');
    test::TempDir dir;
    test::WriteWholeFile(dir / "exfat.img", bytes);
    TImageDisk disk((dir / "exfat.img").string());
    TRecovery engine;
    test::TQuietScanListener listener;
    std::vector<TVolumeItem*> files;
    ASSERT_NO_FATAL_FAILURE(ScanForLostFiles(disk, engine, listener, files));
    int compared = 0;
    for (const test::TOverwrittenTruth& file : ReformattedTruth("exfat.img.losttruth")) {
        const std::string name = file.path.substr(file.path.rfind('/') + 1);
        const auto found = std::find_if(files.begin(), files.end(), [&](TVolumeItem* item) {
            return item->name == name && item->getFirstDataBlock() == file.firstSector;
        });
        ASSERT_NE(found, files.end()) << file.path << " is not listed";
        const std::string expected = "/Cluster " + std::to_string(docs) + file.path.substr(4);
        EXPECT_TRUE(test::PathOf(*found).ends_with(expected)) << file.path << " is listed at " << test::PathOf(*found);
        ++compared;
    }
    EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace vestrel
