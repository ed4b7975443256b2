// SPDX-License-Identifier: GPL-3.0-or-later
// The scans of an NTFS volume whose $Bitmap is lost: its record zeroed, its
// clusters zeroed or unreadable. The deleted files are listed all the same
// and held against the clusters the live records name (every stream, every
// index, $MFT's own), which must be what The Sleuth Kit reads from the
// intact $Bitmap (ntfs_nobitmap.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ntfs/ntfsvolume.h"
#include "ntfstest.h"
#include "support/failingdiskserver.h"
#include "support/overwrittentruth.h"
#include "support/resulttree.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

std::filesystem::path NoBitmapPath(const std::string& name)
{
    return FixturePath("ntfs_nobitmap", name);
}

// The deleted files of nobitmap.img or reformatted.img; of kind
// ".losttruth", the old files of reformatted.img that the format lost.
std::vector<TOverwrittenTruth> DeletedTruth(const std::string& volume = "nobitmap.img",
                                            const std::string& kind = ".truth")
{
    return ReadOverwrittenTruth(NoBitmapPath(volume + kind));
}

// Byte ranges on the disk, [from, to), of a file of first and last bytes:
// nobitmap.img.bitmap those of $Bitmap's data, .mftbitmap of $MFT's bitmap.
std::vector<std::pair<int64_t, int64_t>> ByteRanges(const std::string& file = "nobitmap.img.bitmap")
{
    std::vector<std::pair<int64_t, int64_t>> ranges;
    std::istringstream lines(ReadWholeFile(NoBitmapPath(file)));
    int64_t first = 0, last = 0;
    while (lines >> first >> last) ranges.emplace_back(first, last + 1);
    return ranges;
}

// The deleted files (not folders) of the result tree.
void CollectDeletedFiles(TVolumeItem* folder, std::vector<TVolumeItem*>& found)
{
    WalkResultTree(folder, [&found](TVolumeItem*, TVolumeItem* item) {
        if (!item->isContainer() && item->isDeleted()) found.push_back(item);
    });
}

std::string PathBelowVolume(TVolumeItem* item)
{
    std::string path = item->name;
    for (TVolumeItem* up = item->parent; up && up->parent && path.size() < 4096; up = up->parent)
        path = up->name + "/" + path;
    return path;
}

// The listed file at a truth's path, below whatever folders hold the
// volume; end() where none is.
std::map<std::string, TVolumeItem*>::const_iterator FindListed(const std::map<std::string, TVolumeItem*>& listed,
                                                               const std::string& path)
{
    return std::find_if(listed.begin(), listed.end(),
                        [&path](const auto& entry) { return entry.first.ends_with("/" + path); });
}

struct TNoBitmapCase {
    const char* name;
    const char* image;
    TScanType type;
    // The bytes that fail with EIO: none, or those of the file of ranges.
    const char* unreadable = nullptr;
    bool bitmapRecordLost = false;
    // False for the intact volume, which reads its own $Bitmap.
    bool rebuilt = true;
    // The volume whose truth holds.
    const char* truthOf = "nobitmap.img";
};

void PrintTo(const TNoBitmapCase& param, std::ostream* os)
{
    *os << param.name;
}

class NtfsLostBitmap : public ::testing::TestWithParam<TNoBitmapCase> {};

