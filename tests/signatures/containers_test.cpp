// SPDX-License-Identifier: GPL-3.0-or-later
// The signature scan over an image of video, archive and document files made
// by their real tools (ffmpeg, zip, ar, dpkg-deb, rpmbuild, libgsf ...) and
// of hand-built samples read back by their own listers, checked against the
// generator's manifest and, for the saved bytes, against sha256sum.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "disks/imagedisk.h"
#include "signatures/registration.h"
#include "sigtest.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

using test::FixturePath;
using test::FoundItems;
using test::ReadWholeFile;
using test::RunRawScan;
using test::TempDir;

constexpr int64_t kContainerBlock = 512;

using TContainerEntry = test::TCarveManifestEntry;

TEST(CarveContainers, EveryFileIsFoundAtItsBlockWithItsTypeAndBytes)
{
    const std::filesystem::path imagePath = FixturePath("carve_containers", "containers.img");
    ASSERT_TRUE(std::filesystem::exists(imagePath)) << imagePath;
    const std::string image = ReadWholeFile(imagePath);
    const std::vector<TContainerEntry> entries = test::ReadCarveManifest(FixturePath("carve_containers", "manifest.txt"));
    ASSERT_GT(entries.size(), 40u);

    RegisterSignatureScan();
    TImageDisk disk(imagePath.string());
    TRecovery engine;
    RunRawScan(engine, disk);

    std::map<int64_t, TRawVolumeItem*> found;
    for (const auto& f : FoundItems(engine)) found[f.item->startBlock] = f.item;
    std::vector<int64_t> foundBlocks, expectedBlocks;
    for (const auto& [block, item] : found) foundBlocks.push_back(block);
    for (const TContainerEntry& e : entries)
        if (e.expectation != "filler") expectedBlocks.push_back(e.offset / kContainerBlock);
    // No file is missed or split, none is found inside another or in filler.
    EXPECT_EQ(foundBlocks, expectedBlocks);

    TempDir saved;
    const std::map<std::string, std::filesystem::path> savedFiles = test::SaveFoundItems(engine, saved.path());

    for (const TContainerEntry& e : entries) {
        SCOPED_TRACE(e.source + " at " + std::to_string(e.offset));
        const auto at = found.find(e.offset / kContainerBlock);
        if (e.expectation == "filler") {
            EXPECT_EQ(at, found.end()) << at->second->mimeType;
            continue;
        }
        if (at == found.end()) continue;
        const TRawVolumeItem& item = *at->second;
        EXPECT_EQ(item.mimeType, e.mime);
        const auto file = savedFiles.find(item.name);
        ASSERT_NE(file, savedFiles.end()) << item.name;
        if (e.expectation == "exact") {
            EXPECT_EQ(item.size, e.size);
            EXPECT_EQ(test::Sha256Of(file->second), e.sha256);
        } else {
            // An open end runs at least over the file, up to the next one.
            ASSERT_GE(item.size, e.size);
            EXPECT_EQ(ReadWholeFile(file->second).substr(0, static_cast<size_t>(e.size)),
                      image.substr(static_cast<size_t>(e.offset), static_cast<size_t>(e.size)));
        }
    }
}

}  // namespace
}  // namespace vestrel
