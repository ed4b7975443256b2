// SPDX-License-Identifier: GPL-3.0-or-later
// The signature scan over images of pictures, camera raws, sounds,
// containers, bulk formats and texts made by real tools (ImageMagick,
// exiftool, icotool, sox, ffmpeg, oggenc, libtiff, netpbm, tar, iconv) and
// confirmed with file(1): each file is found at its block, with exactly its
// bytes where its format gives the end, else starting with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "disks/imagedisk.h"
#include "engine/recoveryutils.h"
#include "signatures/registration.h"
#include "sigtest.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

using test::FixturePath;
using test::FoundItems;
using test::ReadWholeFile;
using test::RunRawScan;

constexpr int64_t kBlock = 512;

using TMediaEntry = test::TCarveManifestEntry;

// The picture and sound manifest tells which ends the format gives; the text
// manifest has no such column.
std::vector<TMediaEntry> ReadMediaManifest(const char* name, bool withEnds)
{
    return test::ReadCarveManifest(FixturePath("carve_media", name), withEnds);
}

std::string ItemBytes(TRawVolumeItem& item)
{
    std::string bytes(static_cast<size_t>(item.size), '\0');
    EXPECT_EQ(item.readfileAt(bytes.data(), static_cast<int32_t>(bytes.size()), 0), static_cast<int32_t>(item.size));
    return bytes;
}

std::map<int64_t, TRawVolumeItem*> ScanImage(TRecovery& engine, TDisk& disk, bool useMatcher)
{
    RunRawScan(engine, disk, useMatcher);
    std::map<int64_t, TRawVolumeItem*> found;
    for (const auto& f : FoundItems(engine)) found[f.item->startBlock] = f.item;
    return found;
}

// The source file at its block: exactly, or as the start of a longer item.
void ExpectFound(const std::map<int64_t, TRawVolumeItem*>& found, const TMediaEntry& e, const char* folder)
{
    SCOPED_TRACE(e.source + " " + e.mime);
    const auto at = found.find(e.offset / kBlock);
    ASSERT_NE(at, found.end());
    TRawVolumeItem& item = *at->second;
    EXPECT_EQ(item.mimeType, e.mime);
    const std::string source = ReadWholeFile(FixturePath("carve_media", std::string(folder) + "/" + e.source));
    ASSERT_EQ(static_cast<int64_t>(source.size()), e.size);
    const std::string bytes = ItemBytes(item);
    if (e.expectation == "exact") {
        EXPECT_EQ(item.size, e.size);
        EXPECT_TRUE(bytes == source) << "the item's bytes differ from the file";
    } else {
        ASSERT_GE(item.size, e.size);
        EXPECT_TRUE(bytes.compare(0, source.size(), source) == 0) << "the item does not start with the file";
    }
}

TEST(CarveMedia, EveryFileIsFoundAtItsBlockWithItsSizeOrAsTheStartOfAnItem)
{
    const std::vector<TMediaEntry> entries = ReadMediaManifest("manifest.txt", true);
    ASSERT_GT(entries.size(), 30u);
    RegisterSignatureScan();
    TImageDisk disk(FixturePath("carve_media", "media.img").string());
    TRecovery engine;
    const auto found = ScanImage(engine, disk, true);
    for (const TMediaEntry& e : entries) {
        // ADTS has no signature: the matcher never proposes it.
        if (e.mime == "audio/aac")
            EXPECT_EQ(found.count(e.offset / kBlock), 0u);
        else
            ExpectFound(found, e, "src");
    }
}

TEST(CarveMedia, WithoutTheMatcherAACIsFoundAndTheRestStays)
{
    RegisterSignatureScan();
    TImageDisk disk(FixturePath("carve_media", "media.img").string());
    TRecovery engine;
    const auto found = ScanImage(engine, disk, false);
    for (const TMediaEntry& e : ReadMediaManifest("manifest.txt", true)) ExpectFound(found, e, "src");
}

class CarveMediaText : public ::testing::Test {
protected:
    void SetUp() override { engine.setOption(true, opt::textAnalyser); }
    std::map<int64_t, TRawVolumeItem*> scan() { return ScanImage(engine, disk, false); }