// Every deleted file fls -d lists is listed at its path with its bytes; one
// that the index blocks, the named stream or a new file took clusters of is
// marked with the share istat and blkls give, the others not; and the
// allocation the volume answers with is, cluster for cluster, the one blkls
// reads from the intact $Bitmap.
TEST_P(NtfsLostBitmap, DeletedFilesAreListedAndHeldAgainstTheLiveRecordsClusters)
{
    const TNoBitmapCase& param = GetParam();
    if (!std::filesystem::exists(NoBitmapPath("nobitmap.img")))
        GTEST_SKIP() << "ntfs_nobitmap was not made (no root or no FUSE)";
    const std::string truthOf = param.truthOf;
    const std::vector<TOverwrittenTruth> truth = DeletedTruth(truthOf);
    int overwritten = 0;
    for (const TOverwrittenTruth& file : truth) overwritten += file.inUse > 0;
    ASSERT_GT(overwritten, 0);
    ASSERT_LT(overwritten, static_cast<int>(truth.size()));

    const TempDir dir;
    std::optional<TFailingDiskServer> server;
    std::filesystem::path image = NoBitmapPath(param.image);
    if (param.unreadable) {
        server.emplace(image, dir / "served", TFailingDiskOptions{ByteRanges(param.unreadable)});
        if (!server->ready()) GTEST_SKIP() << server->error();
        image = server->file();
    }
    auto disk = OpenImage(image);
    disk->scanPartitionTable();
    NtfsScanListener listener;
    const NtfsLogCapture log;
    auto engine = RunNtfsScan(*disk, param.type, listener);
    EXPECT_EQ(log.contains("has no $Bitmap record") || log.contains("its $Bitmap cannot be read"), param.rebuilt);

    std::vector<TVolumeItem*> files;
    CollectDeletedFiles(engine->getRootItem(), files);
    std::map<std::string, TVolumeItem*> byPath;
    for (TVolumeItem* file : files) byPath[PathBelowVolume(file)] = file;
    // No live file passes for a deleted one.
    EXPECT_EQ(files.size(), truth.size());
    for (const TOverwrittenTruth& file : truth) {
        const auto found = FindListed(byPath, file.path);
        ASSERT_NE(found, byPath.end()) << file.path << " is not listed";
        TVolumeItem& item = *found->second;
        EXPECT_EQ(item.isDataDamaged(), file.inUse > 0) << file.path << ": " << file.inUse << " of " << file.blocks;
        EXPECT_EQ(item.getOverwrittenPercent(), file.percent()) << file.path;
        const std::string bytes =
            ReadWholeFile(NoBitmapPath(truthOf + ".bytes/" + std::to_string(file.firstSector)));
        EXPECT_TRUE(ItemBytes(item) == bytes) << file.path << " does not read as its clusters";
    }

    // The volume the deleted files were listed from.
    ASSERT_FALSE(byPath.empty());
    auto* volume = dynamic_cast<TNTFSVolume*>(byPath.begin()->second->volume);
    ASSERT_NE(volume, nullptr);
    std::set<int64_t> used;
    std::istringstream lines(ReadWholeFile(NoBitmapPath(truthOf + ".used")));
    for (int64_t cluster = 0; lines >> cluster;) used.insert(cluster);
    ASSERT_EQ(volume->getAllocationBlockEnd(), volume->getTotalClusterCount());
    std::vector<int64_t> differ;
    // With $Bitmap's record gone, nothing names its own clusters.
    std::set<int64_t> unknown;
    if (param.bitmapRecordLost)
        for (const auto& [from, to] : ByteRanges())
            for (int64_t cluster = from / 4096; cluster < to / 4096; ++cluster) unknown.insert(cluster);
    for (int64_t cluster = 0; cluster < volume->getTotalClusterCount(); ++cluster)
        if (!unknown.count(cluster) && volume->isAllocationBlockUsed(cluster) != (used.count(cluster) > 0))
            differ.push_back(cluster);
    std::string listed;
    for (size_t i = 0; i < differ.size() && i < 8; ++i) listed += " " + std::to_string(differ[i]);
    EXPECT_TRUE(differ.empty()) << differ.size() << " clusters differ from blkls:" << listed;
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, NtfsLostBitmap,
    ::testing::Values(
        TNoBitmapCase{"Intact", "nobitmap.img", TScanType::scanDeletedFiles, nullptr, false, false},
        TNoBitmapCase{"RecordZeroed", "record_zeroed.img", TScanType::scanDeletedFiles, nullptr, true},
        TNoBitmapCase{"RecordZeroedLostScan", "record_zeroed.img", TScanType::scanLostFiles, nullptr, true},
        TNoBitmapCase{"DataZeroed", "data_zeroed.img", TScanType::scanDeletedFiles},
        TNoBitmapCase{"DataZeroedLostScan", "data_zeroed.img", TScanType::scanLostFiles},
        TNoBitmapCase{"Unreadable", "nobitmap.img", TScanType::scanDeletedFiles, "nobitmap.img.bitmap"},
        // $MFT's own bitmap read as zeros: the records' headers say which
        // are in use; $Bitmap is whole.
        TNoBitmapCase{"MftBitmapUnreadable", "nobitmap.img", TScanType::scanDeletedFiles, "nobitmap.img.mftbitmap",
                      false, false},
        // Formatted anew: the old records, outside the new $MFT, are held
        // against the new volume's allocation, rebuilt where it is zeroed.
        TNoBitmapCase{"Reformatted", "reformatted.img", TScanType::scanLostFiles, nullptr, false, false,
                      "reformatted.img"},
        TNoBitmapCase{"ReformattedZeroed", "reformatted_zeroed.img", TScanType::scanLostFiles, nullptr, false, true,
                      "reformatted.img"},
        // One sector of $Bitmap unreadable, its first whole: the disk gives
        // zeros there, which must not pass for free clusters.
        TNoBitmapCase{"ReformattedPartlyUnreadable", "reformatted.img", TScanType::scanLostFiles,
                      "reformatted.img.bitmaptail", false, true, "reformatted.img"}),
    [](const ::testing::TestParamInfo<TNoBitmapCase>& info) { return std::string(info.param.name); });

