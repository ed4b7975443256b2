// SPDX-License-Identifier: GPL-3.0-or-later
// The signature scan over an image of files made by real tools whose own
// structure states their end: every file of the generator's manifest must
// be saved with exactly its bytes (md5sum of the saved file), and the finds
// that are no file of the manifest are few and small.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disks/imagedisk.h"
#include "mediatest.h"
#include "signatures/gzstreamanalyser.h"
#include "signatures/registration.h"
#include "sigtest.h"
#include "support/testsupport.h"

namespace vestrel {
// Named apart: the test sources are compiled together.
namespace carveexact {

using test::FixturePath;
using test::FoundItems;
using test::RunTool;
using test::TempDir;

constexpr int64_t kBlock = 512;
// A gap of random bytes may hold a signature by chance; what that makes must
// stay rare and small.
constexpr size_t kMostStrayFinds = 4;
constexpr int64_t kLargestStrayFind = 1 << 20;

struct TLaidFile {
    int64_t offset = 0;
    int64_t size = 0;
    std::string md5;
    std::string kind;
    std::string source;
};

std::vector<TLaidFile> ReadManifest(const std::filesystem::path& path)
{
    std::vector<TLaidFile> files;
    std::ifstream in(path);
    TLaidFile f;
    while (in >> f.offset >> f.size >> f.md5 >> f.kind >> f.source) files.push_back(f);
    return files;
}

std::string Md5Of(const std::filesystem::path& path)
{
    const test::ToolResult result = RunTool({"md5sum", path.string()});
    return result.exitCode == 0 ? result.output.substr(0, 32) : "md5sum failed";
}

TEST(CarveExact, EveryFileIsSavedWithExactlyItsBytesAndStrayFindsAreFewAndSmall)
{
    const std::filesystem::path imagePath = FixturePath("carve_exact", "carve.img");
    ASSERT_TRUE(std::filesystem::exists(imagePath)) << imagePath;
    const std::vector<TLaidFile> laid = ReadManifest(FixturePath("carve_exact", "manifest.txt"));
    ASSERT_GE(laid.size(), 20u);

    RegisterSignatureScan();
    TImageDisk disk(imagePath.string());
    TRecovery engine;
    test::RunRawScan(engine, disk);

    std::map<int64_t, TRawVolumeItem*> found;
    for (const auto& f : FoundItems(engine)) found[f.item->startBlock] = f.item;
    TempDir saved;
    const std::map<std::string, std::filesystem::path> savedFiles = test::SaveFoundItems(engine, saved.path());

    std::map<std::string, int> exactByKind, laidByKind;
    for (const TLaidFile& f : laid) {
        SCOPED_TRACE(f.source + " at " + std::to_string(f.offset));
        ++laidByKind[f.kind];
        const auto at = found.find(f.offset / kBlock);
        if (at == found.end()) {
            ADD_FAILURE() << "not found";
            continue;
        }
        TRawVolumeItem& item = *at->second;
        EXPECT_EQ(item.size, f.size);
        const auto file = savedFiles.find(item.name);
        ASSERT_NE(file, savedFiles.end()) << item.name;
        const bool exact = Md5Of(file->second) == f.md5;
        EXPECT_TRUE(exact) << "saved " << std::filesystem::file_size(file->second) << " bytes";
        EXPECT_FALSE(item.isDataDamaged()) << "a whole file marked damaged";
        if (exact) ++exactByKind[f.kind];
        found.erase(at);
    }
    std::ostringstream summary;
    int exact = 0;
    for (const auto& [kind, count] : laidByKind) {
        summary << " " << kind << " " << exactByKind[kind] << "/" << count;
        exact += exactByKind[kind];
    }
    std::cout << "exact files by kind:" << summary.str() << "\n";

    // The peer carves the same image into a folder of its own; a laid file
    // counts once however many of its copies it saved.
    if (!RunTool({"sh", "-c", "command -v photorec"}).output.empty()) {
        TempDir peer;
        const test::ToolResult run = RunTool({"photorec", "/d", (peer.path() / "out").string(), "/cmd",
                                              imagePath.string(), "partition_none,fileopt,everything,enable,search"});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        std::set<std::string> laidMd5, peerExact;
        for (const TLaidFile& f : laid) laidMd5.insert(f.md5);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(peer.path()))
            if (entry.is_regular_file())
                if (const std::string md5 = Md5Of(entry.path()); laidMd5.count(md5)) peerExact.insert(md5);
        std::cout << "exact files: vestrel " << exact << ", photorec " << peerExact.size() << " of " << laid.size()
                  << "\n";
        EXPECT_GE(exact, static_cast<int>(peerExact.size()));
    }

    std::cout << "finds that are no laid file: " << found.size() << "\n";
    EXPECT_LE(found.size(), kMostStrayFinds);
    for (const auto& [block, item] : found) {
        std::cout << "  block " << block << " " << item->mimeType << " " << item->size << " bytes\n";
        EXPECT_LE(item->size, kLargestStrayFind) << item->mimeType << " at block " << block;
    }
}

// gzip files are measured by inflating them: a member ends after its trailer,
// members one after another make one file while the next one inflates, data
// that do not inflate or whose trailer does not check are no gzip file, and
// one cut by the disk's end or the reach keeps its end open. One analyser
// takes the cases in turn, each after another's end, as a scan gives them.
TEST(CarveExactGzip, TheMembersThatInflateEndTheFile)
{
    const std::string text = test::ReadWholeFile(FixturePath("carve_exact", "src/text.gz"));
    const std::string members = test::ReadWholeFile(FixturePath("carve_exact", "src/members.gz"));
    ASSERT_GT(text.size(), 10000u);
    std::string damaged = text;
    damaged[text.size() / 2] = static_cast<char>(damaged[text.size() / 2] ^ 0x55);
    const std::string tail = text.substr(0, 10) + std::string(64, '\x07');
    std::string badCheck = text;
    badCheck[text.size() - 8] = static_cast<char>(badCheck[text.size() - 8] ^ 0x01);
    struct TCase {
        const char* what;
        std::string bytes;
        bool detected;
        int64_t size;  // 0: open end
        int64_t reach = 0;  // the analyser's own when 0
    } cases[] = {
        {"a trailer whose check does not match", badCheck, false, 0},
        {"a member after a failed one", text, true, static_cast<int64_t>(text.size())},
        {"a member longer than the reach", text, true, 0, 100000},
        {"a member inside the reach after one cut", members, true, static_cast<int64_t>(members.size()), 100000},
        {"one member", text, true, static_cast<int64_t>(text.size())},
        {"two members", members, true, static_cast<int64_t>(members.size())},
        {"a member, then a header that does not inflate", text + tail, true, static_cast<int64_t>(text.size())},
        {"damaged data", damaged, false, 0},
        {"cut by the disk's end", text.substr(0, text.size() / 2), true, 0},
    };
    TGZStreamAnalyser gz;
    const int64_t defaultReach = gz.maxStreamSize;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        gz.maxStreamSize = c.reach > 0 ? c.reach : defaultReach;
        const auto found = test::MediaDetect(gz, c.bytes, 1024);
        ASSERT_EQ(found.detected, c.detected);
        if (!c.detected) continue;
        EXPECT_EQ(found.result.isMinEnd, c.size == 0);
        EXPECT_EQ(found.result.stop, c.size == 0 ? 0 : 1024 + c.size - 1);
    }
}

}  // namespace carveexact
}  // namespace vestrel
