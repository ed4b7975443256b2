// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/recoverymounter.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "engine/params.h"
#include "enginetest.h"

namespace vestrel {
namespace {

using test::TFakeVolume;
using test::TLogCapture;
using test::TMemoryDisk;

// Volumes of every registered type record that they were tried and count
// how many of them are alive.
struct TMountScript {
    // Types whose mount succeeds. Left empty, every scripted volume fails to mount.
    std::set<TFileSystemType> mounting;
    // The type whose mount throws. No scripted volume has the type None, so by default none does.
    TFileSystemType raising = TFileSystemType::None;
    // In the order of the mount calls, which is how the tests see the order of automount.
    std::vector<TFileSystemType> tried;
    // Back at 0 after a failure, it shows that the rejected volumes were freed.
    int live = 0;
    // SIZE_MAX means that no mount has run on a cached disk. Starting at 0 would look like an
    // emptied cache.
    size_t cachedLinesSeen = SIZE_MAX;
};
// Volumes are created inside the mounter, so they reach the script through this pointer. It is
// valid from SetUp to TearDown, and since the destructor uses it too, no scripted volume may
// outlive the test body.
TMountScript* script = nullptr;

class TScriptedVolume : public TFakeVolume {
public:
    TScriptedVolume(TDisk* disk, TScanParams* params, TFileSystemType type)
        : TFakeVolume(disk, params), type(type)
    {
        ++script->live;
    }
    ~TScriptedVolume() override { --script->live; }
    bool mount(bool) override
    {
        script->tried.push_back(type);
        // Looks at the cache at the very moment of mounting; on a plain disk the cast gives null
        // and the mark stays.
        if (auto* cached = dynamic_cast<TCachedDisk*>(disk)) script->cachedLinesSeen = cached->getCachedLineCount();
        // Comes after the attempt has been recorded and leaves mount without a result, so the
        // mounter has to clean up during unwinding.
        if (type == script->raising) throw std::runtime_error("corrupt boot sector");
        return script->mounting.count(type) != 0;
    }
    TFileSystemType type;
};

// The least that can be created: scanning does nothing, since only registration, callbacks and
// freeing are tested.
class TScriptedAnalyser : public TAbstractAnalyser {
    VESTREL_CLASS(TScriptedAnalyser)
public:
    using TAbstractAnalyser::TAbstractAnalyser;
    void ScanBegin() override {}
    void scan() override {}
    void ScanEnd() override {}
    uint32_t getPreferredAnalyseSize() override { return 512; }
    bool skipAllocationBlock(bool used, int64_t) override { return used; }
};

// UDF is left out on purpose of the tests, so automount meets a type without a class. OS has one,
// yet automount is expected not to try it.
constexpr TFileSystemType kWithVolumes[] = {TFileSystemType::FAT,  TFileSystemType::HFS,  TFileSystemType::ISO,
                                            TFileSystemType::NTFS, TFileSystemType::EXT2, TFileSystemType::OS,
                                            TFileSystemType::ExFAT};

class Mounter : public ::testing::Test {
protected:
    void SetUp() override
    {
        script = &state;
        // The type is captured by value because the factory runs long after the loop variable is
        // gone.
        for (TFileSystemType type : kWithVolumes)
            registerVolumeClass(type, [type](TDisk* disk, TScanParams* params) -> std::unique_ptr<TVolume> {
                return std::make_unique<TScriptedVolume>(disk, params, type);
            });
    }
    void TearDown() override
    {
        // The registrations outlive the fixture, so each slot is emptied, whether or not the test
        // filled it.
        for (uint32_t type = 0; type < FileSystemTypeCount; ++type) {
            registerVolumeClass(static_cast<TFileSystemType>(type), {});
            registerAnalyserClass(static_cast<TFileSystemType>(type), {});
        }
        script = nullptr;
    }