// Marking a run sets the bits of its clusters, and only those, whole words
// at a time: the same bitmap and the same count of newly set bits as one
// bit at a time, for runs over bits already set, runs that start or end at
// cluster 0 and at the last cluster, and runs that reach past the bitmap.
TEST(NtfsClusterRange, MarksTheSameBitsAsOneClusterAtATime)
{
    std::mt19937_64 random(20261226);
    for (const size_t bytes : {size_t{1}, size_t{9}, size_t{1237}}) {
        SCOPED_TRACE(bytes);
        const int64_t bits = 8 * static_cast<int64_t>(bytes);
        std::vector<uint8_t> marked(bytes), expected(bytes);
        for (size_t i = 0; i < bytes; ++i) marked[i] = expected[i] = (i % 3 == 0) ? static_cast<uint8_t>(random()) : 0;
        const auto pick = [&](int64_t below) { return static_cast<int64_t>(random() % static_cast<uint64_t>(below)); };
        std::vector<std::pair<int64_t, int64_t>> runs = {{0, 1}, {bits - 1, bits}, {0, bits}, {bits - 3, bits + 70},
                                                         {-5, 3}, {bits, bits + 9}, {5, 5}};
        for (int i = 0; i < 400; ++i) {
            const int64_t first = pick(bits + 1);
            const int64_t length = pick(i % 10 == 0 ? bits + 1 : 150);
            runs.emplace_back(first, first + length);
            runs.emplace_back(bits - length, bits);
        }
        for (const auto& [first, last] : runs) {
            int64_t newly = 0;
            for (int64_t cluster = std::max<int64_t>(first, 0); cluster < std::min(last, bits); ++cluster) {
                uint8_t& byte = expected[static_cast<size_t>(cluster >> 3)];
                const auto bit = static_cast<uint8_t>(1u << (cluster & 7));
                newly += (byte & bit) ? 0 : 1;
                byte |= bit;
            }
            ASSERT_EQ(TNTFSVolume::markClusterRange(marked, first, last), newly) << first << ".." << last;
            ASSERT_EQ(marked, expected) << first << ".." << last;
        }
    }
}

// The walk over $MFT that rebuilds the allocation keeps reporting while it
// reads (a volume of millions of records takes minutes), and a cancel
// answered to one of its reports stops the scan there, leaving no half
// allocation that would pass live files' clusters for free.
TEST(NtfsLostBitmapRebuild, ReportsProgressAndStopsWhenCancelled)
{
    if (!std::filesystem::exists(NoBitmapPath("record_zeroed.img")))
        GTEST_SKIP() << "ntfs_nobitmap was not made (no root or no FUSE)";
    RegisterNTFS();
    // Activity reports of a deleted-file scan, each let through to the
    // listener; cancelled at the report given, or never.
    const auto scan = [](const char* image, int cancelAt) {
        auto disk = OpenImage(NoBitmapPath(image));
        disk->scanPartitionTable();
        NtfsScanListener listener;
        listener.cancelAtActivityReport = cancelAt;
        TRecovery engine;
        TRecovery::Clock::time_point now{};
        engine.setProgressClock([&now] { return now += std::chrono::seconds(3); });
        EXPECT_TRUE(engine.setDisk(disk.get()));
        engine.setListener(&listener);
        engine.scanType = TScanType::scanDeletedFiles;
        engine.fileSystems = FileSystemBit(TFileSystemType::NTFS);
        engine.doScan();
        EXPECT_EQ(engine.cancelled, cancelAt > 0);
        return listener.activityReports;
    };
    int intact = 0, rebuilt = 0;
    {
        NtfsLogCapture log;
        intact = scan("nobitmap.img", -1);
    }
    {
        NtfsLogCapture log;
        rebuilt = scan("record_zeroed.img", -1);
        ASSERT_TRUE(log.contains("its $Bitmap cannot be read; its"));
    }
    // One report a window of records and one every few records in use.
    EXPECT_GE(rebuilt - intact, 2) << intact << " reports intact, " << rebuilt << " rebuilt";
    // The scan's first report comes before the walk; the next ones are the
    // walk's.
    for (const int cancelAt : {2, 3}) {
        SCOPED_TRACE(cancelAt);
        NtfsLogCapture log;
        scan("record_zeroed.img", cancelAt);
        EXPECT_TRUE(log.contains("rebuilding its cluster bitmap was cancelled at record"));
        EXPECT_FALSE(log.contains("its $Bitmap cannot be read; its"));
    }
}

