// SPDX-License-Identifier: GPL-3.0-or-later
// The signature scan over an image of pictures and sounds made by real tools
// (ImageMagick, exiftool, sox, netpbm), checked against the generator's
// manifest and, for the saved bytes, against sha256sum.
#include <gtest/gtest.h>

#include <algorithm>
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

constexpr int64_t kBlock = 512;

using TEntry = test::TCarveManifestEntry;

struct TExpected {
    int64_t size;
    std::string mime;
    std::string sha256;  // empty where the bytes are not one source file
};

TEST(CarveImages, EveryAlignedFileIsFoundWithExactlyItsBytes)
{
    const std::filesystem::path imagePath = FixturePath("carve_images", "carve.img");
    ASSERT_TRUE(std::filesystem::exists(imagePath)) << imagePath;
    const std::string image = ReadWholeFile(imagePath);
    const std::vector<TEntry> entries = test::ReadCarveManifest(FixturePath("carve_images", "manifest.txt"));
    ASSERT_FALSE(entries.empty());

    // What the scan must report, by start block: the aligned files (MPO
    // pairs as one). A picture cut short is kept as damaged, at least as far
    // as it was written and never into the next file; markers followed by
    // noise are no picture at all.
    std::map<int64_t, TExpected> expected;
    for (const TEntry& e : entries)
        if (e.expectation == "found") expected[e.offset / kBlock] = {e.size, e.mime, e.sha256};
    std::map<int64_t, TEntry> damaged;
    for (const TEntry& e : entries)
        if (e.expectation == "damaged") damaged[e.offset / kBlock] = e;
    ASSERT_EQ(damaged.size(), 1u);
    ASSERT_EQ(std::count_if(entries.begin(), entries.end(), [](const TEntry& e) { return e.expectation == "noise"; }),
              1);

    RegisterSignatureScan();
    TImageDisk disk(imagePath.string());
    TRecovery engine;
    RunRawScan(engine, disk);

    std::map<int64_t, TRawVolumeItem*> found;
    for (const auto& f : FoundItems(engine)) found[f.item->startBlock] = f.item;
    std::vector<int64_t> foundBlocks, expectedBlocks;
    for (const auto& [block, item] : found) foundBlocks.push_back(block);
    for (const auto& [block, e] : expected) expectedBlocks.push_back(block);
    for (const auto& [block, e] : damaged) expectedBlocks.push_back(block);
    std::sort(expectedBlocks.begin(), expectedBlocks.end());
    // Nothing else is reported: no unaligned file alone, no false find.
    EXPECT_EQ(foundBlocks, expectedBlocks);

    TempDir saved;
    const std::map<std::string, std::filesystem::path> savedFiles = test::SaveFoundItems(engine, saved.path());

    for (const auto& [block, e] : expected) {
        SCOPED_TRACE("block " + std::to_string(block) + " " + e.mime);
        const auto at = found.find(block);
        if (at == found.end()) continue;
        TRawVolumeItem& item = *at->second;
        EXPECT_FALSE(item.isDataDamaged());
        EXPECT_EQ(item.mimeType, e.mime);
        EXPECT_EQ(item.size, e.size);
        const auto file = savedFiles.find(item.name);
        ASSERT_NE(file, savedFiles.end()) << item.name;
        EXPECT_EQ(std::filesystem::file_size(file->second), static_cast<uintmax_t>(e.size));
        if (!e.sha256.empty()) {
            EXPECT_EQ(test::Sha256Of(file->second), e.sha256);
        } else {
            EXPECT_EQ(ReadWholeFile(file->second), image.substr(static_cast<size_t>(block * kBlock),
                                                                static_cast<size_t>(e.size)));
        }
    }
    for (const auto& [block, e] : damaged) {
        const auto at = found.find(block);
        ASSERT_NE(at, found.end());
        TRawVolumeItem& item = *at->second;
        EXPECT_TRUE(item.isDataDamaged());
        EXPECT_EQ(item.mimeType, "image/jpeg");
        const auto next = expected.upper_bound(block);
        ASSERT_NE(next, expected.end());
        EXPECT_GE(item.size, e.size);
        EXPECT_LE(block * kBlock + item.size, next->first * kBlock);
        const std::string saved = ReadWholeFile(savedFiles.at(item.name));
        EXPECT_EQ(saved.substr(0, static_cast<size_t>(e.size)),
                  ReadWholeFile(FixturePath("carve_images", "src/" + e.source)));
        EXPECT_EQ(saved, image.substr(static_cast<size_t>(block * kBlock), saved.size()));
    }
}

}  // namespace
}  // namespace vestrel
