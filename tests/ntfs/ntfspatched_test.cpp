// SPDX-License-Identifier: GPL-3.0-or-later
// Hand-patched copies of real volumes (ntfs_patched.sh): absurd boot sectors,
// index blocks with impossible sizes, an MFT bitmap shorter than $MFT and
// folders that are each other's parent. Every scan ends, reports nothing
// outside the disk, lists every item at most once and never below itself,
// and still finds what the damage left intact, as The Sleuth Kit and the
// ntfs-3g mount see it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "core/format.h"
#include "core/ranges.h"
#include "disks/disks.h"
#include "engine/recovery.h"
#include "ntfstest.h"

namespace vestrel::test {
namespace {

std::filesystem::path PatchedPath(const std::string& name)
{
    return FixturePath("ntfs_patched", name);
}

constexpr int64_t VolumeA = 2048 * 512;
constexpr int64_t VolumeB = 18432 * 512;
constexpr int64_t VolumeBytes = 8 * 1024 * 1024;

class NtfsPatched : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(PatchedPath("volumes.txt"))) GTEST_SKIP() << "the patched volumes need root and FUSE";
    }
};

std::vector<std::string> FileLines(const std::filesystem::path& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A volume of a whole image mounted with its root item.
struct MountedImage {
    std::unique_ptr<TDisk> disk;
    TScanParams params{0};
    std::unique_ptr<TNTFSVolume> volume;
    bool mounted = false;

    explicit MountedImage(const std::filesystem::path& image, int64_t offset = 0) : disk(OpenImage(image))
    {
        volume = std::make_unique<TNTFSVolume>(disk.get(), &params);
        volume->setDiskOffset(offset);
        mounted = volume->mount(true);
    }
    ~MountedImage()
    {
        volume.reset();
        disk->close();
    }
};

// The children of a folder; a volume's folders list their index first. The
// trees of the deleted-file scan are taken as the scan left them.
std::vector<TVolumeItem*> Children(TVolumeItem* folder, bool expand = true)
{
    if (auto* ntfs = dynamic_cast<TNTFSVolumeItem*>(folder); ntfs && expand) ntfs->addChildren(0);
    std::vector<TVolumeItem*> children;
    for (uint32_t i = 0; folder && i < folder->getChildCount(true); ++i) children.push_back(folder->getChild(i, true));
    return children;
}

TVolumeItem* ChildNamed(TVolumeItem* folder, const std::string& name)
{
    for (TVolumeItem* child : Children(folder))
        if (child->name == name) return child;
    return nullptr;
}

std::set<std::string> ChildNames(TVolumeItem* folder)
{
    std::set<std::string> names;
    for (TVolumeItem* child : Children(folder)) names.insert(child->name);
    return names;
}

// A walk of a whole tree that stops at any depth or size that no tree of
// these small volumes reaches: what it found wrong, and every path. The
// results of a walk of deleted records below a volume's root ("NTFS
// deleted", whose folders may be live ones that hold deleted files) are a
// tree of their own, checked alike.
struct TreeCheck {
    static constexpr size_t MaxItems = 20000;
    static constexpr size_t MaxDepth = 64;
    std::map<int64_t, int> seen;
    std::vector<std::string> belowItself;
    std::set<std::string> paths;
    bool bounded = true;
    bool expand = true;
    std::vector<TreeCheck> ownTrees;

    explicit TreeCheck(TVolumeItem* root, bool expandFolders = true) : expand(expandFolders)
    {
        std::vector<int64_t> ancestors{root->getID()};
        walk(root, ancestors, "");
    }

    void walk(TVolumeItem* folder, std::vector<int64_t>& ancestors, const std::string& path)
    {
        if (ancestors.size() > MaxDepth || paths.size() > MaxItems) {
            bounded = false;
            return;
        }
        for (TVolumeItem* child : Children(folder, expand)) {
            if (child->hasFlag(TVolumeItem::IS_FS_ROOT)) {
                ownTrees.emplace_back(child, expand);
                continue;
            }
            const int64_t id = child->getID();
            const std::string childPath = path.empty() ? child->name : path + "/" + child->name;
            if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) belowItself.push_back(childPath);
            ++seen[id];
            paths.insert(childPath);
            ancestors.push_back(id);
            walk(child, ancestors, childPath);
            ancestors.pop_back();
        }
    }

    // Every item once, none below itself, the walk complete.
    void expectClean() const
    {
        EXPECT_TRUE(bounded);
        EXPECT_TRUE(belowItself.empty()) << belowItself.front();
        for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << "MFT " << id;
        for (const TreeCheck& own : ownTrees) own.expectClean();
    }
};

