// SPDX-License-Identifier: GPL-3.0-or-later
// TIFF and the camera raws: sizes from strips read by their type (checked
// against libtiff's tiffinfo), bounded directory walks, byte order handed
// back, and the ends of CRW, RAF, MRW and X3F including damaged ones.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "mediatest.h"
#include "signatures/crwstreamanalyser.h"
#include "signatures/mrwstreamanalyser.h"
#include "signatures/rafstreamanalyser.h"
#include "signatures/tiffstreamanalyser.h"
#include "signatures/x3fstreamanalyser.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

using namespace std::string_literals;
using test::BE32Bytes;
using test::FixturePath;
using test::LE16Bytes;
using test::LE32Bytes;
using test::MediaDetect;
using test::ReadWholeFile;
using test::RunTool;

std::string Source(const std::string& name)
{
    return ReadWholeFile(FixturePath("carve_media", "src/" + name));
}

std::string TiffEntry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value)
{
    return LE16Bytes(tag) + LE16Bytes(type) + LE32Bytes(count) + LE32Bytes(value);
}

TEST(CameraAnalysersTiff, APictureEndsAtItsFurthestByteAndARawFileAtLeastThere)
{
    for (const char* name : {"plain.tif", "canon.tif", "bigend.tif"}) {
        SCOPED_TRACE(name);
        const std::filesystem::path path = FixturePath("carve_media", std::string("src/") + name);
        const test::ToolResult info = RunTool({"tiffinfo", "-s", path.string()});
        ASSERT_EQ(info.exitCode, 0);
        int64_t stripsEnd = 0;
        const std::regex strip(R"(\d+: \[\s*(\d+),\s*(\d+)\])");
        for (std::sregex_iterator it(info.output.begin(), info.output.end(), strip), end; it != end; ++it)
            stripsEnd = std::max<int64_t>(stripsEnd, std::stoll((*it)[1]) + std::stoll((*it)[2]));
        ASSERT_GT(stripsEnd, 0);
        const std::string file = ReadWholeFile(path);
        TTiffStreamAnalyser tiff;
        const auto found = MediaDetect(tiff, file, 512);
        ASSERT_TRUE(found.detected);
        EXPECT_TRUE(found.littleEndianAfter);
        EXPECT_GE(found.result.getSize(), stripsEnd);
        // A picture ends at the furthest byte it refers to (libtiff writes
        // its directory after the strips); a camera raw file at least there.
        EXPECT_EQ(found.result.isMinEnd, found.result.mimeType != "image/tiff");
        if (found.result.isMinEnd) {
            EXPECT_LE(found.result.getSize(), static_cast<int64_t>(file.size()));
        } else {
            EXPECT_EQ(found.result.getSize(), static_cast<int64_t>(file.size()));
        }
    }
}

TEST(CameraAnalysersTiff, OlympusMagicNeedsAnOlympusMaker)
{
    TTiffStreamAnalyser tiff;
    auto found = MediaDetect(tiff, Source("olympus.orf"));
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.mimeType, "image/orf");
    std::string other = Source("canon.tif");
    other[2] = 'R';
    other[3] = 'S';
    EXPECT_FALSE(MediaDetect(tiff, other).detected);
}

TEST(CameraAnalysersTiff, DirectoryWalksAreBounded)
{
    TTiffStreamAnalyser tiff;
    // 5001 entries: none is read, so the maker below never counts.
    std::string many = "II"s + LE16Bytes(42) + LE32Bytes(8) + LE16Bytes(5001);
    for (int i = 0; i < 5001; ++i) many += TiffEntry(271, 2, 6, 0);
    auto found = MediaDetect(tiff, many);
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.mimeType, "image/tiff");
    EXPECT_EQ(tiff.totalTagCounter, 0);

    // A SubIFD and an Exif directory pointing back at the first directory.
    std::string loop = "II"s + LE16Bytes(42) + LE32Bytes(8) + LE16Bytes(3) + TiffEntry(330, 4, 1, 8) +
                       TiffEntry(34665, 4, 1, 8) + TiffEntry(256, 3, 1, 10) + LE32Bytes(8);
    found = MediaDetect(tiff, loop);
    ASSERT_TRUE(found.detected);
    EXPECT_LE(tiff.totalTagCounter, TTiffStreamAnalyser::maxEntries);
    EXPECT_GT(tiff.totalTagCounter, 3);
}

TEST(CameraAnalysersCrw, TheTrailerEndsTheHeapAndASearchAtTheDiskEndStops)
{
    TCRWStreamAnalyser crw;
    const std::string file = Source("canon.crw");
    auto found = MediaDetect(crw, file, 1024, 8192, true);
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.stop, 1024 + static_cast<int64_t>(file.size()) - 1);
    EXPECT_TRUE(found.littleEndianAfter);

    // The heap starts 4 to 8 bytes before the disk's end: the search gives up.
    for (uint32_t left = 4; left <= 8; ++left) {
        const int64_t disk = 4096;
        const std::string header = "II"s + LE32Bytes(static_cast<uint32_t>(512 - left)) + "HEAPCCDR";
        found = MediaDetect(crw, header, disk - 512, disk, true);
        ASSERT_TRUE(found.detected) << left;
        EXPECT_EQ(found.result.stop, disk - 1) << left;
    }
}

TEST(CameraAnalysersRaw, RafMrwAndX3fEnds)
{
    TRAFStreamAnalyser raf;
    std::string fuji = Source("fuji.raf");
    auto found = MediaDetect(raf, fuji);
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.getSize(), static_cast<int64_t>(fuji.size()));
    // Camera ids 0201FF39..: the length is that of one of two frames.
    fuji.replace(16, 8, "0201FF39");
    found = MediaDetect(raf, fuji);
    EXPECT_EQ(found.result.getSize(), 512 + 2 * 1000);

    TMRWStreamAnalyser mrw;
    std::string minolta = Source("minolta.mrw");
    found = MediaDetect(mrw, minolta);
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.getSize(), static_cast<int64_t>(minolta.size()));
    minolta.replace(4, 4, BE32Bytes(504 + 4));  // data offset 516
    EXPECT_FALSE(MediaDetect(mrw, minolta).detected);
    minolta = Source("minolta.mrw");
    mrw.maxStreamSize = static_cast<int64_t>(minolta.size()) - 1;  // the frame ends beyond one file
    EXPECT_FALSE(MediaDetect(mrw, minolta).detected);

    TX3FStreamAnalyser x3f;
    const std::string sigma = Source("sigma.x3f");
    found = MediaDetect(x3f, sigma);
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.getSize(), static_cast<int64_t>(sigma.size()));
    // A count of directory entries that one file cannot hold, or none.
    const size_t directory = sigma.find("SECd");
    ASSERT_NE(directory, std::string::npos);
    for (const uint32_t entries : {0x10000000u, 0u}) {
        std::string counted = sigma;
        counted.replace(directory + 8, 4, LE32Bytes(entries));
        EXPECT_FALSE(MediaDetect(x3f, counted).detected) << entries;
    }
    x3f.maxStreamSize = 600;  // the directory lies beyond
    EXPECT_FALSE(MediaDetect(x3f, sigma).detected);
}

}  // namespace
}  // namespace vestrel
