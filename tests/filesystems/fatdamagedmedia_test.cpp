// SPDX-License-Identifier: GPL-3.0-or-later
// FAT images behind disks with unreadable blocks: a block inside a file that
// the scan read into the cache, and images made by mkfs.fat and mcopy served
// by the failing-disk file server (directly and through a read-only loop
// device) with bad sectors in files' data and in the FAT. Each save is
// compared with what mcopy reads from the sound image with only the bad
// sectors zeroed.
#include <algorithm>
#include <set>

#include "disks/badblocks.h"
#include "disks/blockdevicedisk.h"
#include "engine/enginetest.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "fattest.h"
#include "filesystems/registration.h"
#include "support/failingdiskserver.h"

namespace vestrel::test {
namespace {

class TFaultImageDisk final : public TImageDisk {
    VESTREL_FINAL_CLASS(TFaultImageDisk)
public:
    using TImageDisk::TImageDisk;
    std::set<int64_t> badBlocks;
    // The image's own scattered reads would go round the failing blocks.
    bool readBlocksScattered(std::span<const TBlockTarget>, int64_t) override { return false; }

protected:
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock) override
    {
        for (int64_t b = firstBlock; b < firstBlock + count; ++b)
            if (badBlocks.count(b)) {
                addErrors(1);
                return false;
            }
        return TImageDisk::readBlocksImpl(count, buffer, firstBlock);
    }
};

// Sees every engine block and finds nothing: the scan reads the whole disk.
class TSeeingAnalyser final : public TAbstractAnalyser {
    VESTREL_FINAL_CLASS(TSeeingAnalyser)
public:
    using TAbstractAnalyser::TAbstractAnalyser;
    void ScanBegin() override {}
    void scan() override { ++blocks; }
    void ScanEnd() override {}
    uint32_t getPreferredAnalyseSize() override { return 0; }
    bool skipAllocationBlock(bool, int64_t) override { return false; }
    static inline int blocks = 0;
};

class CollectingLog {
public:
    CollectingLog() : previous_(globalLogger)
    {
        logger_.AddSink(std::make_unique<TCallbackLogSink>(TLogLevel::Debug, [this](TLogLevel level, const std::string& line) {
            std::lock_guard guard(lock_);
            lines_.emplace_back(level, line);
        }));
        logger_.SetLogLevel(TLogLevel::Debug);
        globalLogger = &logger_;
    }
    ~CollectingLog() { globalLogger = previous_; }
    bool has(TLogLevel level, const std::string& text)
    {
        std::lock_guard guard(lock_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const auto& l) { return l.first == level && l.second.find(text) != std::string::npos; });
    }

private:
    TLogger logger_;
    TLogger* previous_;
    std::mutex lock_;
    std::vector<std::pair<TLogLevel, std::string>> lines_;
};