// The names (or, recursive, the paths) that The Sleuth Kit lists in use in
// a folder of the volume at sector.
std::set<std::string> FlsNames(const std::filesystem::path& image, int64_t sector, const std::string& folder = "",
                               bool recursive = false)
{
    std::vector<std::string> args{"fls", "-u", "-o", std::to_string(sector)};
    if (recursive) args.insert(args.end(), {"-r", "-p"});
    args.push_back(image.string());
    if (!folder.empty()) args.push_back(folder);
    const ToolResult fls = RunTool(args);
    EXPECT_EQ(fls.exitCode, 0) << image;
    std::set<std::string> names;
    std::stringstream lines(fls.output);
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string name = line.substr(tab + 1);
        // System files, their streams and the root's own entry are not items.
        if (name.empty() || name[0] == '$' || name == "." || name.find(':') != std::string::npos) continue;
        names.insert(name);
    }
    return names;
}

// ---- Absurd boot sectors of the second volume ------------------------------

// Partitions of the lost-volume scan by their first block, none past the
// disk's end.
std::map<int64_t, TPartition*> LostPartitions(TDisk& disk)
{
    NtfsScanListener listener;
    auto engine = RunNtfsScan(disk, TScanType::scanLostVolumes, listener);
    std::map<int64_t, TPartition*> byStart;
    for (uint32_t i = 0; i < disk.getPartitionCount(); ++i)
        if (auto* partition = dynamic_cast<TPartition*>(disk.getPartition(i))) {
            EXPECT_LT(partition->getLastBlock(), disk.getBlockCount());
            byStart[partition->getFirstBlock()] = partition;
        }
    return byStart;
}

struct BootPatch {
    std::string name;
    // The patched volume still mounts from its boot sector.
    bool mounts = false;
};

void PrintTo(const BootPatch& patch, std::ostream* os)
{
    *os << patch.name;
}

class NtfsPatchedBoot : public NtfsPatched, public ::testing::WithParamInterface<BootPatch> {
protected:
    std::filesystem::path image() const { return PatchedPath("boot_" + GetParam().name + ".img"); }
};

// The lost-volume scan ends with the first volume's partition exactly; the
// patched one gives a partition only when it mounts, and then one that ends
// with the disk. Nothing reaches past the disk.
TEST_P(NtfsPatchedBoot, LostVolumeScanFindsTheIntactVolumeAndNothingPastTheDisk)
{
    TImageDisk disk(image().string());
    const auto byStart = LostPartitions(disk);
    ASSERT_EQ(byStart.size(), GetParam().mounts ? 2u : 1u);
    ASSERT_EQ(byStart.count(VolumeA / 512), 1u);
    EXPECT_EQ(byStart.at(VolumeA / 512)->getName(), "PATCHA");
    EXPECT_EQ(byStart.at(VolumeA / 512)->getLastBlock(), (VolumeA + VolumeBytes) / 512 - 1);
    if (GetParam().mounts) {
        ASSERT_EQ(byStart.count(VolumeB / 512), 1u);
        EXPECT_EQ(byStart.at(VolumeB / 512)->getName(), "PATCHB");
        EXPECT_EQ(byStart.at(VolumeB / 512)->getLastBlock(), disk.getBlockCount() - 1);
    }
}

// The lost-file scan ends with the first volume mounted from its boot
// sector, its root as fls lists it, and the second mounted too: from its
// boot sector where that still mounts, else rebuilt from its row of system
// records, which the patch did not touch.
TEST_P(NtfsPatchedBoot, LostFileScanMountsTheIntactVolumeAndRebuildsThePatchedOne)
{
    TImageDisk disk(image().string());
    NtfsScanListener listener;
    auto engine = RunNtfsScan(disk, TScanType::scanLostFiles, listener);
    std::map<int64_t, TNTFSVolume*> byOffset;
    for (TNTFSVolume* volume : NtfsVolumesOf(*engine)) {
        EXPECT_GE(volume->diskOffset, 0);
        EXPECT_LT(volume->diskOffset, disk.getSize());
        byOffset[volume->diskOffset] = volume;
    }
    ASSERT_EQ(byOffset.count(VolumeA), 1u);
    TNTFSVolume* a = byOffset.at(VolumeA);
    EXPECT_EQ(a->name, "PATCHA");
    ASSERT_NE(a->rootItem, nullptr);
    // Its deleted records are listed below "NTFS deleted".
    std::set<std::string> listed = ChildNames(a->rootItem);
    EXPECT_EQ(listed.erase("NTFS deleted"), 1u);
    EXPECT_EQ(listed, FlsNames(image(), VolumeA / 512));
    TreeCheck(a->rootItem).expectClean();
    ASSERT_EQ(byOffset.count(VolumeB), 1u);
    TNTFSVolume* b = byOffset.at(VolumeB);
    EXPECT_EQ(b->ntfsparams->BytesPerClus, 4096u);
    ASSERT_NE(b->rootItem, nullptr);
    EXPECT_EQ(ChildNames(b->rootItem).count("many"), 1u);
    EXPECT_EQ(ChildNames(ChildNamed(b->rootItem, "many")).size(), 150u);
}