    TMountScript state;
    TMemoryDisk disk{512, 64};
    TScanParams params{0};
    TRecoveryMounter mounter{&params};
};

TEST_F(Mounter, AutomountTriesTheTypesInOrderAndFreesEveryFailure)
{
    TLogCapture log;
    TFileSystemType type = TFileSystemType::FAT;
    // Type and volume go in already filled, to show that a failed automount resets both and does
    // not leave old values for the caller.
    std::unique_ptr<TVolume> volume = std::make_unique<TFakeVolume>(&disk, nullptr);
    EXPECT_FALSE(mounter.automount(&disk, true, type, volume));
    EXPECT_EQ(type, TFileSystemType::None);
    EXPECT_EQ(volume, nullptr);
    EXPECT_EQ(state.tried, (std::vector<TFileSystemType>{TFileSystemType::ExFAT, TFileSystemType::FAT,
                                                         TFileSystemType::NTFS, TFileSystemType::EXT2,
                                                         TFileSystemType::ISO, TFileSystemType::HFS}));
    EXPECT_EQ(state.live, 0);
    EXPECT_EQ(disk.getLockCount(), 0u);
    // UDF appears only in the log: with no class there is no volume that could record the attempt.
    EXPECT_TRUE(log.contains("not activated or not yet supported (UDF)"));
}

TEST_F(Mounter, AutomountTakesTheFirstThatMounts)
{
    // Three types could mount, but ExFAT comes first in the order, so the others must not even be
    // tried.
    state.mounting = {TFileSystemType::FAT, TFileSystemType::ExFAT, TFileSystemType::ISO};
    TFileSystemType type = TFileSystemType::None;
    std::unique_ptr<TVolume> volume;
    ASSERT_TRUE(mounter.automount(&disk, true, type, volume));
    EXPECT_EQ(type, TFileSystemType::ExFAT);
    EXPECT_EQ(state.tried, std::vector<TFileSystemType>{TFileSystemType::ExFAT});
    EXPECT_EQ(volume->scanParams, &params);

    // Now ExFAT fails and the search goes on to FAT. The first volume is still alive, hence two
    // live volumes and two locks below.
    state.mounting.erase(TFileSystemType::ExFAT);
    state.tried.clear();
    std::unique_ptr<TVolume> second;
    ASSERT_TRUE(mounter.automount(&disk, true, type, second));
    EXPECT_EQ(type, TFileSystemType::FAT);
    EXPECT_EQ(state.live, 2);
    // Each mounted volume holds one open of the disk until its owner closes it.
    EXPECT_EQ(disk.getLockCount(), 2u);
    // The second open only raised the lock count; the disk itself was opened once.
    EXPECT_EQ(disk.opens, 1);
}

TEST_F(Mounter, MountAsWithoutAVolumeClassClosesTheDiskAgain)
{
    TLogCapture log;
    // Seven types without a volume class, a bare cast value among them. Each has to log one
    // warning and give back the open made for the attempt.
    for (TFileSystemType type : {TFileSystemType::UDF, TFileSystemType::Raw, TFileSystemType::Foo,
                                 TFileSystemType::XFS, TFileSystemType::Reiser, TFileSystemType::None,
                                 static_cast<TFileSystemType>(40)}) {
        std::unique_ptr<TVolume> volume;
        EXPECT_FALSE(mounter.mountAs(&disk, true, type, volume));
        EXPECT_EQ(volume, nullptr);
        EXPECT_EQ(disk.getLockCount(), 0u);
    }
    EXPECT_EQ(log.count("createVolumeInstance: WARNING: not activated or not yet supported"), 7u);
    EXPECT_TRUE(state.tried.empty());
}

TEST_F(Mounter, MountAsMountsOnlyTheGivenType)
{
    state.mounting = {TFileSystemType::NTFS};
    std::unique_ptr<TVolume> volume;
    EXPECT_FALSE(mounter.mountAs(&disk, false, TFileSystemType::FAT, volume));
    EXPECT_EQ(disk.getLockCount(), 0u);
    EXPECT_EQ(state.live, 0);
    EXPECT_TRUE(mounter.mountAs(&disk, false, TFileSystemType::NTFS, volume));
    EXPECT_EQ(disk.getLockCount(), 1u);
    volume.reset();
    // Freeing the volume does not close the disk, so the open taken by the successful mount is
    // given back by hand.
    disk.close();

    TLogCapture log;
    auto kept = std::make_unique<TFakeVolume>(&disk, nullptr);
    TVolume* before = kept.get();
    std::unique_ptr<TVolume> untouched = std::move(kept);
    // With a null disk mountAs returns before it touches the caller's volume, whereas automount
    // below has already reset both type and volume.
    EXPECT_FALSE(mounter.mountAs(nullptr, false, TFileSystemType::NTFS, untouched));
    EXPECT_EQ(untouched.get(), before);
    EXPECT_TRUE(log.contains("disk=nil!"));
    TFileSystemType type = TFileSystemType::FAT;
    EXPECT_FALSE(mounter.automount(nullptr, false, type, untouched));
    EXPECT_EQ(type, TFileSystemType::None);
    EXPECT_EQ(untouched, nullptr);
}

TEST_F(Mounter, AMountThatRaisesStillClosesTheDisk)
{
    state.raising = TFileSystemType::FAT;
    TFileSystemType type = TFileSystemType::None;
    std::unique_ptr<TVolume> volume;
    // ExFAT is tried first and fails normally, then FAT throws. The exception passes through to
    // the caller, but the volume and the open of that attempt are released on the way.
    EXPECT_THROW(mounter.automount(&disk, true, type, volume), std::runtime_error);
    EXPECT_THROW(mounter.mountAs(&disk, true, TFileSystemType::FAT, volume), std::runtime_error);
    EXPECT_EQ(disk.getLockCount(), 0u);
    EXPECT_EQ(state.live, 0);
}

TEST_F(Mounter, MountingDropsTheBlockCacheFirst)
{
    TCachedDisk cached(&disk, 64 * 1024, 4096);
    ASSERT_TRUE(cached.open(false));
    std::vector<uint8_t> block(512);
    ASSERT_TRUE(cached.readBlocks(1, block.data(), 3));
    // The cache has to hold something first, or finding it empty during the mount would prove
    // nothing.
    ASSERT_GT(cached.getCachedLineCount(), 0u);
    state.mounting = {TFileSystemType::ExFAT};
    std::unique_ptr<TVolume> volume;
    ASSERT_TRUE(mounter.mountAs(&cached, true, TFileSystemType::ExFAT, volume));
    EXPECT_EQ(state.cachedLinesSeen, 0u);
    volume.reset();
    cached.close();
    // Two closes for two opens: the test's own and the one that the successful mount left to its
    // caller.
    cached.close();
    EXPECT_EQ(disk.getLockCount(), 0u);
}

TEST_F(Mounter, AnalysersComeFromTheirRegistration)
{
    TLogCapture log(TLogLevel::Debug);
    // A made-up address that is only stored and compared. Nothing on this path may dereference it.
    auto* owner = reinterpret_cast<TRecovery*>(0x1000);
    registerAnalyserClass(TFileSystemType::NTFS, [](TRecovery* recovery) -> std::unique_ptr<TAbstractAnalyser> {
        return std::make_unique<TScriptedAnalyser>(recovery);
    });
    std::unique_ptr<TAbstractAnalyser> analyser = createAnalyserInstance(TFileSystemType::NTFS, owner);
    ASSERT_NE(analyser, nullptr);
    EXPECT_EQ(analyser->owner, owner);
    EXPECT_FALSE(analyser->finished);
    std::vector<TBaseObject*> found;
    // No handler is set yet, so this call has to do nothing; only the second one is recorded in
    // the list.
    analyser->fireObjectFound(&disk);
    analyser->onObjectFound = [&](TAbstractAnalyser* sender, TBaseObject* object) {
        EXPECT_EQ(sender, analyser.get());
        found.push_back(object);
    };
    analyser->fireObjectFound(&disk);
    EXPECT_EQ(found, std::vector<TBaseObject*>{&disk});
    analyser.reset();
    EXPECT_TRUE(log.contains("freeing TScriptedAnalyser"));

    // FAT has no analyser registered in this test, so the answer is null, just as for Raw.
    EXPECT_EQ(createAnalyserInstance(TFileSystemType::FAT, owner), nullptr);
    EXPECT_EQ(createAnalyserInstance(TFileSystemType::Raw, owner), nullptr);
    EXPECT_TRUE(log.contains("createAnalyserInstance: WARNING: not activated or not yet supported (Raw)"));
}

class TScriptedRawAnalyser : public TAbstractRawAnalyser {
    VESTREL_CLASS(TScriptedRawAnalyser)
public:
    explicit TScriptedRawAnalyser(TRecovery* owner) : TAbstractRawAnalyser(owner) { useSigMatcher = true; }
    void ScanBegin() override {}
    void scan() override {}
    void ScanEnd() override {}
    uint32_t getPreferredAnalyseSize() override { return 4096; }
    bool skipAllocationBlock(bool used, int64_t) override { return used; }
    // Keeps the text as it is, so the test can see that a call through the base class arrives
    // here.
    void setMimeFilter(const std::string& filter) override { lastFilter = filter; }
    std::string lastFilter;
};

TEST_F(Mounter, TheSignatureScanAnalyserComesFromItsOwnSlot)
{
    // An empty slot gives null, so callers have to be ready for a missing analyser.
    EXPECT_EQ(createRawAnalyserInstance(nullptr), nullptr);
    registerRawAnalyserClass([](TRecovery* owner) -> std::unique_ptr<TAbstractRawAnalyser> {
        return std::make_unique<TScriptedRawAnalyser>(owner);
    });
    std::unique_ptr<TAbstractRawAnalyser> raw = createRawAnalyserInstance(nullptr);
    // TearDown goes through the slots by file system type and does not reach this one, so it is
    // emptied here. The analyser already created is not affected.
    registerRawAnalyserClass({});
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(raw->useSigMatcher);
    raw->setMimeFilter("image/*");
    // The cast down holds because the factory above makes exactly this class.
    EXPECT_EQ(static_cast<TScriptedRawAnalyser*>(raw.get())->lastFilter, "image/*");
    TLogCapture log(TLogLevel::Info);
    raw.reset();
    EXPECT_TRUE(log.contains("freeing TScriptedRawAnalyser"));
}

}  // namespace
}  // namespace vestrel