// A volume the lost-file scan rebuilds from the records it found, without
// its $MFT and $Bitmap records, marks its allocation from the runs the scan kept of
// each live record as it found it: none is read from the disk again (the
// marks themselves are held against The Sleuth Kit by the overwritten-file
// scans of the same images).
TEST(NtfsLostBitmapRebuild, FoundRecordsAreNotReadAgain)
{
    // Its $MFT record is zeroed too: nothing but the found records names
    // what is in use.
    const auto image = FixturePath("overwritten_files", "ntfs_nomft_nobitmap.img");
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "overwritten_files was not made (no root or no FUSE)";
    auto disk = OpenImage(image);
    disk->scanPartitionTable();
    NtfsScanListener listener;
    const NtfsLogCapture log;
    auto engine = RunNtfsScan(*disk, TScanType::scanLostFiles, listener);
    const std::string line = log.line("has no $Bitmap record; its");
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line.find("(0 read again)"), std::string::npos) << line;
    EXPECT_EQ(line.find("its 0 live records"), std::string::npos) << line;
}

class NtfsReformattedLostFiles : public ::testing::TestWithParam<const char*> {};

// The old volume's files that the format lost without deleting them come
// back beside its deleted ones, held against the new volume's allocation
// like them: their records lie outside the new $MFT, so no cluster of theirs
// is in use for them. doc4.bin, part of whose clusters a new file took, is
// marked with the share istat and blkls give; no intact old file, and no
// file of the new volume, is marked.
TEST_P(NtfsReformattedLostFiles, AreHeldAgainstTheNewVolumesAllocation)
{
    if (!std::filesystem::exists(NoBitmapPath("reformatted.img")))
        GTEST_SKIP() << "ntfs_nobitmap was not made (no root or no FUSE)";
    const std::vector<TOverwrittenTruth> truth = DeletedTruth("reformatted.img", ".losttruth");
    const auto doc4 = std::find_if(truth.begin(), truth.end(),
                                   [](const TOverwrittenTruth& file) { return file.path == "DOCS/doc4.bin"; });
    ASSERT_NE(doc4, truth.end());
    ASSERT_GT(doc4->inUse, 0);
    ASSERT_LT(doc4->inUse, doc4->blocks);
    ASSERT_TRUE(std::any_of(truth.begin(), truth.end(), [](const TOverwrittenTruth& file) { return file.inUse == 0; }));

    auto disk = OpenImage(NoBitmapPath(GetParam()));
    disk->scanPartitionTable();
    NtfsScanListener listener;
    auto engine = RunNtfsScan(*disk, TScanType::scanLostFiles, listener);
    std::vector<TVolumeItem*> files;
    CollectFiles(engine->getRootItem(), files);
    std::map<std::string, TVolumeItem*> lost;
    for (TVolumeItem* file : files) {
        if (!file->isDeleted() && file->isLost() && file->volume && file->volume->name.starts_with("NTFS lost at"))
            lost[PathBelowVolume(file)] = file;
    }
    std::set<TVolumeItem*> overwritten;
    for (const TOverwrittenTruth& file : truth) {
        const auto found = FindListed(lost, file.path);
        ASSERT_NE(found, lost.end()) << file.path << " is not listed as lost";
        TVolumeItem& item = *found->second;
        EXPECT_EQ(item.isDataDamaged(), file.inUse > 0) << file.path << ": " << file.inUse << " of " << file.blocks;
        EXPECT_EQ(item.getOverwrittenPercent(), file.percent()) << file.path;
        EXPECT_TRUE(ItemBytes(item) == ReadWholeFile(NoBitmapPath("reformatted.img.bytes/" +
                                                                      std::to_string(file.firstSector))))
            << file.path << " does not read as its clusters";
        if (file.inUse > 0) overwritten.insert(&item);
    }
    // The intact ones, PAD's files, resident in their records, and the new
    // volume's own files.
    int newFiles = 0;
    for (TVolumeItem* file : files) {
        if (file->isDeleted() || overwritten.count(file)) continue;
        EXPECT_FALSE(file->isDataDamaged()) << PathBelowVolume(file) << " is intact";
        newFiles += PathBelowVolume(file).find("/NEW/new") != std::string::npos;
    }
    EXPECT_EQ(newFiles, 3);
}

// The new volume's $Bitmap read, and rebuilt from its live records where
// it is zeroed.
INSTANTIATE_TEST_SUITE_P(Volumes, NtfsReformattedLostFiles,
                         ::testing::Values("reformatted.img", "reformatted_zeroed.img"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "reformatted.img" ? "Bitmap" : "BitmapZeroed";
                         });