// Mounted where the patched sector lies, the volume mounts only when the
// patch left a geometry that finds its $MFT: every other patch leaves a
// value the geometry refuses or a $MFT that is not where it says.
TEST_P(NtfsPatchedBoot, MountAtThePatchedSector)
{
    const MountedImage b(image(), VolumeB);
    EXPECT_EQ(b.mounted, GetParam().mounts);
    EXPECT_EQ(b.volume->rootItem != nullptr, GetParam().mounts);
}

INSTANTIATE_TEST_SUITE_P(Patches, NtfsPatchedBoot,
                         ::testing::Values(BootPatch{"total_past", true}, BootPatch{"total_huge"},
                                           BootPatch{"total_zero"}, BootPatch{"bps_0"}, BootPatch{"bps_100"},
                                           BootPatch{"bps_ffff"}, BootPatch{"spc_0"}, BootPatch{"spc_ff"},
                                           BootPatch{"spc_81"}, BootPatch{"rec_7f"}, BootPatch{"rec_e0"},
                                           BootPatch{"idx_0"}, BootPatch{"idx_7f"}, BootPatch{"mft_past"},
                                           BootPatch{"mft_neg"}, BootPatch{"mft_max"}, BootPatch{"total_wrap", true},
                                           BootPatch{"wrap_mft"}));

// A sector count whose bytes end just below 2^63 is taken (the geometry's
// checks pass it): the volume mounts, its backup boot sector lies beyond
// any disk offset and stays unknown, and its lost partition ends with the
// disk. With its $MFT in a cluster of that count whose byte offset is past
// 2^63, it does not mount.
TEST_F(NtfsPatched, ASectorCountNear2To63)
{
    {
        const auto image = PatchedPath("boot_total_wrap.img");
        const MountedImage b(image, VolumeB);
        ASSERT_TRUE(b.mounted);
        EXPECT_EQ(b.volume->ntfsparams->TotalBytes, int64_t{0x003FFFFFFFFFFFFF} * 512);
        EXPECT_EQ(b.volume->ntfsparams->BackupBootSectorOfs, -1);
        TRangeCollection ranges;
        b.volume->mapFSStructuresToCollection(ranges);
        int64_t remaining = 0;
        EXPECT_GE(ranges.Find(VolumeB / 512, remaining), 0);
        TImageDisk disk(image.string());
        const auto partitions = LostPartitions(disk);
        ASSERT_EQ(partitions.size(), 2u);
        ASSERT_EQ(partitions.count(VolumeB / 512), 1u);
        EXPECT_EQ(partitions.at(VolumeB / 512)->getLastBlock(), disk.getBlockCount() - 1);
    }
    const auto image = PatchedPath("boot_wrap_mft.img");
    const MountedImage b(image, VolumeB);
    EXPECT_FALSE(b.mounted);
    TImageDisk disk(image.string());
    const auto partitions = LostPartitions(disk);
    ASSERT_EQ(partitions.size(), 1u);
    EXPECT_EQ(partitions.count(VolumeA / 512), 1u);
}

// ---- Index blocks whose allocated size is 0 or 0x10001 --------------------

class NtfsPatchedIndex : public NtfsPatched, public ::testing::WithParamInterface<std::string> {
protected:
    std::filesystem::path image() const { return PatchedPath(GetParam() + ".img"); }
};

// The folder lists its whole index: the block's entries are intact and the
// block is read with the volume's index block size, not with its own
// damaged field; fls agrees.
TEST_P(NtfsPatchedIndex, TheFolderListsEveryEntry)
{
    const std::vector<std::string> all = FileLines(PatchedPath("many.names"));
    ASSERT_EQ(all.size(), 150u);
    const std::set<std::string> expected(all.begin(), all.end());
    EXPECT_FALSE(FileLines(PatchedPath("indx.names")).empty());
    const MountedImage ntfs(image());
    ASSERT_TRUE(ntfs.mounted);
    TVolumeItem* many = ChildNamed(ntfs.volume->rootItem, "many");
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(ChildNames(many), expected);
    EXPECT_EQ(FlsNames(image(), 0, std::to_string(many->getID())), expected);
}

// The deleted-file and lost-file scans end and keep what they find apart
// from the damaged block: the deleted files of late/, the volume with its
// folder whole.
TEST_P(NtfsPatchedIndex, DeletedAndLostFileScansEnd)
{
    TImageDisk disk(image().string());
    NtfsScanListener listener;
    {
        auto engine = RunNtfsScan(disk, TScanType::scanDeletedFiles, listener);
        TVolumeItem* deleted = ChildNamed(engine->getRootItem(), "NTFS deleted");
        ASSERT_NE(deleted, nullptr);
        EXPECT_EQ(Children(ChildNamed(deleted, "late"), false).size(), 30u);
        TreeCheck(deleted, false).expectClean();
    }
    auto engine = RunNtfsScan(disk, TScanType::scanLostFiles, listener);
    const auto volumes = NtfsVolumesOf(*engine);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0]->diskOffset, 0);
    EXPECT_EQ(Children(ChildNamed(volumes[0]->rootItem, "many")).size(), 150u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, NtfsPatchedIndex, ::testing::Values("indx0", "indx10001"));

