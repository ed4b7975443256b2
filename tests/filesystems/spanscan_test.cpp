// SPDX-License-Identifier: GPL-3.0-or-later
// The FAT and exFAT analysers judge the blocks read with the one they are
// called for (exFAT also those lying in memory after them, each as far as
// its own read would reach) and let the scan pass those that hold nothing
// for them. Run alone, each has one block read at a time; beside the HFS
// Plus analyser (which has 32 KiB read with every block of a lost-file
// scan) it judges many blocks a call. Both scans must find the same, item
// for item.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "filesystems/exfatvolume.h"
#include "filesystems/fat.h"
#include "filesystems/registration.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

struct TSpanCase {
    const char* script;
    const char* image;
    TFileSystemType type;
    TScanType scan;
};

// Every item below the volumes of the type that the scan built: path,
// size, flags and first data block, folders filled as the window fills them.
void ListItems(TVolumeItem* item, const std::string& path, std::string& out, int depth)
{
    if (!item || depth > 32) return;
    char line[128];
    std::snprintf(line, sizeof line, "|%lld|%llx|%lld\n", static_cast<long long>(item->getSize()),
                  static_cast<unsigned long long>(item->flags), static_cast<long long>(item->getFirstDataBlock()));
    out += path + line;
    if (!item->isContainer()) return;
    if (item->getChildCount(true) == 0 && !item->hasFlag(TVolumeItem::NOADDCHILDREN)) item->addChildren(nullptr);
    for (uint32_t i = 0; i < item->getChildCount(true); ++i) {
        TVolumeItem* child = item->getChild(i, true);
        if (child) ListItems(child, path + "/" + child->name, out, depth + 1);
    }
}

std::string ScanListing(const TSpanCase& c, TFileSystemSet fileSystems, int64_t& blocks)
{
    RegisterFileSystems();
    TImageDisk disk(FixturePath(c.script, c.image).string());
    disk.scanPartitionTable();
    TRecovery engine;
    engine.setDisk(&disk);
    engine.scanType = c.scan;
    engine.fileSystems = fileSystems;
    engine.doScan();
    blocks = static_cast<int64_t>(engine.FScanEngineBlockCount);
    std::string out;
    for (uint32_t i = 0; i < engine.getVolumeCount(); ++i) {
        TVolume* volume = engine.getVolume(i);
        const bool ofType = c.type == TFileSystemType::ExFAT ? dynamic_cast<TExFATVolume*>(volume) != nullptr
                                                             : dynamic_cast<TFATVolume*>(volume) != nullptr;
        if (ofType && volume->rootItem) ListItems(volume->rootItem, volume->name, out, 0);
    }
    engine.setDisk(nullptr);
    return out;
}

class SpanScan : public ::testing::TestWithParam<TSpanCase> {};

TEST_P(SpanScan, FindsWhatACallPerBlockFinds)
{
    const TSpanCase& c = GetParam();
    if (!std::filesystem::exists(FixturePath(c.script, c.image))) GTEST_SKIP() << c.image << " was not made";
    int64_t blocks = 0;
    const std::string perBlock = ScanListing(c, FileSystemBit(c.type), blocks);
    const std::string bySpan = ScanListing(c, FileSystemBit(c.type) | FileSystemBit(TFileSystemType::HFS), blocks);
    EXPECT_GT(blocks, 64) << "the image holds no span of blocks";
    EXPECT_NE(perBlock.find('\n'), std::string::npos) << "the scan found nothing to compare";
    EXPECT_EQ(bySpan, perBlock);
}

INSTANTIATE_TEST_SUITE_P(
    Images, SpanScan,
    ::testing::Values(TSpanCase{"exfat_images", "z4k.img", TFileSystemType::ExFAT, TScanType::scanLostFiles},
                      TSpanCase{"exfat_images", "z32k.img", TFileSystemType::ExFAT, TScanType::scanLostFiles},
                      TSpanCase{"exfat_images", "formatted.img", TFileSystemType::ExFAT, TScanType::scanLostFiles},
                      TSpanCase{"exfat_images", "deleted.img", TFileSystemType::ExFAT, TScanType::scanLostFiles},
                      TSpanCase{"fat_offsets", "at1m_formatted.img", TFileSystemType::FAT, TScanType::scanLostFiles},
                      TSpanCase{"fat_offsets", "at63_zeroed.img", TFileSystemType::FAT, TScanType::scanLostFiles},
                      TSpanCase{"deleted_noise", "fat32.img", TFileSystemType::FAT, TScanType::scanLostFiles}),
    [](const ::testing::TestParamInfo<TSpanCase>& info) {
        std::string name = std::string(info.param.script) + "_" + info.param.image;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

}  // namespace
}  // namespace vestrel::test