TEST(FatDamagedMedia, AFileWithAnUnreadableBlockIsSavedWithZerosAndNamedAsDamaged)
{
    RegisterFileSystems();
    registerAnalyserClass(TFileSystemType::Foo, [](TRecovery* owner) -> std::unique_ptr<TAbstractAnalyser> {
        return std::make_unique<TSeeingAnalyser>(owner);
    });
    const auto imagePath = FatImagePath("fat12_512_s1");
    const std::string image = ReadWholeFile(imagePath);
    const std::string source = ReadWholeFile(FatSource("multi.bin"));
    const size_t start = image.find(source.substr(0, 4096));
    ASSERT_NE(start, std::string::npos);
    ASSERT_EQ(start % 512, 0u) << "the file does not start on a block";
    const int64_t badBlock = static_cast<int64_t>(start / 512) + 3;

    CollectingLog log;
    TFaultImageDisk disk(imagePath.string());
    disk.badBlocks = {badBlock};
    TempDir saveDir;
    {
        TRecovery engine;
        ASSERT_TRUE(engine.setDisk(&disk));
        engine.scanType = TScanType::scanDeletedFiles;
        engine.fileSystems = FileSystemBit(TFileSystemType::Foo);
        engine.doScan();
        EXPECT_GT(TSeeingAnalyser::blocks, 0);
        EXPECT_TRUE(log.has(TLogLevel::Report, "engine blocks analysed with unreadable disk blocks as zeros: 1"));
        ASSERT_TRUE(engine.getDisk()->holdsLine(badBlock / engine.getDisk()->getBlocksPerRead()));

        // The file's blocks now come from the cache, not from the device.
        TFATVolume volume(engine.getDisk(), engine.FScanParams.get());
        ASSERT_TRUE(volume.mount(true));
        TFATVolumeItem* file = ItemAt(volume.rootItem, "multi.bin");
        ASSERT_NE(file, nullptr);
        TVolumeItemList list(1);
        list.PushBack(file);
        engine.SavePath = saveDir.path().string();
        const int64_t deviceErrors = disk.getErrorCounter();
        engine.doSave(list);
        EXPECT_EQ(disk.getErrorCounter(), deviceErrors) << "the device was asked again";

        const std::string saved = (saveDir / "multi.bin").string();
        std::string expected = source;
        std::fill_n(expected.begin() + 3 * 512, 512, '\0');
        EXPECT_EQ(ReadWholeFile(saved), expected);
        EXPECT_EQ(engine.FSaveParams->errorCount, 1);
        EXPECT_EQ(engine.FSaveParams->damagedFiles, std::vector<std::string>{saved});
        EXPECT_TRUE(log.has(TLogLevel::Error, saved));
        engine.setDisk(nullptr);
    }
    registerAnalyserClass(TFileSystemType::Foo, {});
}

constexpr int64_t SectorBytes = 512;

// A file whose every sector starts with its name and number, so that the
// place of each sector in an image is found by its bytes.
std::string TaggedContent(const std::string& name, size_t size)
{
    std::string content(size, '\0');
    for (size_t at = 0; at < size; at += SectorBytes) {
        const std::string tag = name + " sector " + std::to_string(at / SectorBytes) + "\n";
        for (size_t i = 0; i < SectorBytes && at + i < size; ++i)
            content[at + i] = i < tag.size() ? tag[i] : static_cast<char>('a' + (at / SectorBytes + i) % 26);
    }
    return content;
}

// The byte offset in the image of the given sector of a tagged file.
int64_t SectorOffset(const std::string& image, const std::string& content, size_t sector)
{
    const size_t start = sector * SectorBytes;
    const std::string head = content.substr(start, std::min<size_t>(SectorBytes, content.size() - start));
    const size_t at = image.find(head);
    EXPECT_NE(at, std::string::npos) << "sector " << sector;
    EXPECT_EQ(at % SectorBytes, 0u);
    return static_cast<int64_t>(at);
}

// A FAT image of kib KiB made by mkfs.fat, the files written by mcopy in turn.
void MakeFat(const std::filesystem::path& image, int fatType, int sectorsPerCluster, int kib,
             const std::vector<std::pair<std::string, std::string>>& files, const std::filesystem::path& sources)
{
    const ToolResult made = RunTool({"mkfs.fat", "-C", "-F", std::to_string(fatType), "-S", "512", "-s",
                                     std::to_string(sectorsPerCluster), image.string(), std::to_string(kib)});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    std::filesystem::create_directories(sources);
    for (const auto& [name, content] : files) {
        WriteWholeFile(sources / name, content);
        const ToolResult copied = RunMtools({"mcopy", "-i", image.string(), (sources / name).string(), "::/"});
        ASSERT_EQ(copied.exitCode, 0) << copied.output;
    }
}