// ---- $MFT's bitmap shorter than $MFT ----------------------------------------

// The volume mounts and browses as the ntfs-3g mount listed it and fls
// lists the patched image: the MFT bitmap is not needed for that.
TEST_F(NtfsPatched, ShortMFTBitmapMountsAndBrowses)
{
    const MountedImage ntfs(PatchedPath("shortbitmap.img"));
    ASSERT_TRUE(ntfs.mounted);
    std::set<std::string> expected;
    for (const std::string& line : FileLines(PatchedPath("a.find"))) expected.insert(line.substr(0, line.rfind(' ')));
    const TreeCheck tree(ntfs.volume->rootItem);
    tree.expectClean();
    EXPECT_EQ(tree.paths, expected);
    EXPECT_EQ(tree.paths, FlsNames(PatchedPath("shortbitmap.img"), 0, "", true));
}

// A bitmap that does not cover every record is not used: with it, every
// record past its end would count as free and live files would be reported
// deleted. The deleted-file scan of NTFS stops with the reason in the log.
TEST_F(NtfsPatched, ShortMFTBitmapIsRefusedAndTheDeletedScanStops)
{
    const std::vector<std::string> facts = FileLines(PatchedPath("shortbitmap.txt"));
    ASSERT_GT(facts.size(), 1u);
    const int64_t records = std::stoll(facts[0]);
    ASSERT_GT(records, 64);
    {
        NtfsLogCapture log;
        auto ntfs = LoadImageFile(PatchedPath("shortbitmap.img"));
        ASSERT_TRUE(ntfs->mftLoaded);
        EXPECT_FALSE(ntfs->volume->LoadMFTBitmap());
        EXPECT_TRUE(ntfs->volume->MFTBitmap.empty());
        EXPECT_EQ(ntfs->volume->MFTEntriesCount, records);
        EXPECT_EQ(log.levelOf(Format("LoadMFTBitmap: MFTEntriesCount=%d > MFTBitmapSz*8=64. MFT data attribute does "
                                     "not correspond with bitmap attribute size. Setting MFTBitmap=nil.",
                                     records)),
                  TLogLevel::Error);
    }
    NtfsLogCapture log;
    TImageDisk disk(PatchedPath("shortbitmap.img").string());
    NtfsScanListener listener;
    auto engine = RunNtfsScan(disk, TScanType::scanDeletedFiles, listener);
    EXPECT_EQ(ChildNamed(engine->getRootItem(), "NTFS deleted"), nullptr);
    EXPECT_TRUE(log.contains("FindDeletedBegin: Error loading MFT bitmap. Scan internal canceled."));
}

std::string Icat(const std::filesystem::path& image, int64_t mftNo);

// A $MFT without its $BITMAP (ntfs-3g will not mount it; fls lists it):
// the records' own headers say which are in use, and the deleted-file scan
// lists every deleted file and folder that fls lists, with icat's bytes, and
// no live file among them.
TEST_F(NtfsPatched, MFTWithoutItsBitmapStillGivesItsDeletedFiles)
{
    const auto image = PatchedPath("nobitmapattr.img");
    const std::vector<std::string> facts = FileLines(PatchedPath("nobitmapattr.txt"));
    ASSERT_EQ(facts.size(), 1u);
    const ToolResult fls = RunTool({"fls", "-r", "-p", "-d", image.string()});
    ASSERT_EQ(fls.exitCode, 0);
    std::set<std::string> expected;
    std::stringstream lines(fls.output);
    for (std::string line; std::getline(lines, line);)
        // System files and TSK's own folder of nameless records are no items.
        if (const size_t tab = line.find('\t'); tab != std::string::npos && line[tab + 1] != '$')
            expected.insert(line.substr(tab + 1));
    ASSERT_GE(expected.size(), 30u);

    NtfsLogCapture log;
    TImageDisk disk(image.string());
    NtfsScanListener listener;
    auto engine = RunNtfsScan(disk, TScanType::scanDeletedFiles, listener);
    EXPECT_TRUE(log.contains("LoadMFTBitmap: error: $MFT record AttributeBitmap not found."));
    EXPECT_TRUE(log.contains(Format("of its %d records the headers of", std::stoll(facts[0]))));
    TVolumeItem* deleted = ChildNamed(engine->getRootItem(), "NTFS deleted");
    ASSERT_NE(deleted, nullptr);
    const TreeCheck tree(deleted, false);
    tree.expectClean();
    std::set<std::string> listedDeleted;
    std::vector<TVolumeItem*> folders{deleted};
    for (size_t i = 0; i < folders.size() && i < TreeCheck::MaxItems; ++i)
        for (TVolumeItem* child : Children(folders[i], false)) {
            if (child->isContainer()) folders.push_back(child);
            if (!child->hasFlag(TVolumeItem::DELETED)) continue;
            std::string path = child->name;
            for (TVolumeItem* up = child->parent; up && up != deleted; up = up->parent) path = up->name + "/" + path;
            listedDeleted.insert(path);
            if (!child->isContainer()) EXPECT_EQ(ItemBytes(*child), Icat(image, child->getID())) << path;
        }
    EXPECT_EQ(listedDeleted, expected);
}

