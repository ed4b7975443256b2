// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <new>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "enginetest.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

using test::FixturePath;
using test::ReadWholeFile;
using test::TLogCapture;

constexpr int64_t kCluster = 4096;
constexpr int64_t kDataStart = 1024 * 1024;

// What the test volume and the recording analysers do in one scan.
struct TScanScript {
    // The mounted volume: 4 KiB clusters from 1 MiB, every third one used.
    bool mounts = true;
    std::set<int64_t> askedClusters;
    std::map<int64_t, int> lookupsOfCluster;
    // Per analyser type.
    uint32_t preferredSize = 0;
    int64_t throwEvery = 0;           // scan() throws on every n-th call
    int64_t outOfMemoryAt = 0;        // scan() runs out of memory at that call
    int64_t finishAfter = 0;          // finished after that many blocks
    bool throwInScanEnd = false;
    bool sleepOnFirstBlock = false;   // lets the 2-second progress check run
    int64_t sleepAtScan = 0;          // the same at that call
    bool addVolumeInScanEnd = false;
    // The analyser of this tag asks the scan, on every n-th block it
    // sees, to go on that many bytes further on.
    std::string skipper;
    int64_t skipEvery = 0;
    uint64_t skipBytes = 0;
    // The analyser of this tag (or "every" one) judges, at every block it
    // sees, that many blocks after it to need no call.
    std::string quietTag;
    uint64_t quietBlocks = 0;
    // The analyser of this tag has nothing to do in a block of zeros.
    std::string zeroIgnorer;
    // The analyser of this tag can pass a block of zeros when that many
    // bytes from its start are zeros (-1: never).
    std::string zeroPasser;
    int64_t passLookahead = -1;
    std::string image;
};
TScanScript* script = nullptr;

class TClusterVolume : public TVolume {
    VESTREL_CLASS(TClusterVolume)
public:
    using TVolume::TVolume;
    bool mount(bool) override
    {
        if (!script->mounts) return false;
        setAllocationBlockSize(static_cast<int32_t>(kCluster));
        firstAllocBlockOfs = kDataStart;
        setFlag(flag_mountSuccess, true);
        return true;
    }
    bool isAllocationBlockUsed(int64_t cluster) override
    {
        script->askedClusters.insert(cluster);
        ++script->lookupsOfCluster[cluster];
        return cluster % 3 == 0;
    }
};

struct TSeen {
    uint64_t diskOfs;
    uint64_t diskBlock;
    int64_t size;
    int64_t inPlace;  // the bytes from the block on that lay in memory
};

// What the analysers saw; the driver frees them after the scan, so each one
// leaves its records here when it goes.
struct TRecords {
    std::vector<std::string> calls;
    std::map<std::string, std::vector<TSeen>> seenBy;
    std::map<std::string, int64_t> wrongBytesBy;
    // The blocks scanned and passed, in the order the scan went over them.
    std::map<std::string, std::vector<uint64_t>> visitedBy;
    std::map<std::string, std::vector<uint64_t>> passedBy;
    std::map<std::string, int64_t> passCallsBy;
};

class TRecordingAnalyser : public TAbstractAnalyser {
    VESTREL_CLASS(TRecordingAnalyser)
public:
    TRecordingAnalyser(TRecovery* owner, TRecords* records, const char* tag)
        : TAbstractAnalyser(owner), records(records), calls(&records->calls), tag(tag),
          image(ReadWholeFile(FixturePath("engine_images", script->image)))
    {
    }
    ~TRecordingAnalyser() override
    {
        records->seenBy[tag] = seen;
        records->wrongBytesBy[tag] = wrongBytes;
        records->visitedBy[tag] = visited;
        records->passedBy[tag] = passed;
        records->passCallsBy[tag] = passCalls;
    }
    void ScanBegin() override
    {
        calls->push_back(std::string(tag) + ":begin");
        ignoresZeroBlocks = script->zeroIgnorer == tag;
    }
    void scan() override
    {
        ++scans;
        calls->push_back(tag);
        const TDataBlock& data = owner->FDataBlock;
        seen.push_back({owner->scanDiskOfs, owner->scanDiskBlock, data.getSize(), owner->scanBytesInPlace});
        visited.push_back(owner->scanDiskOfs);
        const int64_t held = std::max<int64_t>(data.getSize(), owner->scanBytesInPlace);
        if (owner->scanDiskOfs + held > image.size() ||
            std::memcmp(data.data(), image.data() + owner->scanDiskOfs, static_cast<size_t>(held)) != 0)
            ++wrongBytes;
        if ((script->sleepOnFirstBlock && scans == 1) || script->sleepAtScan == scans)
            std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        if (script->finishAfter > 0 && scans >= script->finishAfter) finished = true;
        if ((script->skipper == tag || script->skipper == "every") && scans % script->skipEvery == 0)
            owner->skipScanToOfs(owner->scanDiskOfs + script->skipBytes);
        if (script->quietTag == tag || script->quietTag == "every") quietBlocksAfter = script->quietBlocks;
        if (script->throwEvery > 0 && scans % script->throwEvery == 0) throw std::runtime_error("broken structure");
        if (script->outOfMemoryAt == scans) throw std::bad_alloc();
    }
    void ScanEnd() override
    {
        calls->push_back(std::string(tag) + ":end");
        if (script->addVolumeInScanEnd) owner->addVolume(TFileSystemType::FAT);
        if (script->throwInScanEnd) throw std::runtime_error("cannot rebuild");
    }
    uint32_t getPreferredAnalyseSize() override { return script->preferredSize; }
    bool skipAllocationBlock(bool used, int64_t) override { return used; }
    int64_t zeroBytesToPassBlock() override { return script->zeroPasser == tag ? script->passLookahead : -1; }
    void passZeroBlocks(uint64_t count) override
    {
        ++passCalls;
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t ofs = owner->scanDiskOfs + i * owner->scanEngineBlockSize;
            visited.push_back(ofs);
            passed.push_back(ofs);
        }
    }

    TRecords* records;
    std::vector<std::string>* calls;
    const char* tag;
    std::string image;
    std::vector<TSeen> seen;
    std::vector<uint64_t> visited;
    std::vector<uint64_t> passed;
    int64_t passCalls = 0;
    int64_t scans = 0;
    int64_t wrongBytes = 0;
};