// The image with the bad ranges zeroed, and every file mcopy reads from it.
std::map<std::string, std::string> FilesOfZeroedImage(const std::filesystem::path& image,
                                                      const std::vector<std::pair<int64_t, int64_t>>& bad,
                                                      const std::filesystem::path& scratch)
{
    std::string bytes = ReadWholeFile(image);
    for (const auto& [from, to] : bad) std::fill(bytes.begin() + from, bytes.begin() + to, '\0');
    const auto zeroed = scratch / "zeroed.img";
    WriteWholeFile(zeroed, bytes);
    const auto out = scratch / "mcopy";
    std::filesystem::create_directories(out);
    const ToolResult copied = RunMtools({"mcopy", "-s", "-n", "-i", zeroed.string(), "::*", out.string() + "/"});
    EXPECT_EQ(copied.exitCode, 0) << copied.output;
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(out))
        files[entry.path().filename().string()] = ReadWholeFile(entry.path());
    return files;
}

std::map<std::string, std::string> SavedFiles(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files[entry.path().filename().string()] = ReadWholeFile(entry.path());
    return files;
}

// The name and size of every file that differs, for a readable failure.
std::vector<std::string> Differences(const std::map<std::string, std::string>& saved,
                                     const std::map<std::string, std::string>& expected)
{
    std::vector<std::string> wrong;
    for (const auto& [name, content] : expected) {
        const auto found = saved.find(name);
        if (found == saved.end()) {
            wrong.push_back(name + " missing");
            continue;
        }
        if (found->second == content) continue;
        size_t first = 0;
        while (first < content.size() && first < found->second.size() && content[first] == found->second[first])
            ++first;
        wrong.push_back(name + " differs from byte " + std::to_string(first));
    }
    for (const auto& entry : saved)
        if (!expected.count(entry.first)) wrong.push_back(entry.first + " saved but not on the volume");
    return wrong;
}

class FatOnAFailingDisk : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterFileSystems(); }

    void SetUp() override
    {
        if (geteuid() != 0 || !std::filesystem::exists("/dev/fuse") || !HaveTool("fusermount"))
            GTEST_SKIP() << "needs root and FUSE";
    }

    // Saves the root folder of the FAT volume on disk through the engine,
    // as the window does: the disk behind the engine's cache.
    void saveAll(TDisk& disk, const std::filesystem::path& target)
    {
        TRecovery engine;
        ASSERT_TRUE(engine.setDisk(&disk));
        TFATVolume volume(engine.getDisk(), engine.FScanParams.get());
        ASSERT_TRUE(volume.mount(true));
        TVolumeItemList list(1);
        TVolumeItem* root = volume.rootItem;
        if (root->getChildCount(true) == 0) root->addChildren(nullptr);
        for (uint32_t i = 0; i < root->getChildCount(true); ++i)
            if (!root->getChild(i, true)->isDeleted()) list.PushBack(root->getChild(i, true));
        engine.SavePath = target.string();
        engine.doSave(list);
        damaged = engine.FSaveParams->damagedFiles;
        engine.setDisk(nullptr);
    }

    TempDir dir;
    std::vector<std::string> damaged;
};

