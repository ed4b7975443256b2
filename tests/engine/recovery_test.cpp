// SPDX-License-Identifier: GPL-3.0-or-later
// The engine object: disk selection through the cache, mounting, the result
// tree and its found volumes, events without a worker, the progress throttle,
// remembered answers, the scan position and the parameter callbacks.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/streams.h"
#include "core/textreader.h"
#include "disks/disks.h"
#include "engine/recovery.h"
#include "engine/volumemodel.h"
#include "enginetest.h"
#include "recoverytestsupport.h"

namespace vestrel {
namespace {

using namespace std::chrono_literals;
using test::TFakeItem;
using test::TFakeVolume;
using test::TLogCapture;
using test::TMemoryDisk;
using test::TRecordingListener;

// Drives one engine object straight on the test's thread, with in-memory disks, fake volumes and
// listeners that choose their answers. Most tests select a disk, call one engine method and then
// read back public fields, the captured log and the disk's lock count, which shows whether each
// open was matched by a close. The parameter tests call the callbacks that the engine has put on
// its own parameter objects. Whatever a test creates locally and hands to the engine has to be
// taken back before the test returns, because the fixture's engine lives longer.
constexpr uint64_t KiB = 1024;

// Keeps the memory disk's constructors and refuses to open, which drives setDisk into its failure
// path.
class TFailingOpenDisk : public TMemoryDisk {
public:
    using TMemoryDisk::TMemoryDisk;

protected:
    // The access mode is ignored, so no kind of open can succeed.
    bool openImpl(bool) override { return false; }
};

// A FAT volume that mounts and, when asked, makes its own root folder.
class TMountingVolume : public TFakeVolume {
public:
    TMountingVolume(TDisk* disk, TScanParams* params) : TFakeVolume(disk, params, true) {}
    bool mount(bool addRootItem) override
    {
        // The root is made only on request and before the base class mounts, so it is already in
        // place when mount returns.
        if (addRootItem) setRootItem(new TDummyVolumeItem("mounted root", this, true));
        return TFakeVolume::mount(addRootItem);
    }
};

class EngineTest : public ::testing::Test {
protected:
    // Declared before the engine, so it is destroyed after it and a selection still held at the
    // end of a test points to a living disk.
    TMemoryDisk disk_{512, 4096};
    TRecovery engine_;
};

// Selects a disk of each type and reads the sizes chosen for its cache from the log.
TEST_F(EngineTest, CacheSizesFollowTheDiskTypeRoundedDownToPages)
{
    // Neither size is a multiple of 4096. 0x100000 + 100 has to come out as 1048576, and 0x10000 +
    // 4095, one byte short of the next page, as 65536.
    engine_.cacheSizes[dtRemovable] = {0x100000 + 100, 0x10000 + 4095};
    struct Case {
        uint32_t diskType;
        const char* expected;
    };
    // Type 7 has to get the same sizes as the unknown type, so an unexpected disk type still ends
    // up with a usable cache.
    const Case cases[] = {
        {dtUnknown, "cacheSize=4194304, ReadAheadSize=262144"},
        {dtRemovable, "cacheSize=1048576, ReadAheadSize=65536"},
        {dtCD_DVD, "cacheSize=4194304, ReadAheadSize=262144"},
        {dtFixed, "cacheSize=8388608, ReadAheadSize=524288"},
        {7, "cacheSize=4194304, ReadAheadSize=262144"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.diskType);
        TLogCapture log;
        TMemoryDisk disk(512, 64);
        disk.setDiskType(c.diskType);
        ASSERT_TRUE(engine_.setDisk(&disk));
        EXPECT_TRUE(log.contains(c.expected));
        ASSERT_NE(engine_.getDisk(), nullptr);
        // The engine does not hand out the selected disk itself but a filter on top of it, so the
        // test has to look one layer down.
        EXPECT_EQ(engine_.getDisk()->getFilteredDisk(), &disk);
        // The disk dies at the end of this pass, so it is deselected first. The lock count of 0
        // then shows that the engine closed what it had opened.
        engine_.setDisk(nullptr);
        EXPECT_EQ(disk.getLockCount(), 0u);
    }
}

TEST_F(EngineTest, FileSystemsAndOfferedScanTypesDependOnTheDisk)
{
    struct Case {
        const char* what;
        uint32_t diskType;
        bool whole;
        const char* mountPoint;
        TFileSystemSet fileSystems;
        uint32_t offered;
    };
    // The two partition rows differ only in the mount point, and that alone adds bit 0x10 (0x67
    // becomes 0x77). The file system set of the three fixed disk rows stays the same, so it
    // follows the disk type and not the mount state.
    const Case cases[] = {
        {"whole fixed disk", dtFixed, true, "", 0x873, 0x6E},
        {"mounted partition", dtFixed, false, "/media/data", 0x873, 0x77},
        {"unmounted partition", dtFixed, false, "", 0x873, 0x67},
        {"optical drive", dtCD_DVD, true, "", 0x44, 0x6F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TMemoryDisk disk(512, 64);
        disk.setDiskType(c.diskType);
        disk.setWholePhysicalDisk(c.whole);
        disk.setMountPoint(c.mountPoint);
        ASSERT_TRUE(engine_.setDisk(&disk));
        EXPECT_EQ(engine_.fileSystems, c.fileSystems);
        EXPECT_EQ(engine_.offeredScanTypes, c.offered);
        engine_.setDisk(nullptr);
    }
}

TEST_F(EngineTest, SetDiskCopiesTheBadBlockOptionsAndSetsTheWholeScanRange)
{
    // The two options get opposite values, so a mix-up between the fields they are copied to would
    // show.
    engine_.setOption(false, opt::autoAddBadBlocks);
    engine_.setOption(true, opt::fastSkipBadBlocks);
    ASSERT_TRUE(engine_.setDisk(&disk_));
    EXPECT_FALSE(disk_.AutoAddBadBlocks);
    EXPECT_TRUE(disk_.AutoSkipBadBlocks);
    EXPECT_TRUE(disk_.FastBadBlockSkipping);
    EXPECT_EQ(engine_.FScanParams->scanRangeFrom, 0);
    // The end of the range is the disk size in bytes, 512 * 4096 = 2097152, which is one past the
    // last byte.
    EXPECT_EQ(engine_.FScanParams->scanRangeTo, 512 * 4096);
}

TEST_F(EngineTest, DiskThatCannotBeOpenedStaysSelectedAndReportsFalse)
{
    TFailingOpenDisk broken(512, 64);
    TLogCapture log;
    EXPECT_FALSE(engine_.setDisk(&broken));
    // A false result does not mean that nothing is selected: the caller still gets a disk object
    // and has to deselect it.
    EXPECT_NE(engine_.getDisk(), nullptr);
    EXPECT_TRUE(log.contains("Error opening cached disk for memdisk."));
    // The broken disk is local to this test, so the engine has to let go of it here.
    engine_.setDisk(nullptr);
}

TEST_F(EngineTest, UnknownFileSystemLeavesAStandInVolumeThatUsesNoBlock)
{
    ASSERT_TRUE(engine_.setDisk(&disk_));
    TLogCapture log;
    // No file system mounts on this disk, yet AnalyseVolume is set afterwards. Code that asks the
    // volume about blocks therefore needs no null check, while the root item does remain null.
    engine_.openDiskAsVolume(true);
    ASSERT_NE(engine_.AnalyseVolume, nullptr);
    EXPECT_EQ(engine_.AnalyseFSType, TFileSystemType::None);
    EXPECT_EQ(engine_.getRootItem(), nullptr);
    EXPECT_FALSE(engine_.AnalyseVolume->isAllocationBlockUsed(0));
    EXPECT_TRUE(log.contains("openDiskAsVolume: automount result=0"));
    // Only the selection itself keeps the disk open.
    EXPECT_EQ(disk_.getLockCount(), 1u);
}

TEST_F(EngineTest, MountedVolumeGivesTheRootAndReleasesTheDiskWithIt)
{
    // The registration is shared by the whole process and not tied to this engine.
    registerVolumeClass(TFileSystemType::FAT, [](TDisk* disk, TScanParams* params) -> std::unique_ptr<TVolume> {
        return std::make_unique<TMountingVolume>(disk, params);
    });
    ASSERT_TRUE(engine_.setDisk(&disk_));
    engine_.openDiskAsVolume(true);
    // Taken back right after the mount and before the checks, because a failing ASSERT leaves the
    // test at once and the class would stay registered for later tests.
    registerVolumeClass(TFileSystemType::FAT, {});
    EXPECT_EQ(engine_.AnalyseFSType, TFileSystemType::FAT);
    ASSERT_NE(engine_.getRootItem(), nullptr);
    EXPECT_EQ(engine_.getRootItem(), engine_.AnalyseVolume->rootItem);
    EXPECT_EQ(engine_.getRootItem()->name, "mounted root");
    // One open belongs to the selection and one to the mounted volume.
    EXPECT_EQ(disk_.getLockCount(), 2u);

    // Deselecting also drops the volume and its root, so both opens are gone and pointers into the
    // old tree must not be used any more.
    engine_.setDisk(nullptr);
    EXPECT_EQ(engine_.AnalyseVolume, nullptr);
    EXPECT_EQ(engine_.getRootItem(), nullptr);
    EXPECT_EQ(disk_.getLockCount(), 0u);
}

TEST_F(EngineTest, AddVolumeNamesRootsHangsThemIntoTheTreeAndDeleteFreesAll)
{
    ASSERT_TRUE(engine_.setDisk(&disk_));
    {
        TLogCapture log;
        // Without a result root there is nowhere to hang the volume, so the call is refused and
        // logged.
        EXPECT_EQ(engine_.addVolume(TFileSystemType::FAT, std::make_unique<TFakeVolume>(&disk_, nullptr)), nullptr);
        EXPECT_TRUE(log.contains("engine error: FRootItem=nil"));
    }
    auto* root = new TDummyVolumeItem("Lost", nullptr, true);
    engine_.setRootItem(root);
    // A root alone is not enough. With no volume passed in and none to be had for this type, the
    // result is null and the count stays 0.
    EXPECT_EQ(engine_.addVolume(TFileSystemType::UDF), nullptr);
    EXPECT_EQ(engine_.getVolumeCount(), 0u);

    TVolume* first = engine_.addVolume(TFileSystemType::FAT, std::make_unique<TFakeVolume>(&disk_, nullptr));
    auto named = std::make_unique<TFakeVolume>(&disk_, nullptr);
    // The item keeps a plain pointer to its volume. Moving the unique_ptr later does not move the
    // volume itself, so that pointer stays valid.
    named->setRootItem(new TFakeItem("own root", named.get(), true));
    TVolume* second = engine_.addVolume(TFileSystemType::FAT, std::move(named));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(engine_.getVolumeCount(), 2u);
    ASSERT_EQ(root->getChildCount(true), 2u);
    // The first volume came without a root and is given a numbered one, while the second keeps the
    // name of the root it brought along.
    EXPECT_EQ(root->getChild(0, true)->name, "Volume 1");
    EXPECT_EQ(root->getChild(1, true)->name, "own root");

    // Only "own root" is a TFakeItem in this test, so freeing the whole tree has to lower the
    // counter by exactly one.
    const int liveBefore = TFakeItem::live;
    engine_.deleteRootItem();
    EXPECT_EQ(engine_.getRootItem(), nullptr);
    EXPECT_EQ(engine_.getVolumeCount(), 0u);
    EXPECT_EQ(TFakeItem::live, liveBefore - 1);
}

TEST_F(EngineTest, SetRootItemWaitsUntilNoReaderHoldsTheTree)
{
    // If this unmatched release took the count to -1, the lock on the next line would only bring
    // it back to 0, and setRootItem would not wait.
    engine_.lockRootItem(false);  // never below zero
    engine_.lockRootItem(true);
    auto* replacement = new TDummyVolumeItem("new", nullptr, true);
    std::atomic<bool> replaced{false};
    // setRootItem blocks while the tree is locked, so it needs a thread of its own; called here,
    // it would wait for a release that never comes.
    std::thread scan([&] {
        engine_.setRootItem(replacement);
        replaced = true;
    });
    // Gives a replacement that wrongly ignores the lock time to happen, so that the next two
    // checks can notice it.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(replaced);
    EXPECT_EQ(engine_.getRootItem(), nullptr);
    // Releasing the last lock lets the waiting thread go on. Joining it before the checks makes
    // sure that the replacement is complete.
    engine_.lockRootItem(false);
    scan.join();
    EXPECT_TRUE(replaced);
    EXPECT_EQ(engine_.getRootItem(), replacement);
    engine_.deleteRootItem();
}

TEST_F(EngineTest, WithoutListenerEventsGiveTheirNeutralAnswers)
{
    // Without a window nothing can cancel, so both reports say "go on", also the second one that
    // follows at once.
    EXPECT_TRUE(engine_.fireProgressEvent(false, 10));
    EXPECT_TRUE(engine_.fireProgressEvent(false, 20));
    EXPECT_EQ(engine_.fireQuestion("a.txt"), answer::yes);
    // The answer given in place of the window is stored as the remembered one too.
    EXPECT_EQ(engine_.FRememberedAnswer, answer::yes);
    // A full disk is the exception among these answers: with nobody to choose another target, the
    // save stops.
    EXPECT_EQ(engine_.fireRecoveryDiskFull("/target", 100), answer::diskFullStop);
    EXPECT_EQ(engine_.translate("Deleted"), "Deleted");
}

TEST_F(EngineTest, NonForcedProgressReachesTheWindowAtMostEveryTwoSeconds)
{
    TRecordingListener listener;
    engine_.setListener(&listener);
    TRecovery::Clock::time_point now{};
    // The engine reads this variable instead of the real time, so the test can set exact moments
    // without sleeping.
    engine_.setProgressClock([&] { return now; });
    struct Step {
        int64_t atMs;
        bool force;
        double percent;
    };
    // The interval runs from the last report that got through. After the forced one at 1999 ms,
    // 3900 is only 1901 ms later and is held back, while 4000 is 2001 ms later and passes. 5999 is
    // then 1999 ms after that and is held back again.
    const Step steps[] = {
        {0, false, 1},     // the first always passes
        {1999, false, 2},  // held back
        {1999, true, 3},   // forced, restarts the interval
        {3900, false, 4},  // 1.9 s after the forced one: held back
        {4000, false, 5},
        {5999, false, 6},
    };
    for (const Step& step : steps) {
        now = TRecovery::Clock::time_point{} + std::chrono::milliseconds(step.atMs);
        // A held-back report returns true as well, so the caller's work simply goes on.
        EXPECT_TRUE(engine_.fireProgressEvent(step.force, step.percent));
    }
    EXPECT_EQ(listener.progress, (std::vector<double>{1, 3, 5}));

    listener.progressAnswer = false;
    // Moves to 10999 ms, far past the interval. The report has to reach the listener here, since a
    // held-back one would return true and hide the refusal.
    now += 5s;
    EXPECT_FALSE(engine_.fireProgress(7));
    engine_.setListener(nullptr);
}

TEST_F(EngineTest, AnswersToAllAreRememberedUntilTheSaveResetsThem)
{
    struct Case {
        const char* what;
        int32_t listenerAnswer;
        std::vector<int32_t> expected;
        size_t asked;
    };
    // The first call returns the listener's own answer, and later calls turn a remembered "to all"
    // into the plain yes or no. Three files therefore need one question, whereas cancel and plain
    // no are asked three times.
    const Case cases[] = {
        {"yes to all", answer::yesToAll, {answer::yesToAll, answer::yes, answer::yes}, 1},
        {"no to all", answer::noToAll, {answer::noToAll, answer::no, answer::no}, 1},
        {"cancel is not reused", answer::cancel, {answer::cancel, answer::cancel, answer::cancel}, 3},
        {"plain no", answer::no, {answer::no, answer::no, answer::no}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TRecordingListener listener;
        listener.questionAnswer = c.listenerAnswer;
        engine_.setListener(&listener);
        // The engine is shared by the cases. Without this reset the second case would still be
        // answered by the first one's yes to all.
        engine_.FRememberedAnswer = 0;
        std::vector<int32_t> answers;
        for (int i = 0; i < 3; ++i) answers.push_back(engine_.fireQuestion("file" + std::to_string(i)));
        EXPECT_EQ(answers, c.expected);
        EXPECT_EQ(listener.eventList().size(), c.asked);
    }
    engine_.setListener(nullptr);
}

TEST_F(EngineTest, SilentOverwriteAnswersYesWithoutAskingOrRemembering)
{
    TRecordingListener listener;
    listener.questionAnswer = answer::no;
    engine_.setListener(&listener);
    // A remembered no that contradicts the option, to show that the option wins and leaves the
    // stored answer alone.
    engine_.FRememberedAnswer = answer::noToAll;
    engine_.setOption(true, opt::silentOverwrite);
    EXPECT_EQ(engine_.fireQuestion("x"), answer::yes);
    EXPECT_EQ(engine_.FRememberedAnswer, answer::noToAll);
    EXPECT_TRUE(listener.eventList().empty());
    engine_.setOption(false, opt::silentOverwrite);
    EXPECT_EQ(engine_.fireQuestion("x"), answer::no);
    engine_.setListener(nullptr);
}

TEST_F(EngineTest, SkipScanToOfsMovesToTheEngineBlockOfTheOffsetAndNeverBack)
{
    ASSERT_TRUE(engine_.setDisk(&disk_));
    // 4 KiB engine blocks from the first cluster at 1 MiB.
    engine_.diskBlocksPerScanEngineBlock = 8;
    engine_.ScanEngineFirstDiskBlock = 2048;
    // Sets the three position fields so that they agree. Engine block 10 is disk block 10 * 8 +
    // 2048 = 2128, at byte 1089536.
    auto placeAt = [&](uint64_t engineBlock) {
        engine_.FScanEngineBlock = engineBlock;
        engine_.scanDiskBlock = engineBlock * 8 + 2048;
        engine_.scanDiskOfs = engine_.scanDiskBlock * 512;
    };
    struct Case {
        uint64_t from;
        uint64_t ofs;
        uint64_t expectedBlock;
    };
    // The first offset is 1130596: disk block 2208, less 2048 is 160, divided by 8 is engine block
    // 20. Offset 0 lies before the first cluster, where subtracting 2048 would go below zero, and
    // must leave the position unchanged.
    const Case cases[] = {
        {10, 1 * KiB * KiB + 20 * 4 * KiB + 100, 20},  // inside engine block 20
        {10, 1 * KiB * KiB + 20 * 4 * KiB, 20},        // its first byte
        {10, 1 * KiB * KiB + 10 * 4 * KiB + 4095, 10},  // still the current block
        {10, 1 * KiB * KiB + 2 * 4 * KiB, 10},         // backwards: ignored
        {10, 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ofs);
        placeAt(c.from);
        engine_.skipScanToOfs(c.ofs);
        EXPECT_EQ(engine_.FScanEngineBlock, c.expectedBlock);
        // Block number, disk block and byte offset have to move together, and the offset has to be
        // the start of the engine block, not the offset asked for.
        EXPECT_EQ(engine_.scanDiskBlock, c.expectedBlock * 8 + 2048);
        EXPECT_EQ(engine_.scanDiskOfs, engine_.scanDiskBlock * 512);
    }
}

TEST_F(EngineTest, ProgressOfSavesAndWipesIsTheShareOfTheTotals)
{
    TRecordingListener listener;
    engine_.setListener(&listener);
    TRecovery::Clock::time_point now{};
    engine_.setProgressClock([&] {
        // Each reading is 3 s later than the last, so the throttle holds none of the reports back.
        now += 3s;
        return now;
    });
    // The save and the wipe both measure their progress against these totals.
    TCalcOverAllSizeParams& totals = *engine_.FCalcOverAllSizeParams;
    TSaveParams& save = *engine_.FSaveParams;
    save.processedBytes = 50;
    save.processedItems = 1;

    // Bytes come first: 50 of 200 gives 25. With a total size of 0 the items count instead, 1 of
    // 4, again 25. With both totals at 0 there is nothing to divide by and -1 is reported.
    totals.overallSize = 200;
    totals.overAllCount = 4;
    save.OnProgress(nullptr, save);
    totals.overallSize = 0;
    save.OnProgress(nullptr, save);
    totals.overAllCount = 0;
    save.OnProgress(nullptr, save);
    // The total size is still 0 here, so the wipe reports 3 of 4 items, 75.
    engine_.FWipeParams->processedItems = 3;
    totals.overAllCount = 4;
    engine_.FWipeParams->OnProgress(nullptr, *engine_.FWipeParams);
    engine_.FScanParams->OnProgress(nullptr, *engine_.FScanParams);
    EXPECT_EQ(listener.progress, (std::vector<double>{25, 25, -1, 75, -1}));

    listener.progressAnswer = false;
    save.OnProgress(nullptr, save);
    // A refusal stops the running operation through its parameters and also marks the engine as
    // cancelled.
    EXPECT_TRUE(save.cancelOperation);
    EXPECT_TRUE(engine_.cancelled);
    engine_.setListener(nullptr);
}

TEST_F(EngineTest, CancelCheckAsksTheWindowOnlyWithoutAProgressHandler)
{
    TRecordingListener listener;
    listener.progressAnswer = false;
    engine_.setListener(&listener);
    TCalcOverAllSizeParams& withHandler = *engine_.FCalcOverAllSizeParams;
    withHandler.cancelOperation = false;
    // These parameters already learn of a cancel through their progress reports, so the check must
    // not bother the window, although the listener would refuse.
    EXPECT_FALSE(withHandler.checkCancel(nullptr));
    EXPECT_TRUE(listener.progress.empty());

    TGeneralParams bare(0);
    // Only the cancel check is connected. It reports -1, activity without a percentage, and takes
    // the listener's false as the wish to cancel.
    bare.OnCheckCancel = [&](TBaseObject* s, TGeneralParams& p) { return engine_.onParamsCheckCancel(s, p); };
    TLogCapture log;
    EXPECT_TRUE(bare.checkCancel(nullptr));
    EXPECT_TRUE(bare.cancelOperation);
    EXPECT_EQ(listener.progress, (std::vector<double>{-1}));
    EXPECT_TRUE(log.contains("----!!!! User canceled operation !!!!!----"));
    engine_.setListener(nullptr);
}

class TReportTexts : public TRecordingListener {
public:
    void RecoveryTranslate(const std::string& key, std::string& text) override
    {
        // Keys that are not listed here come back unchanged. The two entry texts are format
        // patterns: the file's has a number for the size, the folder's has not.
        static const std::map<std::string, std::string> texts = {
            {"wiped", "ok"},
            {"wipeerror", "FAILED"},
            {"notAvailable", "n/a"},
            {"wipe_fileentry", "%s;%d;%s;%s"},
            {"wipe_folderentry", "%s;%s;%s"},
        };
        const auto found = texts.find(key);
        text = found != texts.end() ? found->second : key;
    }
};

TEST_F(EngineTest, WipeReportLinesCountWipedAndFailedItems)
{
    TReportTexts listener;
    engine_.setListener(&listener);
    TMemoryStream stream;
    TTextReaderWriter writer(&stream, false);
    TWipeParams& wipe = *engine_.FWipeParams;
    wipe.reportWriter = &writer;

    // The percent sign in the name would garble the line if the name were used as part of a
    // pattern and not just as a value.
    TFakeItem file("100% sure.txt", nullptr, false, 1234, 0);
    TFakeItem folder("photos", nullptr, true);
    wipe.currentItem = &file;
    wipe.currentItemName = file.name;
    wipe.lastResult = 0;
    engine_.onParamsItemDone(nullptr, wipe);
    wipe.currentItem = &folder;
    wipe.currentItemName = folder.name;
    // Any result but 0 would do; the line then ends in the error text, and the folder counts as
    // failed and not as wiped.
    wipe.lastResult = 5;
    engine_.onParamsItemDone(nullptr, wipe);
    // The writer is a local object while the wipe parameters belong to the engine, so the pointer
    // is cleared before the writer goes away.
    wipe.reportWriter = nullptr;

    EXPECT_NE(stream.DataAsString().find("100% sure.txt;1234;n/a;ok\r\n"), std::string::npos);
    EXPECT_NE(stream.DataAsString().find("photos;n/a;FAILED"), std::string::npos);
    EXPECT_EQ(wipe.filesWiped, 1);
    EXPECT_EQ(wipe.foldersFailed, 1);
    EXPECT_EQ(listener.eventList(), (std::vector<std::string>{"status 100% sure.txt", "status photos"}));
    engine_.setListener(nullptr);
}

TEST_F(EngineTest, DumpTreeModelStopsAtTheGivenDepth)
{
    auto* root = new TFakeItem("Lost", nullptr, true);
    TFakeItem* a = root->add("a", true);
    root->add("b", true);
    TFakeItem* c = a->add("c", true);
    c->add("deep", true);
    engine_.setRootItem(root);
    TVolumeTreeModel model(&engine_);
    TLogCapture log;
    // Depth counts from 0 at the root: "Lost" is 0, "a" and "b" are 1, "c" is 2 and "deep" is 3.
    // The line of "c" still gives its child count of 1, although that child is not printed.
    dumpTreeModel(model, 2, TLogLevel::Info);
    EXPECT_TRUE(log.contains("-----------tree model dump-----------"));
    EXPECT_TRUE(log.contains("+-[0]- Lost (2)"));
    EXPECT_TRUE(log.contains("  +-[0.0]- a (1)"));
    EXPECT_TRUE(log.contains("  +-[0.1]- b (0)"));
    EXPECT_TRUE(log.contains("    +-[0.0.0]- c (1)"));
    EXPECT_FALSE(log.contains("deep"));
    engine_.deleteRootItem();
}

}  // namespace
}  // namespace vestrel