// ---- Sizes past the volume ----------------------------------------------------

// $MFT and $Bitmap state 64 GiB on a volume of 8 MiB (fls refuses the image):
// no buffer is sized from them. The volume browses as the ntfs-3g mount
// listed it; the cluster bitmap and the MFT bitmap are refused with their
// reasons, and the deleted-file scan of NTFS stops.
TEST_F(NtfsPatched, SizesPastTheVolumeAreRefusedNotAllocated)
{
    const auto image = PatchedPath("oversize.img");
    constexpr int64_t stated = int64_t{64} << 30;
    std::set<std::string> expected;
    for (const std::string& line : FileLines(PatchedPath("a.find"))) expected.insert(line.substr(0, line.rfind(' ')));
    {
        NtfsLogCapture log;
        const MountedImage ntfs(image);
        ASSERT_TRUE(ntfs.mounted);
        TNTFSVolume& volume = *ntfs.volume;
        ASSERT_LT(volume.bytesOnDisk(), stated);
        EXPECT_TRUE(volume.clusBitmap.empty());
        EXPECT_EQ(log.levelOf(Format("ReadClusBitmap: clusbitmapsize=%d is more than the %d clusters of the volume "
                                     "need => exiting",
                                     stated, volume.ntfsparams->CountOfClusters)),
                  TLogLevel::Error);
        EXPECT_FALSE(volume.LoadMFTBitmap());
        EXPECT_TRUE(volume.MFTBitmap.empty());
        EXPECT_EQ(log.levelOf(Format("LoadMFTBitmap: $MFT data size %d is more than the volume holds (%d bytes).",
                                     stated, volume.bytesOnDisk())),
                  TLogLevel::Error);
        const TreeCheck tree(volume.rootItem);
        tree.expectClean();
        EXPECT_EQ(tree.paths, expected);
    }
    NtfsLogCapture log;
    TImageDisk disk(image.string());
    NtfsScanListener listener;
    auto engine = RunNtfsScan(disk, TScanType::scanDeletedFiles, listener);
    EXPECT_EQ(ChildNamed(engine->getRootItem(), "NTFS deleted"), nullptr);
    EXPECT_TRUE(log.contains("FindDeletedBegin: Error loading MFT bitmap. Scan internal canceled."));
}

// ---- Folders that name each other as parent --------------------------------

struct LoopRecord {
    std::string path;
    int64_t mftNo = 0;
    int64_t parent = 0;
};

std::vector<LoopRecord> LoopRecords()
{
    std::vector<LoopRecord> records;
    std::ifstream in(PatchedPath("loops.txt"));
    for (LoopRecord r; in >> r.path >> r.mftNo >> r.parent;) records.push_back(r);
    return records;
}

// The live folders still browse from their parents' indexes, whatever
// their own records name as parent; istat reads the patched parents.
TEST_F(NtfsPatched, ParentLoopsBrowseFromTheIndexes)
{
    const auto records = LoopRecords();
    ASSERT_EQ(records.size(), 9u);
    const ToolResult istat = RunTool({"istat", PatchedPath("loops.img").string(), std::to_string(records[0].mftNo)});
    EXPECT_NE(istat.output.find("Parent MFT Entry: " + std::to_string(records[0].parent)), std::string::npos);
    const MountedImage ntfs(PatchedPath("loops.img"));
    ASSERT_TRUE(ntfs.mounted);
    const TreeCheck tree(ntfs.volume->rootItem);
    tree.expectClean();
    for (const char* path : {"ring1/r1.txt", "ring2/r2.txt", "selfie/s.txt"}) EXPECT_EQ(tree.paths.count(path), 1u);
}