    TImageDisk disk{FixturePath("carve_media", "text.img").string()};
    // The engine makes its signature scan only once that is registered.
    const bool registered = (RegisterSignatureScan(), true);
    TRecovery engine;
};

// The option set after the engine made its raw scan takes effect at the
// next scan; each text ends at its last byte, before the zeros after it.
// EBCDIC is none of the encodings a text is told in.
TEST_F(CarveMediaText, EachTextIsFoundWithTheTypeFileGivesIt)
{
    const auto found = scan();
    const std::vector<TMediaEntry> entries = ReadMediaManifest("text_manifest.txt", false);
    ASSERT_EQ(entries.size(), 8u);
    for (const TMediaEntry& e : entries) {
        if (e.mime == "text/plain; charset=ebcdic") {
            EXPECT_EQ(found.count(e.offset / kBlock), 0u);
            continue;
        }
        ExpectFound(found, e, "text");
        const auto at = found.find(e.offset / kBlock);
        if (at != found.end()) EXPECT_EQ(at->second->size, e.size) << e.source;
    }
    EXPECT_EQ(found.size(), entries.size() - 1);
}

// With the matcher in use, as the window scans, the text analyser is asked
// about the blocks no signature claims.
TEST_F(CarveMediaText, TextsAreFoundBesideTheSignatures)
{
    const auto found = ScanImage(engine, disk, true);
    for (const TMediaEntry& e : ReadMediaManifest("text_manifest.txt", false)) {
        if (e.mime == "text/plain; charset=ebcdic") continue;
        const auto at = found.find(e.offset / kBlock);
        ASSERT_NE(at, found.end()) << e.source;
        EXPECT_EQ(at->second->size, e.size) << e.source;
    }
}

// A text that fills its blocks up to a picture's first block ends there, and
// the signatures of binary formats that prose holds on a block inside a text
// (a Palm program's type at byte 60, a QuickTime box type at byte 4) are no
// files.
TEST_F(CarveMediaText, ATextEndsBeforeTheFileOnItsNextBlock)
{
    const std::string png = ReadWholeFile(FixturePath("carve_media", "src/small.png"));
    std::string prose;
    while (prose.size() < 2048) prose += "Plain words of a letter that ends where a picture begins.\n";
    prose.resize(2048);
    prose.back() = '\n';
    std::string inText = prose;
    inText.replace(512 + 60, 11, "application");
    inText.replace(1024, 16, "You skip a line ");
    test::TWritableDisk memory(512, 64);
    memory.put(512, prose);
    memory.put(512 + prose.size(), png);
    memory.put(24576, inText);
    // The engine ends before the disk it holds.
    TRecovery window;
    window.setOption(true, opt::textAnalyser);
    test::RunRawScan(window, memory);
    std::map<int64_t, TRawVolumeItem*> found;
    for (const auto& f : FoundItems(window)) found[f.item->startBlock] = f.item;
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found.at(1)->mimeType, "text/plain; charset=us-ascii");
    EXPECT_EQ(found.at(1)->size, 2048);
    EXPECT_EQ(found.at(5)->mimeType, "image/png");
    EXPECT_EQ(found.at(5)->size, static_cast<int64_t>(png.size()));
    EXPECT_EQ(found.at(48)->size, 2048);
}

TEST_F(CarveMediaText, TheKeywordFilterKeepsOnlyTextsWithAKeyword)
{
    engine.setOption(true, opt::textAnalyserKeywordFilter);
    EXPECT_TRUE(scan().empty()) << "no keywords keep nothing";

    // In the ASCII and Latin-1 texts; the UTF-16 and EBCDIC ones hold other bytes.
    engine.searchKeywords = {"nothing like it", "riverbank"};
    std::vector<std::string> kept;
    for (const auto& [block, item] : scan())
        for (const TMediaEntry& e : ReadMediaManifest("text_manifest.txt", false))
            if (e.offset / kBlock == block) kept.push_back(e.source);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"latin1.txt", "prose.txt"}));
}

TEST_F(CarveMediaText, WithTheOptionOffNoTextIsFound)
{
    engine.setOption(true, opt::textAnalyser);
    scan();
    engine.setOption(false, opt::textAnalyser);
    EXPECT_TRUE(scan().empty());
}

}  // namespace
}  // namespace vestrel
