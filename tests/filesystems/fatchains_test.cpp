// SPDX-License-Identifier: GPL-3.0-or-later
// FAT volumes whose chains loop or are cross-linked into one long chain
// (fat_chains.sh): a looping file ends at its loop, is saved up to it and
// named as damaged; the files around it list and save as before.
#include "engine/recovery.h"
#include "fattest.h"
#include "filesystems/registration.h"

namespace vestrel::test {
namespace {

std::filesystem::path ChainsImage(const std::string& name)
{
    return FixturePath("fat_chains", name);
}

TVolumeItem* DeletedFileOfSize(TVolumeItem* root, int64_t size)
{
    for (uint32_t i = 0; i < root->getChildCount(true); ++i) {
        TVolumeItem* child = root->getChild(i, true);
        if (child->hasFlag(TVolumeItem::DELETED) && child->getSize() == size) return child;
    }
    return nullptr;
}

class FatChains : public ::testing::TestWithParam<std::string> {};

TEST_P(FatChains, ALoopingFileEndsAtItsLoopAndIsSavedUpToItAsDamaged)
{
    const auto image = ChainsImage("damaged_" + GetParam() + ".img");
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "no fixture " << image;
    const std::string expected = ReadWholeFile(ChainsImage("loop_" + GetParam() + ".bin"));
    const std::string gone = ReadWholeFile(ChainsImage("gone.bin"));
    ASSERT_FALSE(expected.empty());

    auto fat = MountImage(image);
    ASSERT_TRUE(fat->mounted);
    TFATVolumeItem* loop = ItemAt(fat->root(), "loop.bin");
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->getSize(), static_cast<int64_t>(expected.size()));
    EXPECT_TRUE(loop->isDataDamaged());
    // The cross-linked files are no loops: they keep the size they claim.
    TFATVolumeItem* shared = ItemAt(fat->root(), "shared0.bin");
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->getSize(), 0xFFFFFFFF);
    EXPECT_FALSE(shared->isDataDamaged());
    EXPECT_FALSE(ItemAt(fat->root(), "long.bin")->isDataDamaged());

    RegisterFileSystems();
    TImageDisk disk(image.string());
    TempDir saveDir;
    TRecovery engine;
    ASSERT_TRUE(engine.setDisk(&disk));
    TFATVolume volume(engine.getDisk(), engine.FScanParams.get());
    ASSERT_TRUE(volume.mount(true));
    volume.rootItem->addChildren(nullptr);
    TVolumeItem* deleted = DeletedFileOfSize(volume.rootItem, static_cast<int64_t>(gone.size()));
    ASSERT_NE(deleted, nullptr);
    TVolumeItemList list(2);
    list.PushBack(ItemAt(volume.rootItem, "loop.bin"));
    list.PushBack(deleted);
    engine.SavePath = saveDir.path().string();
    engine.doSave(list);
    const std::string saved = (saveDir / "loop.bin").string();
    EXPECT_EQ(ReadWholeFile(saved), expected);
    EXPECT_EQ(engine.FSaveParams->damagedFiles, std::vector<std::string>{saved});
    EXPECT_EQ(engine.FSaveParams->errorCount, 1);
    // The deleted file's read steps over the clusters the live chains own,
    // the long cross-linked one among them, and finds its own bytes.
    EXPECT_EQ(ReadWholeFile(saveDir / deleted->name), gone);
    ASSERT_NE(volume.reverseLookupTable(), nullptr);
    int64_t last = 0;
    uint32_t owner = 0;
    EXPECT_TRUE(volume.reverseLookupTable()->find(shared->dataCluster, last, owner));
    engine.setDisk(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FatChains, ::testing::Values("1", "64"));

// Files whose chains hold fewer bytes than their entries claim
// (fat_short_chains.sh): the read gives every byte of the chain, as mcopy
// does, and the save keeps them, the rest zeros and the file named damaged.
TEST(FatShortChains, EveryByteTheChainHoldsIsSavedAndTheRestIsZeros)
{
    const auto image = FixturePath("fat_short_chains", "short.img");
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "no fixture " << image;
    const std::string grown = ReadWholeFile(FixturePath("fat_short_chains", "grown.read"));
    const std::string cut = ReadWholeFile(FixturePath("fat_short_chains", "cut.read"));
    ASSERT_EQ(grown.size(), 5u << 20);
    ASSERT_EQ(cut.size(), 6u * 2048);

    RegisterFileSystems();
    TImageDisk disk(image.string());
    TempDir saveDir;
    TRecovery engine;
    ASSERT_TRUE(engine.setDisk(&disk));
    TFATVolume volume(engine.getDisk(), engine.FScanParams.get());
    ASSERT_TRUE(volume.mount(true));
    volume.rootItem->addChildren(nullptr);
    TFATVolumeItem* grownItem = ItemAt(volume.rootItem, "grown.bin");
    TFATVolumeItem* cutItem = ItemAt(volume.rootItem, "cut.bin");
    ASSERT_NE(grownItem, nullptr);
    ASSERT_NE(cutItem, nullptr);
    ASSERT_EQ(grownItem->getSize(), 6 << 20);
    ASSERT_EQ(cutItem->getSize(), 30000);

    // A read across the end of the chain answers how far it got; one past it
    // gets nothing.
    std::string bytes(3 << 20, '\0');
    EXPECT_EQ(grownItem->readfileAt(bytes.data(), static_cast<int32_t>(bytes.size()), 4 << 20), 1 << 20);
    EXPECT_TRUE(bytes.substr(0, 1 << 20) == grown.substr(4 << 20));
    EXPECT_EQ(grownItem->readfileAt(bytes.data(), 100, 5 << 20), 0);
    EXPECT_EQ(cutItem->readfileAt(bytes.data(), 30000, 1000), static_cast<int32_t>(cut.size()) - 1000);

    TVolumeItemList list(3);
    list.PushBack(grownItem);
    list.PushBack(cutItem);
    list.PushBack(ItemAt(volume.rootItem, "whole.txt"));
    engine.SavePath = saveDir.path().string();
    engine.doSave(list);
    // Compared whole, not printed: the files are megabytes long.
    EXPECT_TRUE(ReadWholeFile(saveDir / "grown.bin") == grown + std::string(1 << 20, '\0'));
    EXPECT_TRUE(ReadWholeFile(saveDir / "cut.bin") == cut + std::string(30000 - cut.size(), '\0'));
    EXPECT_EQ(ReadWholeFile(saveDir / "whole.txt"), "a sound file beside the short ones\n");
    EXPECT_EQ(engine.FSaveParams->errorCount, 2);
    EXPECT_EQ(engine.FSaveParams->damagedFiles,
              (std::vector<std::string>{(saveDir / "grown.bin").string(), (saveDir / "cut.bin").string()}));
    engine.setDisk(nullptr);
}

}  // namespace
}  // namespace vestrel::test