// The signature scan's place in the loop: where it was handed a block, and
// where it was told to end a file whose end it did not know.
class TRecordingRawAnalyser : public TAbstractRawAnalyser {
    VESTREL_CLASS(TRecordingRawAnalyser)
public:
    TRecordingRawAnalyser(TRecovery* owner, std::vector<uint64_t>* scanned, std::vector<uint64_t>* endedAt)
        : TAbstractRawAnalyser(owner), scanned(scanned), endedAt(endedAt)
    {
    }
    void setMimeFilter(const std::string&) override {}
    void ScanBegin() override {}
    void scan() override { scanned->push_back(owner->scanDiskOfs); }
    void ScanEnd() override {}
    uint32_t getPreferredAnalyseSize() override { return 512; }
    bool skipAllocationBlock(bool used, int64_t) override { return used; }
    void endOpenFile() override { endedAt->push_back(owner->scanDiskOfs); }
    int64_t zeroBytesToPassBlock() override { return passLookahead; }
    void passZeroBlocks(uint64_t count) override
    {
        for (uint64_t i = 0; i < count; ++i) passed.push_back(owner->scanDiskOfs + i * owner->scanEngineBlockSize);
    }

    std::vector<uint64_t>* scanned;
    std::vector<uint64_t>* endedAt;
    int64_t passLookahead = -1;
    std::vector<uint64_t> passed;
};

// A listener that answers every progress report with "go on" until told
// otherwise.
class TScanListener : public IRecoveryEventListener {
public:
    bool RecoveryProgress(double percent) override
    {
        percents.push_back(percent);
        if (cancelOnFirstReport) return false;
        return !cancelOnProgress || percent < 0;
    }
    void RecoveryMessage(TLogLevel, const std::string&) override {}
    void RecoveryThreadFinished(TRecoveryThread*) override {}
    void RecoveryStatusText(const std::string&) override {}
    int32_t RecoveryQuestion(const std::string&) override { return answer::yes; }
    void diskListChanged() override {}
    void RecoveryItemChanged(TVolumeItem*) override {}
    void RecoveryTranslate(const std::string& key, std::string& text) override { text = "core_" + key; }
    void RecoveryInfoMsg(const std::string& text, int32_t) override { infos.push_back(text); }
    int32_t RecoveryDiskFull(const std::string&, uint64_t) override { return answer::diskFullStop; }
    void RecoveryStatistic(const TRecoveryStatistic&) override { ++statistics; }

    bool cancelOnProgress = false;
    bool cancelOnFirstReport = false;
    std::vector<double> percents;
    std::vector<std::string> infos;
    int statistics = 0;
};

constexpr TFileSystemSet kFAT = FileSystemBit(TFileSystemType::FAT);
constexpr TFileSystemSet kFATAndNTFS = kFAT | FileSystemBit(TFileSystemType::NTFS);
const int64_t kScanImageSize = 8 * 1024 * 1024 + 3 * 512;

class ScanDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        state.image = "scan.img";
        script = &state;
        registerVolumeClass(TFileSystemType::FAT, [](TDisk* disk, TScanParams* params) -> std::unique_ptr<TVolume> {
            return std::make_unique<TClusterVolume>(disk, params);
        });
        for (auto [type, tag] : {std::pair{TFileSystemType::NTFS, "ntfs"}, std::pair{TFileSystemType::FAT, "fat"}})
            registerAnalyserClass(type, [this, tag](TRecovery* owner) -> std::unique_ptr<TAbstractAnalyser> {
                return std::make_unique<TRecordingAnalyser>(owner, &records, tag);
            });
    }
    void TearDown() override
    {
        for (uint32_t type = 0; type < FileSystemTypeCount; ++type) {
            registerVolumeClass(static_cast<TFileSystemType>(type), {});
            registerAnalyserClass(static_cast<TFileSystemType>(type), {});
        }
        script = nullptr;
    }

    void selectImage(const std::string& name)
    {
        state.image = name;
        disk = std::make_unique<TImageDisk>(FixturePath("engine_images", name).string());
        ASSERT_TRUE(engine.setDisk(disk.get()));
        engine.setListener(&listener);
    }

    void scan(TScanType type, TFileSystemSet fileSystems)
    {
        engine.scanType = type;
        engine.fileSystems = fileSystems;
        engine.doScan();
    }

    // A lost-file scan of FAT and NTFS in which the analyser of the tag (or
    // "every" one) asks, on every tenth block it sees, to go on 64 KiB
    // further on.
    void scanSkippingAtEveryTenthBlock(const char* skipper)
    {
        state.preferredSize = 512;
        state.skipper = skipper;
        state.skipEvery = 10;
        state.skipBytes = 64 * 1024;
        selectImage("scan.img");
        scan(TScanType::scanLostFiles, kFATAndNTFS);
    }

    TScanScript state;
    std::unique_ptr<TImageDisk> disk;
    TRecovery engine;
    TScanListener listener;
    TRecords records;
    std::vector<std::string>& calls = records.calls;
    std::map<std::string, std::vector<TSeen>>& seenBy = records.seenBy;
    std::map<std::string, int64_t>& wrongBytesBy = records.wrongBytesBy;
};


