// SPDX-License-Identifier: GPL-3.0-or-later
// The signature scan over media files whose formats it walks to their end
// (GIF, FLV, ASF, MXF, MP4, Ogg, M2TS), made by ImageMagick, ffmpeg and
// oggenc, each laid whole and with a part overwritten by random bytes: a
// whole file is saved with exactly its bytes and unmarked, a broken one is
// marked damaged and saved with its own bytes up to where it broke, never
// with the random ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "disks/imagedisk.h"
#include "signatures/registration.h"
#include "sigtest.h"
#include "support/testsupport.h"

namespace vestrel {
namespace carvebroken {

using test::FixturePath;
using test::FoundItems;
using test::ReadWholeFile;
using test::RunTool;
using test::TempDir;

constexpr int64_t kBlock = 512;
// No structure these walks step over (a GIF frame's sub-blocks, an ASF
// packet, an Ogg page, a tag, a KLV triplet, a packet) is this long here.
constexpr int64_t kLongestStructure = 8192;

struct TLaid {
    int64_t offset = 0;
    int64_t size = 0;
    std::string state;
    int64_t cut = 0;
    std::string md5;
    std::string name;
};

std::string Md5Of(const std::string& bytes)
{
    TempDir dir;
    const std::filesystem::path file = dir.path() / "bytes";
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const test::ToolResult result = RunTool({"md5sum", file.string()});
    return result.exitCode == 0 ? result.output.substr(0, 32) : "md5sum failed";
}

TEST(CarveBroken, AWholeFileIsExactAndUnmarkedABrokenOneDamagedAndEndedWhereItBroke)
{
    std::vector<TLaid> laid;
    std::ifstream manifest(FixturePath("carve_broken", "manifest.txt"));
    for (TLaid l; manifest >> l.offset >> l.size >> l.state >> l.cut >> l.md5 >> l.name;) laid.push_back(l);
    ASSERT_EQ(laid.size(), 14u);

    RegisterSignatureScan();
    TImageDisk disk(FixturePath("carve_broken", "broken.img").string());
    TRecovery engine;
    test::RunRawScan(engine, disk);
    TempDir saved;
    const auto savedFiles = test::SaveFoundItems(engine, saved.path());
    std::map<int64_t, TRawVolumeItem*> found;
    for (const auto& f : FoundItems(engine)) found[f.item->startBlock] = f.item;

    for (const TLaid& l : laid) {
        SCOPED_TRACE(l.name + " " + l.state);
        const auto at = found.find(l.offset / kBlock);
        ASSERT_NE(at, found.end()) << "not found";
        TRawVolumeItem& item = *at->second;
        const auto file = savedFiles.find(item.name);
        ASSERT_NE(file, savedFiles.end());
        const std::string bytes = ReadWholeFile(file->second);
        if (l.state == "whole") {
            EXPECT_EQ(Md5Of(bytes), l.md5) << "saved " << bytes.size() << " of " << l.size << " bytes";
            EXPECT_FALSE(item.isDataDamaged()) << "a whole file marked damaged";
            continue;
        }
        // It ends with the structure in which the random bytes begin (whose
        // header held, as a packet's or a triplet's may) or with the one
        // before, never further on.
        EXPECT_TRUE(item.isDataDamaged()) << "a broken file saved as good";
        const auto size = static_cast<int64_t>(bytes.size());
        EXPECT_GT(size, l.cut - kLongestStructure);
        EXPECT_LE(size, l.cut + kLongestStructure) << "the file runs on past where it broke";
        const std::string source = ReadWholeFile(FixturePath("carve_broken", "src/" + l.name));
        const auto own = static_cast<size_t>(std::min(size, l.cut));
        EXPECT_EQ(Md5Of(bytes.substr(0, own)), Md5Of(source.substr(0, own))) << "not the file's own bytes";
    }
}

}  // namespace carvebroken
}  // namespace vestrel