// A deleted-file scan of nobitmap.img served with $Bitmap's clusters and
// the byte ranges of the given files unreadable as well: each such scan
// here loses one record in use, which the scan must say it cannot read.
class NtfsLostBitmapAndRecords : public ::testing::Test {
protected:
    // Skips the test where the fixture or the failing disk cannot be had.
    void ScanWithUnreadable(const std::vector<std::string>& rangeFiles)
    {
        if (!std::filesystem::exists(NoBitmapPath("nobitmap.img")))
            GTEST_SKIP() << "ntfs_nobitmap was not made (no root or no FUSE)";
        std::vector<std::pair<int64_t, int64_t>> bad = ByteRanges();
        for (const std::string& file : rangeFiles) {
            const auto ranges = ByteRanges(file);
            ASSERT_FALSE(ranges.empty()) << file;
            bad.insert(bad.end(), ranges.begin(), ranges.end());
        }
        server_.emplace(NoBitmapPath("nobitmap.img"), dir_ / "served", TFailingDiskOptions{bad});
        if (!server_->ready()) GTEST_SKIP() << server_->error();
        disk_ = OpenImage(server_->file());
        disk_->scanPartitionTable();
        engine_ = RunNtfsScan(*disk_, TScanType::scanDeletedFiles, listener_);
        EXPECT_EQ(log.levelOf("records in use cannot be read"), TLogLevel::Warning);
        EXPECT_NE(log.line("records in use cannot be read").find(" 1 records"), std::string::npos)
            << log.line("records in use cannot be read");
        std::vector<TVolumeItem*> files;
        CollectDeletedFiles(engine_->getRootItem(), files);
        for (TVolumeItem* file : files) deleted[PathBelowVolume(file)] = file;
    }

    const NtfsLogCapture log;
    // The deleted files listed, by their path below the volume.
    std::map<std::string, TVolumeItem*> deleted;

private:
    const TempDir dir_;
    std::optional<TFailingDiskServer> server_;
    std::unique_ptr<TImageDisk> disk_;
    NtfsScanListener listener_;
    std::unique_ptr<TRecovery> engine_;
};

// Where records in use cannot be read either, the clusters they hold are
// not known: the scan says so, the files the known clusters overwrote are
// marked still, and no file is marked that nothing overwrote. NOTE.txt's
// record, whose stream took deleted files' clusters, fails with $Bitmap.
TEST_F(NtfsLostBitmapAndRecords, TheScanSaysWhatItCannotTell)
{
    ASSERT_NO_FATAL_FAILURE(ScanWithUnreadable({"nobitmap.img.note"}));
    if (IsSkipped()) return;
    int marked = 0, unmarkedOverwritten = 0;
    for (const TOverwrittenTruth& file : DeletedTruth()) {
        const auto found = FindListed(deleted, file.path);
        ASSERT_NE(found, deleted.end()) << file.path << " is not listed";
        const bool damaged = found->second->isDataDamaged();
        if (file.inUse == 0) {
            EXPECT_FALSE(damaged) << file.path << " is intact";
        }
        if (file.path == "DOCS/doc1.bin") {
            EXPECT_TRUE(damaged) << "the index blocks took all of " << file.path;
        }
        marked += damaged;
        unmarkedOverwritten += file.inUse > 0 && !damaged;
    }
    EXPECT_GT(marked, 0);
    EXPECT_GT(unmarkedOverwritten, 0) << "the stream's clusters were known after all";
}

// With $MFT's bitmap unreadable as well, the records' headers say which
// are in use; NOTE.txt's record, which the disk gives up on, is taken as in
// use (the zeros it gives could pass for a free record): the scan says that
// one record cannot be read and that the clusters of one record in use are
// not known, and lists exactly the deleted files fls lists.
TEST_F(NtfsLostBitmapAndRecords, ARecordTheDiskGivesUpOnIsNoFreeRecord)
{
    ASSERT_NO_FATAL_FAILURE(ScanWithUnreadable({"nobitmap.img.mftbitmap", "nobitmap.img.note"}));
    if (IsSkipped()) return;
    EXPECT_EQ(log.levelOf("1 records of its $MFT cannot be read"), TLogLevel::Warning);
    std::set<std::string> listed, expected;
    for (const auto& [path, file] : deleted) listed.insert(path.substr(path.find('/') + 1));
    for (const TOverwrittenTruth& file : DeletedTruth()) expected.insert(file.path);
    EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace vestrel::test