// Bad sectors in a large file's data, one of them in its last, partial
// sector, and one in the FAT that the walk of its chain reads: the file is
// saved with zeros in exactly those data sectors, and its count of
// unreadable blocks is theirs alone; the FAT's block is named apart.
TEST_F(FatOnAFailingDisk, TheUnreadableCountOfAFileCountsItsOwnDataBlocks)
{
    // Long enough that its chain leaves the first window of FAT sectors.
    const std::string big = TaggedContent("big.bin", 4608 * 1024 + 100);
    const std::string small = TaggedContent("small.bin", 3000);
    const auto image = dir / "sound.img";
    MakeFat(image, 32, 1, 36864, {{"small.bin", small}, {"big.bin", big}}, dir / "src");
    const std::string bytes = ReadWholeFile(image);
    const size_t lastSector = big.size() / SectorBytes;
    std::vector<std::pair<int64_t, int64_t>> bad;
    int64_t badDataSectors = 0;
    const std::vector<std::pair<size_t, size_t>> badRuns{{10, 5}, {300, 1}, {1000, 2}, {lastSector, 1}};
    for (const auto& [from, count] : badRuns) {
        for (size_t k = from; k < from + count; ++k) {
            const int64_t at = SectorOffset(bytes, big, k);
            bad.push_back({at, at + SectorBytes});
            ++badDataSectors;
        }
    }
    // The chain of big.bin ends in the second window of FAT sectors that a
    // walk loads; the bad sector lies in that window, past the chain's
    // entries.
    const auto reservedSectors = static_cast<uint8_t>(bytes[14]) | static_cast<uint8_t>(bytes[15]) << 8;
    const int64_t fatStart = int64_t{reservedSectors} * SectorBytes;
    const int64_t chainEnd = fatStart + (static_cast<int64_t>(big.size() / SectorBytes) + 8) * 4;
    const int64_t badFatSector = (chainEnd / SectorBytes + 8) * SectorBytes;
    ASSERT_LT(badFatSector / SectorBytes, reservedSectors + 128);
    bad.push_back({badFatSector, badFatSector + SectorBytes});
    const std::map<std::string, std::string> expected = FilesOfZeroedImage(image, bad, dir.path());
    ASSERT_EQ(expected.at("small.bin"), small);
    ASSERT_NE(expected.at("big.bin"), big);

    TFailingDiskServer server(image, dir / "served", {bad});
    ASSERT_TRUE(server.ready()) << server.error();
    TLogCapture log(TLogLevel::Error);
    TImageDisk disk(server.file().string());
    saveAll(disk, dir / "saved");

    const std::string savedBig = (dir / "saved" / "big.bin").string();
    EXPECT_EQ(Differences(SavedFiles(dir / "saved"), expected), std::vector<std::string>{});
    EXPECT_EQ(damaged, std::vector<std::string>{savedBig});
    const std::vector<std::string> counted = log.linesWith("of its data blocks could not be read");
    ASSERT_EQ(counted.size(), 1u) << testing::PrintToString(log.linesWith("saved file"));
    EXPECT_NE(counted[0].find(Format("%s is incomplete: %d of its data blocks", savedBig, badDataSectors)),
              std::string::npos)
        << counted[0];
    // The FAT's block was read for the file and is no block of its data.
    EXPECT_TRUE(log.contains(Format("saved file %s may be incomplete", savedBig)))
        << testing::PrintToString(log.linesWith("saved file"));
}

// Clusters of two sectors, and a file laid into the single free clusters
// that deleted files left: its reads ask the disk for two sectors at a time.
// One of them bad costs only itself, not the readable sector after it.
TEST_F(FatOnAFailingDisk, ABadSectorOfASmallClusterCostsOnlyItself)
{
    const auto image = dir / "sound.img";
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 40; ++i) {
        const std::string name = Format("f%02d.bin", i);
        files.push_back({name, TaggedContent(name, 1024)});
    }
    MakeFat(image, 16, 2, 16384, files, dir / "src");
    for (int i = 1; i < 40; i += 2) {
        const ToolResult removed = RunMtools({"mdel", "-i", image.string(), Format("::/f%02d.bin", i)});
        ASSERT_EQ(removed.exitCode, 0) << removed.output;
    }
    const std::string frag = TaggedContent("frag.bin", 64 * 1024);
    WriteWholeFile(dir / "src" / "frag.bin", frag);
    const ToolResult copied = RunMtools({"mcopy", "-i", image.string(), (dir / "src" / "frag.bin").string(), "::/"});
    ASSERT_EQ(copied.exitCode, 0) << copied.output;

    const std::string bytes = ReadWholeFile(image);
    // The third cluster of frag.bin lies alone between two kept files.
    const int64_t badAt = SectorOffset(bytes, frag, 4);
    ASSERT_EQ(SectorOffset(bytes, frag, 5), badAt + SectorBytes);
    ASSERT_NE(SectorOffset(bytes, frag, 6), badAt + 2 * SectorBytes) << "the cluster is not a fragment of its own";
    const std::vector<std::pair<int64_t, int64_t>> bad{{badAt, badAt + SectorBytes}};
    const std::map<std::string, std::string> expected = FilesOfZeroedImage(image, bad, dir.path());
    ASSERT_EQ(expected.size(), 21u);

    TFailingDiskServer server(image, dir / "served", {bad});
    ASSERT_TRUE(server.ready()) << server.error();
    // No cache in between: the file system's requests reach the read path
    // as they are.
    MountedFat fat(std::make_unique<TImageDisk>(server.file().string()));
    ASSERT_TRUE(fat.mounted);
    std::vector<uint8_t> buffer(64 * 1024);
    TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()), 0);
    params.destinationFolder = (dir / "saved").string();
    std::filesystem::create_directories(dir / "saved");
    TVolumeItem* root = fat.root();
    if (root->getChildCount(true) == 0) root->addChildren(nullptr);
    for (uint32_t i = 0; i < root->getChildCount(true); ++i)
        if (!root->getChild(i, true)->isDeleted()) root->getChild(i, true)->saveItem(params, "");

    EXPECT_EQ(Differences(SavedFiles(dir / "saved"), expected), std::vector<std::string>{});
    EXPECT_EQ(params.damagedFiles, std::vector<std::string>{(dir / "saved" / "frag.bin").string()});
    ASSERT_EQ(fat.disk->getBadBlocks().getCount(), 1);
    EXPECT_EQ(fat.disk->getBadBlocks().getEntry(0)->fromBlock, badAt / SectorBytes);
    EXPECT_EQ(fat.disk->getBadBlocks().getEntry(0)->toBlock, badAt / SectorBytes) << "a readable sector is listed bad";
}