struct TGeometryCase {
    const char* name;
    TScanType type;
    TFileSystemSet fileSystems;
    uint32_t preferredSize;
    uint64_t firstOfs;
    uint64_t step;
    uint64_t blockCount;
};

class ScanGeometry : public ScanDriver, public ::testing::WithParamInterface<TGeometryCase> {};

TEST_P(ScanGeometry, VisitsEveryEngineBlockOnceWithTheBytesOfTheDisk)
{
    const TGeometryCase& c = GetParam();
    state.preferredSize = c.preferredSize;
    selectImage("scan.img");
    scan(c.type, c.fileSystems);

    const auto& seen = seenBy["fat"];
    ASSERT_EQ(seen.size(), c.blockCount);
    EXPECT_EQ(wrongBytesBy["fat"], 0);
    EXPECT_EQ(engine.scanEngineBlockSize, c.step);
    const int64_t analyseSize = std::max<int64_t>(c.step, c.preferredSize);
    for (size_t i = 0; i < seen.size(); ++i) {
        const uint64_t ofs = c.firstOfs + i * c.step;
        ASSERT_EQ(seen[i].diskOfs, ofs) << i;
        ASSERT_EQ(seen[i].diskBlock, ofs / 512) << i;
        // Near the end of the disk the read is cut, never padded.
        ASSERT_EQ(seen[i].size, std::min<int64_t>(analyseSize, kScanImageSize - static_cast<int64_t>(ofs))) << i;
    }
    EXPECT_EQ(engine.getRootItem()->name, c.type == TScanType::scanDeletedFiles ? "core_Deleted" : "core_Lost");
    EXPECT_TRUE(engine.getRootItem()->hasFlag(c.type == TScanType::scanDeletedFiles ? TVolumeItem::DELETED
                                                                                     : TVolumeItem::LOST));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanGeometry,
    ::testing::Values(
        // Deleted files on the mounted volume: one cluster at a time from its data area.
        TGeometryCase{"DeletedFilesByCluster", TScanType::scanDeletedFiles, kFAT, 512, kDataStart, 4096,
                      (kScanImageSize - kDataStart) / 4096},
        // With the signature scan selected the disk block is the unit again,
        // still from the data area.
        TGeometryCase{"DeletedFilesWithRaw", TScanType::scanDeletedFiles, kFAT | FileSystemBit(TFileSystemType::Raw),
                      512, kDataStart, 512, (kScanImageSize - kDataStart) / 512},
        // Lost files go by disk blocks from block 0; the last reads are short.
        TGeometryCase{"LostFilesByDiskBlock", TScanType::scanLostFiles, kFAT, 4096, 0, 512, kScanImageSize / 512},
        // Each read reaches past the cache line after its own.
        TGeometryCase{"LostFilesReadingPastTheNextLine", TScanType::scanLostFiles, kFAT, 300 * 1024, 0, 512,
                      kScanImageSize / 512}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanDriver, UnmountedDiskIsScannedByDiskBlocks)
{
    state.mounts = false;
    selectImage("scan.img");
    scan(TScanType::scanDeletedFiles, kFAT);
    EXPECT_EQ(engine.scanEngineBlockSize, 512u);
    EXPECT_EQ(seenBy["fat"].size(), static_cast<size_t>(kScanImageSize / 512));
}

struct TSkipCase {
    const char* name;
    TScanType type;
    int32_t mode;
    bool skipsUsed;
};

class SkipModes : public ScanDriver, public ::testing::WithParamInterface<TSkipCase> {};

TEST_P(SkipModes, AnalyseExactlyTheFreeClusters)
{
    const TSkipCase& c = GetParam();
    state.preferredSize = 512;
    selectImage("scan.img");
    engine.FScanParams->skipUsedAllocBlocks = c.mode;
    scan(c.type, kFAT);

    const uint64_t step = engine.scanEngineBlockSize;
    std::vector<uint64_t> expected;
    for (uint64_t ofs = c.type == TScanType::scanDeletedFiles ? kDataStart : 0; ofs + step <= kScanImageSize + 0u;
         ofs += step) {
        // Blocks in front of the data area belong to no cluster.
        const bool used = ofs >= static_cast<uint64_t>(kDataStart) && ((ofs - kDataStart) / kCluster) % 3 == 0;
        if (!(c.skipsUsed && used)) expected.push_back(ofs);
    }
    std::vector<uint64_t> analysed;
    for (const TSeen& s : seenBy["fat"]) analysed.push_back(s.diskOfs);
    EXPECT_EQ(analysed, expected);
    if (!c.skipsUsed) {
        EXPECT_TRUE(state.askedClusters.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SkipModes,
    ::testing::Values(TSkipCase{"YesDeleted", TScanType::scanDeletedFiles, TScanParams::skipYes, true},
                      TSkipCase{"AutoDeleted", TScanType::scanDeletedFiles, TScanParams::skipAuto, true},
                      TSkipCase{"NoDeleted", TScanType::scanDeletedFiles, TScanParams::skipNo, false},
                      TSkipCase{"AutoLost", TScanType::scanLostFiles, TScanParams::skipAuto, false},
                      // Disk blocks inside a used cluster are skipped; the
                      // cluster that holds each block is asked.
                      TSkipCase{"YesLost", TScanType::scanLostFiles, TScanParams::skipYes, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A scan by disk blocks goes over the used clusters that no analyser
// wants: the blocks of the free ones are seen, each once, and the bytes
// gone over are those of the range, also where it ends inside a used
// cluster or in front of the volume's first.
TEST_F(ScanDriver, UsedClustersPassedInAScanByDiskBlocksLeaveTheFreeBlocksAndTheRange)
{
    struct TCase {
        int64_t from;
        int64_t to;
    };
    // The used clusters lie at 1 MiB + k * 12 KiB: the second range ends
    // 1 KiB into one, the third before the first cluster.
    for (const TCase c : {TCase{0, kScanImageSize}, TCase{512, kDataStart + 12 * kCluster + 1024}, TCase{0, 4096}}) {
        SCOPED_TRACE(c.to);
        state = TScanScript{};
        state.preferredSize = 512;
        TLogCapture log(TLogLevel::Report);
        selectImage("scan.img");
        engine.FScanParams->skipUsedAllocBlocks = TScanParams::skipYes;
        engine.FScanParams->setScanRangeOfs(*engine.getDisk(), c.from, c.to);
        scan(TScanType::scanLostFiles, kFAT);

        std::vector<uint64_t> expected;
        for (int64_t ofs = c.from; ofs < c.to; ofs += 512)
            if (ofs < kDataStart || ((ofs - kDataStart) / kCluster) % 3 != 0) expected.push_back(ofs);
        std::vector<uint64_t> analysed;
        for (const TSeen& seen : seenBy["fat"]) analysed.push_back(seen.diskOfs);
        EXPECT_EQ(analysed, expected);
        EXPECT_TRUE(log.contains(Format("total bytes: %d ", c.to - c.from)));
        engine.setDisk(nullptr);
    }
}

TEST_F(ScanDriver, EachClusterIsLookedUpOnceWhateverTheNumberOfAnalysers)
{
    state.preferredSize = 512;
    selectImage("scan.img");
    engine.FScanParams->skipUsedAllocBlocks = TScanParams::skipYes;
    scan(TScanType::scanDeletedFiles, kFATAndNTFS);

    ASSERT_EQ(state.lookupsOfCluster.size(), static_cast<size_t>((kScanImageSize - kDataStart) / kCluster));
    for (const auto& [cluster, lookups] : state.lookupsOfCluster) EXPECT_EQ(lookups, 1) << cluster;
    // Both analysers still decide: each sees exactly the free clusters.
    std::vector<uint64_t> freeClusters;
    for (uint64_t ofs = kDataStart; ofs + kCluster <= kScanImageSize + 0u; ofs += kCluster)
        if (((ofs - kDataStart) / kCluster) % 3 != 0) freeClusters.push_back(ofs);
    for (const char* tag : {"fat", "ntfs"}) {
        std::vector<uint64_t> analysed;
        for (const TSeen& s : seenBy[tag]) analysed.push_back(s.diskOfs);
        EXPECT_EQ(analysed, freeClusters) << tag;
    }
}

// A deleted-files scan carves only the clusters the mounted volume lists as
// free, and a file left open ends in front of each run of used clusters; the
// file-system analyser still gets every block, and each cluster is looked up
// once. A lost-file scan carves every block.
TEST_F(ScanDriver, DeletedFilesScanCarvesOnlyTheFreeClusters)
{
    state.preferredSize = 512;
    selectImage("scan.img");
    std::vector<uint64_t> carved, endedAt;
    engine.rawAnalyser = std::make_unique<TRecordingRawAnalyser>(&engine, &carved, &endedAt);
    const TFileSystemSet fatAndRaw = kFAT | FileSystemBit(TFileSystemType::Raw);
    scan(TScanType::scanDeletedFiles, fatAndRaw);

    std::vector<uint64_t> freeBlocks, usedRuns;
    for (uint64_t ofs = kDataStart; ofs < kScanImageSize + 0u; ofs += 512) {
        const bool used = ((ofs - kDataStart) / kCluster) % 3 == 0;
        if (!used) freeBlocks.push_back(ofs);
        // Every third cluster is used, each one a run of its own.
        if (used && (ofs - kDataStart) % kCluster == 0) usedRuns.push_back(ofs);
    }
    EXPECT_EQ(carved, freeBlocks);
    EXPECT_EQ(endedAt, usedRuns);
    EXPECT_EQ(seenBy["fat"].size(), static_cast<size_t>((kScanImageSize - kDataStart) / 512));
    for (const auto& [cluster, lookups] : state.lookupsOfCluster) EXPECT_EQ(lookups, 1) << cluster;

    carved.clear();
    endedAt.clear();
    scan(TScanType::scanLostFiles, fatAndRaw);
    EXPECT_EQ(carved.size(), static_cast<size_t>(kScanImageSize / 512));
    EXPECT_TRUE(endedAt.empty());
}

// An image whose blocks from badFrom to badTo cannot be read, however often
// they are tried.
class TImageWithBadBlocks : public TImageDisk {
public:
    using TImageDisk::TImageDisk;
    int64_t badFrom = -1;
    int64_t badTo = -1;
    // The image's own scattered reads would go round the failing blocks.
    bool readBlocksScattered(std::span<const TBlockTarget>, int64_t) override { return false; }

protected:
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock) override
    {
        if (firstBlock <= badTo && firstBlock + count - 1 >= badFrom) return false;
        return TImageDisk::readBlocksImpl(count, buffer, firstBlock);
    }
};

TEST_F(ScanDriver, UnreadableBlocksReachNoAnalyserAndAreCounted)
{
    TLogCapture log(TLogLevel::Error);
    state.preferredSize = 512;
    auto badDisk = std::make_unique<TImageWithBadBlocks>(FixturePath("engine_images", "scan.img").string());
    TImageWithBadBlocks* bad = badDisk.get();
    disk = std::move(badDisk);
    // Skipping would hand the listed bad blocks back as zeros with a good
    // result; here every read of them fails.
    engine.setOption(false, opt::autoSkipBadBlocks);
    ASSERT_TRUE(engine.setDisk(disk.get()));
    // One whole cache line.
    const int64_t line = engine.getDisk()->getBlocksPerRead();
    bad->badFrom = 4 * line;
    bad->badTo = 5 * line - 1;
    scan(TScanType::scanLostFiles, kFAT);

    std::vector<uint64_t> expected;
    for (uint64_t block = 0; block < kScanImageSize / 512; ++block)
        if (static_cast<int64_t>(block) < bad->badFrom || static_cast<int64_t>(block) > bad->badTo)
            expected.push_back(block);
    std::vector<uint64_t> analysed;
    for (const TSeen& s : seenBy["fat"]) analysed.push_back(s.diskBlock);
    EXPECT_EQ(analysed, expected);
    EXPECT_EQ(wrongBytesBy["fat"], 0);
    EXPECT_TRUE(log.contains(Format("%d unreadable engine blocks were not analysed", line)));
}

TEST_F(ScanDriver, AnalysersRunInOrderAndOneThrowingAnalyserCostsOnlyItsBlocks)
{
    TLogCapture log(TLogLevel::Info);
    state.preferredSize = 512;
    state.throwEvery = 100;
    state.throwInScanEnd = true;
    selectImage("scan.img");
    scan(TScanType::scanLostFiles, kFATAndNTFS);

    // NTFS comes before FAT in the lost-files order; both ScanEnds run
    // although each throws.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0], "ntfs:begin");
    EXPECT_EQ(calls[1], "fat:begin");
    EXPECT_EQ(calls[2], "ntfs");
    EXPECT_EQ(calls[3], "fat");
    EXPECT_EQ(calls[calls.size() - 2], "ntfs:end");
    EXPECT_EQ(calls.back(), "fat:end");
    const size_t blocks = kScanImageSize / 512;
    EXPECT_EQ(seenBy["ntfs"].size(), blocks);
    EXPECT_EQ(seenBy["fat"].size(), blocks);
    const int64_t throws = 2 * static_cast<int64_t>(blocks / 100) + 2;
    EXPECT_EQ(engine.getFatalErrorCounter(), throws);
    EXPECT_EQ(log.count("Scan Exception in analyser: "), static_cast<size_t>(throws - 2));
    EXPECT_EQ(log.count("Exception in scanEnd ("), 2u);
    EXPECT_TRUE(log.contains("--------------- scan finished -----------------"));
}

TEST_F(ScanDriver, BlocksOfZerosReachOnlyTheAnalysersThatLookAtThem)
{
    // A partition table in front of free space: block 0 holds bytes, the
    // gaps between the partitions are zeros.
    state.preferredSize = 512;
    state.zeroIgnorer = "fat";
    selectImage("quick.img");
    scan(TScanType::scanLostFiles, kFATAndNTFS);

    const std::string image = ReadWholeFile(FixturePath("engine_images", "quick.img"));
    std::vector<uint64_t> withBytes;
    for (uint64_t ofs = 0; ofs + 512 <= image.size(); ofs += 512)
        if (std::string_view(image).substr(ofs, 512).find_first_not_of('\0') != std::string_view::npos)
            withBytes.push_back(ofs);
    ASSERT_FALSE(withBytes.empty());
    ASSERT_LT(withBytes.size(), image.size() / 512);
    std::vector<uint64_t> fatSaw;
    for (const TSeen& s : seenBy["fat"]) fatSaw.push_back(s.diskOfs);
    EXPECT_EQ(fatSaw, withBytes);
    EXPECT_EQ(seenBy["ntfs"].size(), image.size() / 512);
    EXPECT_EQ(wrongBytesBy["fat"], 0);
    EXPECT_EQ(wrongBytesBy["ntfs"], 0);
    // Where both look, the order holds.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[2], "ntfs");
    EXPECT_EQ(calls[3], "fat");
}

// How many bytes from each block's start on are zeros, up to the end of the
// image, found in one walk from its end.
std::vector<uint64_t> ZerosFromEachBlock(const std::string& image)
{
    std::vector<uint64_t> zeros(image.size() / 512 + 1, 0);
    for (size_t block = image.size() / 512; block-- > 0;) {
        const std::string_view bytes = std::string_view(image).substr(block * 512, 512);
        const size_t other = bytes.find_first_not_of('\0');
        zeros[block] = other == std::string_view::npos ? 512 + zeros[block + 1] : other;
    }
    return zeros;
}

struct TZeroRunCase {
    const char* name;
    TScanType type;
    int64_t lookahead;  // the zeros the passing analyser needs from a block's start
    int64_t rangeFrom;
    int64_t rangeTo;  // 0: the whole disk
    int64_t mostPassCalls;
};

class ZeroRuns : public ScanDriver, public ::testing::WithParamInterface<TZeroRunCase> {};

// The analyser that can pass blocks of zeros gets the runs in a few calls
// and every other block as a scan of every block hands it over, in order;
// the one that ignores zeros sees exactly the blocks with bytes.
TEST_P(ZeroRuns, AreSteppedOverWhereTheAnalyserCanPassEachOfTheirBlocks)
{
    const TZeroRunCase& c = GetParam();
    const bool deleted = c.type == TScanType::scanDeletedFiles;
    state.preferredSize = 512;
    state.zeroIgnorer = "fat";
    state.zeroPasser = "ntfs";
    state.passLookahead = c.lookahead;
    selectImage("zeroruns.img");
    if (deleted) engine.FScanParams->skipUsedAllocBlocks = TScanParams::skipYes;
    if (c.rangeTo > 0) engine.FScanParams->setScanRangeOfs(*engine.getDisk(), c.rangeFrom, c.rangeTo);
    scan(c.type, kFATAndNTFS);

    const std::string image = ReadWholeFile(FixturePath("engine_images", "zeroruns.img"));
    const std::vector<uint64_t> zerosFrom = ZerosFromEachBlock(image);
    const auto zerosAt = [&](uint64_t ofs) { return zerosFrom[ofs / 512]; };
    const uint64_t step = engine.scanEngineBlockSize;
    const uint64_t needed = std::max<uint64_t>(step, c.lookahead < 0 ? 0 : c.lookahead);
    const uint64_t end = c.rangeTo > 0 ? c.rangeTo : image.size();
    std::vector<uint64_t> expected, withBytes;
    size_t passable = 0;
    for (uint64_t ofs = deleted ? kDataStart : c.rangeFrom; ofs + step <= end; ofs += step) {
        if (deleted && ((ofs - kDataStart) / kCluster) % 3 == 0) continue;  // used
        expected.push_back(ofs);
        if (zerosAt(ofs) < step) withBytes.push_back(ofs);
        if (zerosAt(ofs) >= needed) ++passable;
    }
    ASSERT_GT(passable, expected.size() / 2);
    EXPECT_EQ(records.visitedBy["ntfs"], expected);
    std::vector<uint64_t> fatSaw;
    for (const TSeen& seen : seenBy["fat"]) fatSaw.push_back(seen.diskOfs);
    EXPECT_EQ(fatSaw, withBytes);
    EXPECT_EQ(wrongBytesBy["ntfs"], 0);
    EXPECT_EQ(wrongBytesBy["fat"], 0);

    const std::vector<uint64_t>& passed = records.passedBy["ntfs"];
    for (const uint64_t ofs : passed) ASSERT_GE(zerosAt(ofs), needed) << ofs;
    if (c.lookahead < 0) {
        EXPECT_TRUE(passed.empty());
    } else {
        // Only a block at the end of the range or the disk may be handed over.
        EXPECT_GE(passed.size() + 2, passable);
        EXPECT_LE(records.passCallsBy["ntfs"], c.mostPassCalls);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZeroRuns,
    ::testing::Values(TZeroRunCase{"ZerosOfTheBlockOnly", TScanType::scanLostFiles, 0, 0, 0, 16},
                      TZeroRunCase{"ZerosPastTheBlock", TScanType::scanLostFiles, 600, 0, 0, 16},
                      TZeroRunCase{"EveryBlockWanted", TScanType::scanLostFiles, -1, 0, 0, 0},
                      // The range starts and ends inside runs of zeros.
                      TZeroRunCase{"InsideARange", TScanType::scanLostFiles, 600, 512 * 1024, 5 * 1024 * 1024, 8},
                      // Runs end at each used cluster: two free clusters a call.
                      TZeroRunCase{"FreeClustersOfADeletedFilesScan", TScanType::scanDeletedFiles, 600, 0, 0,
                                   (kScanImageSize - kDataStart) / kCluster / 3 + 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The signature scan may pass zeros in free clusters: a file it left open
// still ends in front of each used cluster, as when it saw every block.
TEST_F(ScanDriver, ZerosPassedInADeletedFilesScanEndOpenFilesWhereEveryBlockWould)
{
    state.preferredSize = 512;
    state.zeroIgnorer = "fat";
    selectImage("zeroruns.img");
    std::vector<uint64_t> carved, endedAt;
    auto raw = std::make_unique<TRecordingRawAnalyser>(&engine, &carved, &endedAt);
    raw->passLookahead = 600;
    TRecordingRawAnalyser* recorder = raw.get();
    engine.rawAnalyser = std::move(raw);
    scan(TScanType::scanDeletedFiles, kFAT | FileSystemBit(TFileSystemType::Raw));

    const std::string image = ReadWholeFile(FixturePath("engine_images", "zeroruns.img"));
    const std::vector<uint64_t> zerosFrom = ZerosFromEachBlock(image);
    std::vector<uint64_t> freeBlocks, usedRuns;
    for (uint64_t ofs = kDataStart; ofs < image.size(); ofs += 512) {
        const bool used = ((ofs - kDataStart) / kCluster) % 3 == 0;
        if (!used) freeBlocks.push_back(ofs);
        if (used && (ofs - kDataStart) % kCluster == 0) usedRuns.push_back(ofs);
    }
    ASSERT_FALSE(recorder->passed.empty());
    for (const uint64_t ofs : recorder->passed) ASSERT_GE(zerosFrom[ofs / 512], 600u) << ofs;
    std::vector<uint64_t> visited = carved;
    visited.insert(visited.end(), recorder->passed.begin(), recorder->passed.end());
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, freeBlocks);
    EXPECT_EQ(endedAt, usedRuns);
    for (const auto& [cluster, lookups] : state.lookupsOfCluster) EXPECT_EQ(lookups, 1) << cluster;
}

// A cancel asked while a block is analysed is answered after the run of
// zeros that follows it: the run is one step of the loop.
TEST_F(ScanDriver, ACancelIsAnsweredAtTheEndOfTheRunOfZerosAfterIt)
{
    state.preferredSize = 512;
    state.zeroPasser = "fat";
    state.passLookahead = 0;
    // The eighth block with bytes is block 20; blocks 21 to 1999 are zeros.
    state.sleepAtScan = 8;
    selectImage("zeroruns.img");
    listener.cancelOnProgress = true;
    scan(TScanType::scanLostFiles, kFAT);

    EXPECT_TRUE(engine.cancelled);
    ASSERT_EQ(seenBy["fat"].size(), 8u);
    EXPECT_EQ(seenBy["fat"].back().diskOfs, 20u * 512);
    ASSERT_FALSE(records.visitedBy["fat"].empty());
    EXPECT_EQ(records.visitedBy["fat"].back(), 1999u * 512);
    EXPECT_EQ(calls.back(), "fat:end");
}

TEST_F(ScanDriver, RunningOutOfMemoryEndsTheScanWithWhatItFound)
{
    TLogCapture log(TLogLevel::Info);
    state.preferredSize = 512;
    state.outOfMemoryAt = 40;
    selectImage("scan.img");
    scan(TScanType::scanLostFiles, kFAT);
    EXPECT_EQ(seenBy["fat"].size(), 40u);
    EXPECT_EQ(log.count("not enough memory at scanDiskOfs="), 1u);
    EXPECT_EQ(log.count("Scan Exception in analyser: "), 0u);
    // The scan closes as after its last block: the analysers build their results.
    EXPECT_EQ(calls.back(), "fat:end");
    EXPECT_TRUE(log.contains("--------------- scan finished -----------------"));
}

// An analyser that asks the scan to go further on (past a file it found)
// skips alone: the others still see every block, at its place, since what
// that analyser claims may hold what they look for.
TEST_F(ScanDriver, ASkipPassesBlocksOnlyForTheAnalyserThatAskedIt)
{
    scanSkippingAtEveryTenthBlock("ntfs");

    const std::vector<TSeen>& skipping = seenBy["ntfs"];
    const std::vector<TSeen>& other = seenBy["fat"];
    ASSERT_GT(skipping.size(), 20u);
    EXPECT_EQ(wrongBytesBy["ntfs"], 0);
    EXPECT_EQ(wrongBytesBy["fat"], 0) << "the bytes each analyser got are the disk's at the offset it was told";
    // The skipper goes on after the block that holds the offset asked for.
    EXPECT_EQ(skipping[10].diskOfs, skipping[9].diskOfs + 64 * 1024 + 512);
    EXPECT_EQ(skipping[1].diskOfs, skipping[0].diskOfs + 512);
    EXPECT_LT(skipping.size(), kScanImageSize / 512 / 10);
    ASSERT_GT(other.size(), skipping.size());
    for (size_t i = 1; i < other.size(); ++i) ASSERT_EQ(other[i].diskOfs, other[i - 1].diskOfs + 512) << "block " << i;
    EXPECT_EQ(other.back().diskOfs + 512, kScanImageSize);
}

// When every analyser skips, the scan moves: the blocks skipped are not
// read, and the speed counts them as gone over.
TEST_F(ScanDriver, ASkipOfEveryAnalyserMovesTheScan)
{
    TLogCapture log(TLogLevel::Report);
    scanSkippingAtEveryTenthBlock("every");

    const std::vector<TSeen>& first = seenBy["ntfs"];
    const std::vector<TSeen>& second = seenBy["fat"];
    ASSERT_GT(first.size(), 20u);
    EXPECT_EQ(wrongBytesBy["fat"], 0);
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i].diskOfs, second[i].diskOfs) << "block " << i;
    EXPECT_EQ(first[10].diskOfs, first[9].diskOfs + 64 * 1024 + 512);
    EXPECT_LT(first.size(), kScanImageSize / 512 / 10);
    EXPECT_TRUE(log.contains(Format("total bytes: %d ", kScanImageSize)));
}

// Blocks an analyser judged from the bytes read with its block, or lying in
// memory after them, reach it no more, as far as those bytes go; the others
// still get every block.
TEST_F(ScanDriver, BlocksJudgedFromTheBytesReadWithABlockReachOnlyTheOthers)
{
    struct TCase {
        uint64_t quietBlocks;
        uint64_t expectedStep;  // bytes between the quiet analyser's calls; 0: as far as the bytes in memory
    };
    // 4 KiB come with each block, and the cache's lines hold more.
    for (const TCase c : {TCase{3, 4 * 512}, TCase{7, 8 * 512}, TCase{1000, 0}}) {
        SCOPED_TRACE(c.quietBlocks);
        state = TScanScript{};
        state.preferredSize = 4096;
        state.quietTag = "ntfs";
        state.quietBlocks = c.quietBlocks;
        selectImage("scan.img");
        scan(TScanType::scanLostFiles, kFATAndNTFS);

        const std::vector<TSeen>& quiet = seenBy["ntfs"];
        const std::vector<TSeen>& other = seenBy["fat"];
        ASSERT_GT(quiet.size(), 20u);
        EXPECT_EQ(wrongBytesBy["ntfs"], 0);
        EXPECT_EQ(wrongBytesBy["fat"], 0);
        uint64_t longestStep = 0;
        for (size_t i = 1; i + 1 < quiet.size(); ++i) {
            const TSeen& before = quiet[i - 1];
            const uint64_t heldBlocks = static_cast<uint64_t>(std::max(before.size, before.inPlace)) / 512;
            const uint64_t step = c.expectedStep > 0 ? c.expectedStep : std::min(c.quietBlocks + 1, heldBlocks) * 512;
            ASSERT_EQ(quiet[i].diskOfs, before.diskOfs + step) << "call " << i;
            longestStep = std::max(longestStep, step);
        }
        if (c.expectedStep == 0) EXPECT_GT(longestStep, 8u * 512);
        ASSERT_EQ(other.size(), static_cast<size_t>(kScanImageSize / 512));
        for (size_t i = 1; i < other.size(); ++i) ASSERT_EQ(other[i].diskOfs, other[i - 1].diskOfs + 512) << "block " << i;
        engine.setDisk(nullptr);
    }
}

// When every analyser judges the same blocks ahead, the scan moves past
// them, and the speed counts them as gone over.
TEST_F(ScanDriver, BlocksEveryAnalyserJudgedAheadAreGoneOverAtOnce)
{
    TLogCapture log(TLogLevel::Report);
    state.preferredSize = 4096;
    state.quietTag = "every";
    state.quietBlocks = 7;
    selectImage("scan.img");
    scan(TScanType::scanLostFiles, kFATAndNTFS);

    const std::vector<TSeen>& first = seenBy["ntfs"];
    ASSERT_EQ(first.size(), static_cast<size_t>((kScanImageSize + 8 * 512 - 1) / (8 * 512)));
    for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i].diskOfs, i * 8 * 512) << "call " << i;
    EXPECT_EQ(seenBy["fat"].size(), first.size());
    EXPECT_TRUE(log.contains(Format("total bytes: %d ", kScanImageSize)));
}

TEST_F(ScanDriver, EndsAfterTheBlockOnWhichEveryAnalyserFinished)
{
    TLogCapture log(TLogLevel::Report);
    state.preferredSize = 512;
    state.finishAfter = 10;
    selectImage("scan.img");
    scan(TScanType::scanLostFiles, kFATAndNTFS);
    EXPECT_EQ(seenBy["fat"].size(), 10u);
    EXPECT_EQ(seenBy["ntfs"].size(), 10u);
    // Block 10 is looked at, finds nobody who wants it and is not read.
    EXPECT_TRUE(log.contains("end of scan; ScanCanTerminate=1, ScanEngineBlock=11,"));
    EXPECT_EQ(calls.back(), "fat:end");
}

TEST_F(ScanDriver, CancelEndsTheLoopAndScanEndStillBuildsTheResults)
{
    state.preferredSize = 512;
    state.sleepOnFirstBlock = true;
    state.addVolumeInScanEnd = true;
    selectImage("scan.img");
    listener.cancelOnProgress = true;
    scan(TScanType::scanLostFiles, kFAT);

    const size_t seen = seenBy["fat"].size();
    EXPECT_GE(seen, 1u);
    EXPECT_LT(seen, static_cast<size_t>(kScanImageSize / 512));
    EXPECT_TRUE(engine.cancelled);
    EXPECT_EQ(calls.back(), "fat:end");
    ASSERT_EQ(engine.getVolumeCount(), 1u);
    EXPECT_EQ(engine.getRootItem()->getChildCount(true), 1u);
    ASSERT_FALSE(listener.percents.empty());
    EXPECT_GE(listener.percents.back(), 0.0);
}

TEST_F(ScanDriver, CancelAtTheFirstReportReadsNoBlock)
{
    state.preferredSize = 512;
    selectImage("scan.img");
    listener.cancelOnFirstReport = true;
    scan(TScanType::scanLostFiles, kFAT);

    EXPECT_TRUE(engine.cancelled);
    EXPECT_TRUE(seenBy["fat"].empty());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "fat:end");
}

struct TRangeCase {
    const char* name;
    int64_t from;
    int64_t to;
    uint64_t firstOfs;
    size_t blocks;
};

class ScanRanges : public ScanDriver, public ::testing::WithParamInterface<TRangeCase> {};

TEST_P(ScanRanges, ScanOnlyTheChosenBytes)
{
    const TRangeCase& c = GetParam();
    state.preferredSize = 512;
    selectImage("scan.img");
    engine.FScanParams->setScanRangeOfs(*engine.getDisk(), c.from, c.to);
    scan(TScanType::scanLostFiles, kFAT);
    const auto& seen = seenBy["fat"];
    ASSERT_EQ(seen.size(), c.blocks);
    EXPECT_EQ(seen.front().diskOfs, c.firstOfs);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, ScanRanges,
    ::testing::Values(TRangeCase{"WholeDisk", 0, kScanImageSize, 0, kScanImageSize / 512},
                      TRangeCase{"Middle", 1024 * 1024, 2 * 1024 * 1024, 1024 * 1024, 2048},
                      // The end falls in the first block: that block, not the whole disk.
                      TRangeCase{"InsideTheFirstBlock", 0, 300, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanDriver, QuickScanReadsOnlyTheGapsBetweenPartitionsInOrder)
{
    state.preferredSize = 512;
    state.image = "quick.img";
    disk = std::make_unique<TImageDisk>(FixturePath("engine_images", "quick.img").string());
    disk->scanPartitionTable();
    ASSERT_EQ(disk->getPartitionCount(), 4u);
    ASSERT_TRUE(engine.setDisk(disk.get()));
    engine.setListener(&listener);
    engine.setOption(true, opt::quickScan);
    scan(TScanType::scanLostVolumes, kFAT);

    TScanRangeVector ranges(16);
    engine.createQuickScanList(disk.get(), ranges);
    std::vector<uint64_t> expected;
    for (uint32_t i = 0; i < ranges.Count(); ++i)
        for (uint64_t b = ranges.Get(i).fromBlock; b <= ranges.Get(i).toBlock; ++b) expected.push_back(b);
    std::vector<uint64_t> analysed;
    for (const TSeen& s : seenBy["fat"]) analysed.push_back(s.diskBlock);
    EXPECT_EQ(analysed, expected);
    EXPECT_EQ(wrongBytesBy["fat"], 0);
}

TEST_F(ScanDriver, WithoutAnalysersNothingIsRead)
{
    TLogCapture log(TLogLevel::Report);
    selectImage("scan.img");
    scan(TScanType::scanLostFiles, 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(log.contains("--------------- scan finished -----------------"));
    EXPECT_FALSE(log.contains("scan started"));
    EXPECT_EQ(engine.getDisk()->getCachedLineCount(), 0u);
}

TEST(ScanDriverWithoutDisk, LogsAndDoesNothing)
{
    TLogCapture log(TLogLevel::Error);
    TRecovery engine;
    engine.doScan();
    EXPECT_TRUE(log.contains("error: no disk selected"));
    EXPECT_EQ(engine.getRootItem(), nullptr);
}

}  // namespace
}  // namespace vestrel
