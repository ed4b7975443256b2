// SPDX-License-Identifier: GPL-3.0-or-later
// The signature scan with the window's default settings over images of this
// machine's texts (licences, documentation, C headers, Perl modules, HTML,
// SVG and XML, byte-order marks, CRLF line ends) laid at 4 KiB and at
// 512-byte boundaries with zeros, random slack and pictures and archives
// between them: every saved file is scored by md5sum against the text laid
// there, and an image of JPEGs and archives alone gives no text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "disks/imagedisk.h"
#include "engine/recoveryutils.h"
#include "signatures/registration.h"
#include "sigtest.h"
#include "support/testsupport.h"

namespace vestrel {
// Named apart: the test sources are compiled together.
namespace carvetexts {

namespace fs = std::filesystem;
using test::FixturePath;
using test::FoundItems;
using test::RunTool;
using test::TempDir;

constexpr int64_t kSector = 512;

struct TLaidFile {
    int64_t offset = 0;
    int64_t size = 0;
    std::string md5;
    std::string kind;  // "text" or "other"
    std::string source;
};

std::vector<TLaidFile> ReadManifest(const fs::path& path)
{
    std::vector<TLaidFile> files;
    std::ifstream in(path);
    TLaidFile f;
    while (in >> f.offset >> f.size >> f.md5 >> f.kind >> f.source) files.push_back(f);
    return files;
}

// md5sum of every file, in one run: file name -> md5.
std::map<std::string, std::string> Md5Of(const std::map<std::string, fs::path>& files)
{
    std::vector<std::string> command{"md5sum"};
    for (const auto& [name, path] : files) command.push_back(path.string());
    std::map<std::string, std::string> sums;
    if (files.empty()) return sums;
    // "<32 hex digits>  <path>": the type folders' names hold blanks.
    std::istringstream lines(RunTool(command).output);
    std::string line;
    while (std::getline(lines, line))
        if (line.size() > 34) sums[fs::path(line.substr(34)).filename().string()] = line.substr(0, 32);
    return sums;
}

struct TTextScore {
    int texts = 0;
    int exact = 0;
    // Found files that start on no laid file, and text files found inside
    // or at the place of a picture or archive.
    int falseFiles = 0;
    int64_t falseBytes = 0;
    std::vector<std::string> missed;
};

// A scan as the window runs it: the matcher in use, texts beside it.
TTextScore ScanAndScore(const fs::path& image, const std::vector<TLaidFile>& laid)
{
    RegisterSignatureScan();
    TImageDisk disk(image.string());
    TRecovery engine;
    engine.setOption(true, opt::textAnalyser);
    test::RunRawScan(engine, disk);
    std::map<int64_t, TRawVolumeItem*> found;
    for (const auto& f : FoundItems(engine)) found[f.item->startBlock] = f.item;
    TempDir saved;
    const auto sums = Md5Of(test::SaveFoundItems(engine, saved.path()));

    TTextScore score;
    for (const TLaidFile& f : laid) {
        const auto at = found.find(f.offset / kSector);
        if (f.kind == "text") {
            ++score.texts;
            const auto sum = at == found.end() ? sums.end() : sums.find(at->second->name);
            if (sum != sums.end() && sum->second == f.md5)
                ++score.exact;
            else
                score.missed.push_back(f.source + (at == found.end() ? " not found" : " " + std::to_string(at->second->size) +
                                                                                          " bytes of " +
                                                                                          std::to_string(f.size)));
        } else if (at != found.end() && at->second->mimeType.rfind("text/", 0) == 0) {
            ++score.falseFiles;
            score.falseBytes += at->second->size;
        }
        if (at != found.end()) found.erase(at);
    }
    for (const auto& [block, item] : found) {
        std::cout << "  false file at block " << block << ": " << item->mimeType << ", " << item->size << " bytes\n";
        ++score.falseFiles;
        score.falseBytes += item->size;
    }
    std::cout << image.filename().string() << ": " << score.exact << " of " << score.texts << " texts exact, "
              << score.falseFiles << " false files, " << score.falseBytes << " false bytes\n";
    for (const std::string& missed : score.missed) std::cout << "  not exact: " << missed << "\n";
    return score;
}

TEST(CarveTexts, TextsAt4KiBBoundariesComeBackExact)
{
    const std::vector<TLaidFile> laid = ReadManifest(FixturePath("carve_texts", "manifest.txt"));
    ASSERT_GE(laid.size(), 300u);
    const TTextScore score = ScanAndScore(FixturePath("carve_texts", "text.img"), laid);
    EXPECT_GE(score.exact * 100, score.texts * 98);
    // Random slack may pass for a short text now and then; none is large.
    EXPECT_LE(score.falseFiles * 100, score.texts);
    EXPECT_LE(score.falseBytes, 64 * 1024);
}

// At 512 bytes a text's end must be told from random slack in its last
// sector and from a random gap that happens to begin like text.
TEST(CarveTexts, TextsAt512ByteBoundariesBesideRandomSlackComeBackExact)
{
    const std::vector<TLaidFile> laid = ReadManifest(FixturePath("carve_texts", "manifest512.txt"));
    ASSERT_GE(laid.size(), 300u);
    const TTextScore score = ScanAndScore(FixturePath("carve_texts", "text512.img"), laid);
    EXPECT_GE(score.exact * 100, score.texts * 90);
    EXPECT_LE(score.falseFiles * 50, score.texts);
    EXPECT_LE(score.falseBytes, 64 * 1024);
}

// A scan that takes every kind of text asks the kinds beside it and names
// its files once they are known; one that takes some kinds only waits for
// each kind, which decides whether the text is a file. Both name a text
// alike: each file of those kinds in the one is a file of that kind in the
// other, and where the other finds a text at the same block (not one of
// another kind around it, nor a page the HTML signature finds) it is of
// the same type.
TEST(CarveTexts, KindsAskedBesideTheScanAreThoseItWaitsFor)
{
    RegisterSignatureScan();
    const auto typesByBlock = [](const std::string& filter) {
        TImageDisk disk(FixturePath("carve_texts", "text.img").string());
        TRecovery engine;
        engine.setOption(true, opt::textAnalyser);
        engine.mimeFilter = filter;
        test::RunRawScan(engine, disk);
        std::map<int64_t, std::string> types;
        for (const auto& f : FoundItems(engine)) types[f.item->startBlock] = f.item->mimeType;
        engine.setDisk(nullptr);
        return types;
    };
    const std::map<int64_t, std::string> besides = typesByBlock("");
    const std::map<int64_t, std::string> waited = typesByBlock("text/c|text/html");
    int kinds = 0;
    for (const auto& [block, type] : besides) {
        if (type != "text/c" && type != "text/html") continue;
        ++kinds;
        const auto other = waited.find(block);
        EXPECT_TRUE(other != waited.end() && other->second == type) << type << " at block " << block;
    }
    EXPECT_GE(kinds, 40);
    for (const auto& [block, type] : waited) {
        EXPECT_TRUE(type == "text/c" || type == "text/html") << type << " at block " << block;
        const auto other = besides.find(block);
        if (other != besides.end() && other->second.rfind("text/", 0) == 0)
            EXPECT_EQ(other->second, type) << "at block " << block;
    }
}

TEST(CarveTexts, JpegsAndArchivesGiveNoText)
{
    const std::vector<TLaidFile> laid = ReadManifest(FixturePath("carve_texts", "binary_manifest.txt"));
    ASSERT_GE(laid.size(), 10u);
    const TTextScore score = ScanAndScore(FixturePath("carve_texts", "binary.img"), laid);
    EXPECT_EQ(score.falseFiles, 0);
}

}  // namespace carvetexts
}  // namespace vestrel