// The deleted folders form a ring and a folder of its own: the scan ends,
// and lists each of them and their files once (the folder closing a ring
// below the scan's root), never below itself.
TEST_F(NtfsPatched, ParentLoopsInTheDeletedFileScanEnd)
{
    TImageDisk disk(PatchedPath("loops.img").string());
    NtfsScanListener listener;
    auto engine = RunNtfsScan(disk, TScanType::scanDeletedFiles, listener);
    TVolumeItem* deleted = ChildNamed(engine->getRootItem(), "NTFS deleted");
    ASSERT_NE(deleted, nullptr);
    const TreeCheck tree(deleted, false);
    tree.expectClean();
    // The files outside the loops are where they were.
    EXPECT_EQ(Children(ChildNamed(deleted, "late"), false).size(), 30u);
    for (const LoopRecord& record : LoopRecords()) {
        if (record.path.front() != 'd') continue;  // the live ones
        const std::string name = record.path.substr(record.path.rfind('/') + 1);
        const auto listed = std::count_if(tree.paths.begin(), tree.paths.end(), [&](const std::string& path) {
            return path == name || (path.size() > name.size() && path.ends_with("/" + name));
        });
        EXPECT_EQ(listed, 1) << record.path;
    }
    EXPECT_EQ(tree.paths.count("dself/ds.txt"), 1u);
}

// The lost-file scan of the volume, intact and with only its carved records
// left, ends; every volume it gives lists each record once, none below
// itself. The intact one mounts from its boot sector with the ring folders
// listed from the indexes.
TEST_F(NtfsPatched, ParentLoopsInTheLostFileScanEnd)
{
    for (const char* name : {"loops.img", "loops_nohead.img"}) {
        SCOPED_TRACE(name);
        TImageDisk disk(PatchedPath(name).string());
        NtfsScanListener listener;
        auto engine = RunNtfsScan(disk, TScanType::scanLostFiles, listener);
        std::set<std::string> intactPaths;
        for (TNTFSVolume* volume : NtfsVolumesOf(*engine)) {
            SCOPED_TRACE(volume->name);
            EXPECT_LT(volume->diskOffset, disk.getSize());
            if (!volume->rootItem) continue;
            const TreeCheck tree(volume->rootItem);
            tree.expectClean();
            if (volume->diskOffset == 0 && volume->name == "PATCHA") intactPaths = tree.paths;
        }
        if (std::string(name) == "loops.img")
            for (const char* path : {"ring1/r1.txt", "ring2/r2.txt", "selfie/s.txt"})
                EXPECT_EQ(intactPaths.count(path), 1u) << path;
    }
}

// ---- Records in use that no folder index lists ----------------------------

// The bytes icat reads of a record's data, and the name istat gives it.
std::string Icat(const std::filesystem::path& image, int64_t mftNo)
{
    return RunTool({"icat", image.string(), std::to_string(mftNo)}).output;
}

std::string IstatName(const std::filesystem::path& image, int64_t mftNo)
{
    const std::string stat = RunTool({"istat", image.string(), std::to_string(mftNo)}).output;
    std::smatch match;
    return std::regex_search(stat, match, std::regex(R"(\nName: ([^\n]*)\n)")) ? match[1].str() : std::string();
}

// The children of a folder by name.
std::map<std::string, TVolumeItem*> ChildrenByName(TVolumeItem* folder, bool expand = true)
{
    std::map<std::string, TVolumeItem*> byName;
    for (TVolumeItem* child : Children(folder, expand)) byName[child->name] = child;
    return byName;
}

struct UnindexedFile {
    std::string path;
    int64_t mftNo = 0;
    int64_t parent = 0;
};

// late/late01.bin, out of late/'s index, and late/late03.bin, out of it
// too and pointed at a file as its parent (unindexed.txt).
std::vector<UnindexedFile> UnindexedFiles()
{
    std::vector<UnindexedFile> files;
    std::ifstream in(PatchedPath("unindexed.txt"));
    for (UnindexedFile file; in >> file.path >> file.mftNo >> file.parent;) files.push_back(file);
    return files;
}

