// A FAT image behind a disk with an unreadable block inside a file: the scan
// reads it into the cache and counts it, and a later save served from the
// cache still writes the file, with zeros there, and reports it as damaged.
#include <algorithm>
#include <set>

#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "fattest.h"
#include "filesystems/registration.h"

namespace vestrel::test {
namespace {

// An image disk that fails each request touching a listed block and passes the others on to the
// image.
class TFaultImageDisk final : public TImageDisk {
    VESTREL_FINAL_CLASS(TFaultImageDisk)
public:
    using TImageDisk::TImageDisk;
    // Numbers of disk blocks, counted from the start of the image; filled in before the engine
    // reads.
    std::set<int64_t> badBlocks;
    // The image's own scattered reads would go round the failing blocks.
    bool readBlocksScattered(std::span<const TBlockTarget>, int64_t) override { return false; }

protected:
    // One bad block fails the whole request before the image is read, so the buffer is left
    // untouched. The error counter rises by one per failed request, not per bad block, and the
    // test uses it to tell whether the device was asked.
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
    // Static because the engine creates the analyser through the registered factory and the test
    // holds no pointer to it.
    static inline int blocks = 0;
};

// Stands in for the global logger during its lifetime and keeps each line with its level. The lock
// lets has() search while other threads log.
class CollectingLog {
public:
    CollectingLog() : previous_(globalLogger)
    {
        // The callback captures this, so the object must stay where it was built; the mutex member
        // already rules out copying.
        logger_.AddSink(std::make_unique<TCallbackLogSink>(TLogLevel::Debug, [this](TLogLevel level, const std::string& line) {
            std::lock_guard guard(lock_);
            lines_.emplace_back(level, line);
        }));
        logger_.SetLogLevel(TLogLevel::Debug);
        globalLogger = &logger_;
    }
    ~CollectingLog() { globalLogger = previous_; }
    // The level must match exactly, the text only as a part of the line.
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
    // Finds the file's data by its first 4096 bytes, without reading the FAT. The bad block chosen
    // below, the fourth of the file, lies within these eight matched blocks and so surely belongs
    // to it.
    const size_t start = image.find(source.substr(0, 4096));
    ASSERT_NE(start, std::string::npos);
    ASSERT_EQ(start % 512, 0u) << "the file does not start on a block";
    // If the file started at byte 16896, its first block would be 33 and the bad one 36.
    const int64_t badBlock = static_cast<int64_t>(start / 512) + 3;

    CollectingLog log;
    TFaultImageDisk disk(imagePath.string());
    disk.badBlocks = {badBlock};
    TempDir saveDir;
    {
        TRecovery engine;
        ASSERT_TRUE(engine.setDisk(&disk));
        engine.scanType = TScanType::scanDeletedFiles;
        // Only this type is selected, which leaves the work to the analyser registered above.
        engine.fileSystems = FileSystemBit(TFileSystemType::Foo);
        engine.doScan();
        EXPECT_GT(TSeeingAnalyser::blocks, 0);
        EXPECT_TRUE(log.has(TLogLevel::Report, "engine blocks analysed with unreadable disk blocks as zeros: 1"));
        // The save can do without the device only if the line with the bad block is still cached;
        // a line's index is the block number divided by the blocks per read.
        ASSERT_TRUE(engine.getDisk()->holdsLine(badBlock / engine.getDisk()->getBlocksPerRead()));

        // The file's blocks now come from the cache, not from the device.
        TFATVolume volume(engine.getDisk(), engine.FScanParams.get());
        ASSERT_TRUE(volume.mount(true));
        TFATVolumeItem* file = ItemAt(volume.rootItem, "multi.bin");
        ASSERT_NE(file, nullptr);
        TVolumeItemList list(1);
        list.PushBack(file);
        engine.SavePath = saveDir.path().string();
        // Taken after the scan, whose failed reads have already raised the counter; the save must
        // add none.
        const int64_t deviceErrors = disk.getErrorCounter();
        engine.doSave(list);
        EXPECT_EQ(disk.getErrorCounter(), deviceErrors) << "the device was asked again";

        const std::string saved = (saveDir / "multi.bin").string();
        std::string expected = source;
        // Block 3 of the file covers bytes 1536 to 2047. The length and all other bytes must equal
        // the source.
        std::fill_n(expected.begin() + 3 * 512, 512, '\0');
        EXPECT_EQ(ReadWholeFile(saved), expected);
        EXPECT_EQ(engine.FSaveParams->errorCount, 1);
        EXPECT_EQ(engine.FSaveParams->damagedFiles, std::vector<std::string>{saved});
        EXPECT_TRUE(log.has(TLogLevel::Error, saved));
        // Detaches the disk, a local of this test, while both it and the engine still exist.
        engine.setDisk(nullptr);
    }
    // The registration is global, so an empty factory replaces it for the tests that run later in
    // this process.
    registerAnalyserClass(TFileSystemType::Foo, {});
}

}  // namespace
}  // namespace vestrel::test