// A read-only loop device over the served image, as a failing disk looks
// to the program: three bad sectors inside pages of four small files each.
// Read in its sector size, the device loses only those sectors: every
// other file of each page comes back whole.
TEST_F(FatOnAFailingDisk, ThroughALoopDeviceOnlyTheBadSectorsOfSavedFilesAreLost)
{
    const auto image = dir / "sound.img";
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 32; ++i) {
        const std::string name = Format("s%02d.txt", i);
        files.push_back({name, TaggedContent(name, 700 + 13 * i)});
    }
    MakeFat(image, 32, 1, 36864, files, dir / "src");
    const std::string bytes = ReadWholeFile(image);
    std::vector<std::pair<int64_t, int64_t>> bad;
    for (const int file : {5, 14, 23}) {
        // The sector of the file that does not start a page: its page holds
        // sectors of other files.
        int64_t at = SectorOffset(bytes, files[file].second, 0);
        if (at % 4096 == 0) at = SectorOffset(bytes, files[file].second, 1);
        ASSERT_NE(at % 4096, 0);
        bad.push_back({at, at + SectorBytes});
    }
    const std::map<std::string, std::string> expected = FilesOfZeroedImage(image, bad, dir.path());
    ASSERT_EQ(expected.size(), files.size());

    TFailingDiskServer server(image, dir / "served", {bad});
    ASSERT_TRUE(server.ready()) << server.error();
    const std::string loop = server.attachLoop();
    if (loop.empty()) GTEST_SKIP() << server.error();
    TWinDiskManager manager;
    manager.scanForDisks();
    TDisk* device = nullptr;
    for (int32_t i = 0; i < manager.getDiskCount(); ++i)
        if (manager.getDisk(i)->getDevicePath() == loop) device = manager.getDisk(i);
    ASSERT_NE(device, nullptr) << loop;
    saveAll(*device, dir / "saved");

    EXPECT_EQ(Differences(SavedFiles(dir / "saved"), expected), std::vector<std::string>{});
    std::vector<std::string> damagedNames;
    for (const std::string& path : damaged) damagedNames.push_back(std::filesystem::path(path).filename().string());
    std::sort(damagedNames.begin(), damagedNames.end());
    EXPECT_EQ(damagedNames, (std::vector<std::string>{"s05.txt", "s14.txt", "s23.txt"}));
}

}  // namespace
}  // namespace vestrel::test