// Browsing lists late01.bin in late/ as fls does (its own name names late/),
// and late03.bin, whose parent is a file now, in the root's folder "MFT n"
// of that number (fls lists it nowhere; istat names it); both with icat's
// bytes, every record once. The deleted-file scan lists the deleted files of
// late/ alone: the live ones are no results of it.
TEST_F(NtfsPatched, RecordsNoIndexListsComeBackUnderTheirFolders)
{
    const auto image = PatchedPath("unindexed.img");
    const std::vector<UnindexedFile> files = UnindexedFiles();
    ASSERT_EQ(files.size(), 2u);
    const UnindexedFile& inFolder = files[0];
    const UnindexedFile& orphan = files[1];
    const std::string orphanName = IstatName(image, orphan.mftNo);
    ASSERT_EQ(orphanName, "late03.bin");
    const std::set<std::string> flsLate = FlsNames(image, 0, std::to_string(inFolder.parent));
    ASSERT_EQ(flsLate.count("late01.bin"), 1u);
    ASSERT_EQ(flsLate.count(orphanName), 0u);

    // Each case: the folder the file hangs in, found from the top.
    const auto expectFound = [&](TVolumeItem* top, bool expand) {
        TVolumeItem* late = ChildrenByName(top, expand)["late"];
        ASSERT_NE(late, nullptr);
        TVolumeItem* orphans = ChildrenByName(top, expand)[Format("MFT %d", orphan.parent)];
        ASSERT_NE(orphans, nullptr);
        EXPECT_TRUE(orphans->isContainer());
        for (const auto& [folder, file] : {std::pair{late, inFolder}, std::pair{orphans, orphan}}) {
            SCOPED_TRACE(file.path);
            TVolumeItem* item = ChildrenByName(folder, expand)[file.path.substr(file.path.rfind('/') + 1)];
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->getID(), file.mftNo);
            EXPECT_FALSE(item->hasFlag(TVolumeItem::DELETED));
            EXPECT_EQ(ItemBytes(*item), Icat(image, file.mftNo));
        }
        EXPECT_EQ(ChildNames(orphans).size(), 1u);
    };
    {
        SCOPED_TRACE("browse");
        const MountedImage ntfs(image);
        ASSERT_TRUE(ntfs.mounted);
        EXPECT_EQ(ChildNames(ChildNamed(ntfs.volume->rootItem, "late")), flsLate);
        expectFound(ntfs.volume->rootItem, true);
        // Every record once; the folder "MFT n" stands for the number of
        // the file late05.bin.
        const TreeCheck tree(ntfs.volume->rootItem);
        EXPECT_TRUE(tree.bounded);
        EXPECT_TRUE(tree.belowItself.empty());
        for (const auto& [id, count] : tree.seen) EXPECT_EQ(count, id == orphan.parent ? 2 : 1) << "MFT " << id;
    }
    SCOPED_TRACE("deleted-file scan");
    TImageDisk disk(image.string());
    NtfsScanListener listener;
    auto engine = RunNtfsScan(disk, TScanType::scanDeletedFiles, listener);
    TVolumeItem* deleted = ChildNamed(engine->getRootItem(), "NTFS deleted");
    ASSERT_NE(deleted, nullptr);
    // The deleted files of late/ alone; the two live ones are listed where
    // browsing found them.
    const std::map<std::string, TVolumeItem*> deletedLate = ChildrenByName(ChildNamed(deleted, "late"), false);
    EXPECT_EQ(deletedLate.size(), 30u);
    EXPECT_EQ(deletedLate.count("late01.bin"), 0u);
    EXPECT_EQ(ChildNamed(deleted, Format("MFT %d", orphan.parent)), nullptr);
    for (const auto& [name, item] : deletedLate) EXPECT_TRUE(item->hasFlag(TVolumeItem::DELETED)) << name;
}

// tests/support/failingdisk.py serving an image as MOUNT/disk.img with the
// bytes [from, to) failing with EIO; unmounted when it goes.
class FailingDisk {
public:
    FailingDisk(const std::filesystem::path& image, int64_t from, int64_t to)
    {
        std::filesystem::create_directories(mount_);
        const std::string script = std::string(VESTREL_SOURCE_DIR) + "/tests/support/failingdisk.py";
        const std::string bad = std::to_string(from) + "-" + std::to_string(to);
        int out[2];
        if (access("/dev/fuse", R_OK | W_OK) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            // The server's own complaints (it answers file locks with EINVAL)
            // are no part of the test.
            const int quiet = open("/dev/null", O_WRONLY);
            if (quiet >= 0) dup2(quiet, STDERR_FILENO);
            close(out[0]);
            execl("/usr/bin/python3", "python3", script.c_str(), image.c_str(), mount_.c_str(), "--bad", bad.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        output_ = out[0];
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && said.find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd wait{output_, POLLIN, 0};
            if (poll(&wait, 1, 200) <= 0) continue;
            char buffer[256];
            const ssize_t n = read(output_, buffer, sizeof buffer);
            if (n <= 0) break;
            said.append(buffer, static_cast<size_t>(n));
        }
        ready_ = said.find("ready") != std::string::npos;
    }
    ~FailingDisk()
    {
        if (pid_ <= 0) return;
        RunTool({"fusermount", "-u", mount_.string()});
        for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (kill(pid_, 0) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            RunTool({"fusermount", "-u", "-z", mount_.string()});
        }
        close(output_);
    }
    FailingDisk(const FailingDisk&) = delete;
    FailingDisk& operator=(const FailingDisk&) = delete;

    bool ready() const noexcept { return ready_; }
    std::filesystem::path image() const { return mount_ / "disk.img"; }

private:
    TempDir dir_;
    std::filesystem::path mount_ = dir_ / "mnt";
    pid_t pid_ = -1;
    int output_ = -1;
    bool ready_ = false;
};

// The clusters of a folder's $INDEX_ALLOCATION, in VCN order, as istat
// lists them.
std::vector<int64_t> IstatIndexClusters(const std::filesystem::path& image, int64_t folder)
{
    const std::string stat = RunTool({"istat", image.string(), std::to_string(folder)}).output;
    std::vector<int64_t> clusters;
    const size_t at = stat.find("$INDEX_ALLOCATION");
    if (at == std::string::npos) return clusters;
    std::istringstream lines(stat.substr(stat.find('\n', at) + 1));
    for (std::string line; std::getline(lines, line) && !line.empty() && std::isdigit(line[0]);) {
        std::istringstream numbers(line);
        for (int64_t cluster; numbers >> cluster;) clusters.push_back(cluster);
    }
    return clusters;
}

// The disk fails the index block at VCN 1 of many/ (150 files over several
// blocks): the block is logged and skipped, and the files it listed come
// back from their own records. Browsing and the lost-file scan list many/
// as fls lists it on the sound volume, each file with icat's bytes; the
// deleted-file scan's "NTFS deleted" lists none of these live files.
TEST_F(NtfsPatched, AnUnreadableIndexBlockHidesNoFile)
{
    const TempDir dir;
    const auto sound = dir / "a.img";
    {
        const std::vector<uint8_t> volume = ReadBytes(PatchedPath("disk.img"), VolumeA, VolumeBytes);
        WriteWholeFile(sound, std::string(volume.begin(), volume.end()));
    }
    std::smatch match;
    const std::string root = RunTool({"fls", sound.string()}).output;
    ASSERT_TRUE(std::regex_search(root, match, std::regex(R"(d/d (\d+)-144-\d+:\tmany\n)")));
    const int64_t many = std::stoll(match[1]);
    const std::set<std::string> expected = FlsNames(sound, 0, std::to_string(many));
    ASSERT_EQ(expected.size(), 150u);
    const std::vector<int64_t> clusters = IstatIndexClusters(sound, many);
    ASSERT_GE(clusters.size(), 2u);
    const int64_t bad = clusters[1] * 4096;
    const FailingDisk failing(sound, bad, bad + 4096);
    if (!failing.ready()) GTEST_SKIP() << "the failing disk needs FUSE";
    std::map<std::string, int64_t> numbers;
    {
        const ToolResult fls = RunTool({"fls", sound.string(), std::to_string(many)});
        const std::regex line(R"(r/r (\d+)-128-\d+:\t([^\n]+))");
        for (auto it = std::sregex_iterator(fls.output.begin(), fls.output.end(), line); it != std::sregex_iterator(); ++it)
            numbers[(*it)[2]] = std::stoll((*it)[1]);
    }
    // The names as fls lists them; the bytes of the files that the failed
    // block listed as icat reads them.
    std::set<std::string> fromRecords;
    const auto expectMany = [&](TVolumeItem* folder, bool expand) {
        ASSERT_NE(folder, nullptr);
        std::set<std::string> names;
        for (const auto& [name, item] : ChildrenByName(folder, expand)) {
            names.insert(name);
            if (fromRecords.count(name)) {
                EXPECT_EQ(ItemBytes(*item), Icat(sound, numbers[name])) << name;
            }
        }
        EXPECT_EQ(names, expected);
    };
    {
        SCOPED_TRACE("browse");
        const NtfsLogCapture log;
        const MountedImage ntfs(failing.image());
        ASSERT_TRUE(ntfs.mounted);
        TVolumeItem* folder = ChildNamed(ntfs.volume->rootItem, "many");
        for (TVolumeItem* child : Children(folder))
            if (!static_cast<TNTFSVolumeItem*>(child)->getDirEntry()) fromRecords.insert(child->name);
        expectMany(folder, true);
        EXPECT_EQ(log.levelOf(Format("index block VCN 1 of MFTNo %d cannot be read", many)), TLogLevel::Error);
        const std::vector<std::string> inBlock = FileLines(PatchedPath("indx.names"));
        EXPECT_FALSE(inBlock.empty());
        for (const std::string& name : inBlock) EXPECT_EQ(fromRecords.count(name), 1u) << name;
    }
    TImageDisk disk(failing.image().string());
    NtfsScanListener listener;
    {
        SCOPED_TRACE("deleted-file scan");
        auto engine = RunNtfsScan(disk, TScanType::scanDeletedFiles, listener);
        // Files in use are no deleted files, whatever became of their
        // index: browsing lists them live, in their folder (above).
        TVolumeItem* deleted = ChildNamed(engine->getRootItem(), "NTFS deleted");
        ASSERT_NE(deleted, nullptr);
        ASSERT_FALSE(fromRecords.empty());
        for (const std::string& path : TreeCheck(deleted, false).paths)
            EXPECT_EQ(fromRecords.count(path.substr(path.rfind('/') + 1)), 0u) << path;
    }
    SCOPED_TRACE("lost-file scan");
    auto engine = RunNtfsScan(disk, TScanType::scanLostFiles, listener);
    const auto volumes = NtfsVolumesOf(*engine);
    ASSERT_EQ(volumes.size(), 1u);
    expectMany(ChildNamed(volumes[0]->rootItem, "many"), true);
}

}  // namespace
}  // namespace vestrel::test
