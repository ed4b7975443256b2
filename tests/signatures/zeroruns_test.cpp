// SPDX-License-Identifier: GPL-3.0-or-later
// The signature scan steps over runs of zeros: what it finds must be what it
// finds when it is handed every block of zeros, for files with zeros
// between them, inside them and up to the end of the disk, and for a file
// whose end is known only from the next one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "signatures/rawanalyser.h"
#include "signatures/registration.h"
#include "sigtest.h"
#include "support/testsupport.h"

namespace vestrel {
// Named apart: the test sources are compiled together.
namespace zeroruns {

using test::FixturePath;
using test::FoundItems;
using test::RunTool;
using test::TempDir;

constexpr int64_t kBlock = 512;

// The signature scan behind a door that may keep the runs of zeros out:
// without them the driver hands it every block, as it did before it could
// step over runs.
class TDoorRawAnalyser final : public TAbstractRawAnalyser {
    VESTREL_FINAL_CLASS(TDoorRawAnalyser)
public:
    TDoorRawAnalyser(TRecovery* owner, bool passesZeros)
        : TAbstractRawAnalyser(owner), inner(std::make_unique<TRawAnalyser>(owner)), passesZeros(passesZeros)
    {
    }
    void setMimeFilter(const std::string& filter) override { inner->setMimeFilter(filter); }
    void ScanBegin() override
    {
        inner->useSigMatcher = useSigMatcher;
        inner->onObjectFound = onObjectFound;
        inner->ScanBegin();
        take();
    }
    void scan() override
    {
        inner->scan();
        take();
    }
    void ScanEnd() override { inner->ScanEnd(); }
    uint32_t getPreferredAnalyseSize() override { return inner->getPreferredAnalyseSize(); }
    bool skipAllocationBlock(bool used, int64_t block) override { return inner->skipAllocationBlock(used, block); }
    void endOpenFile() override { inner->endOpenFile(); }
    int64_t zeroBytesToPassBlock() override { return passesZeros ? inner->zeroBytesToPassBlock() : -1; }
    void passZeroBlocks(uint64_t count) override
    {
        passed += count;
        inner->passZeroBlocks(count);
    }

    std::unique_ptr<TRawAnalyser> inner;
    const bool passesZeros;
    uint64_t passed = 0;

private:
    void take()
    {
        finished = inner->finished;
        ignoresZeroBlocks = inner->ignoresZeroBlocks;
    }
};

struct TLaid {
    std::string file;  // in the carve_exact sources, or made below
    int64_t offset;
};

struct TLayoutCase {
    const char* name;
    int64_t diskBytes;
    std::vector<TLaid> files;
};

// A picture of one colour by ImageMagick: uncompressed, it is zeros inside.
std::string BlackBitmap(const std::filesystem::path& folder)
{
    const std::filesystem::path path = folder / "black.bmp";
    const test::ToolResult made =
        RunTool({"convert-im6.q16", "-size", "300x200", "xc:black", "BMP3:" + path.string()});
    return made.exitCode == 0 ? test::ReadWholeFile(path) : std::string();
}

using TFinding = std::tuple<std::string, std::string, int64_t, int64_t>;  // folder, name, start, size

std::vector<TFinding> Scan(test::TWritableDisk& disk, bool passesZeros, uint64_t& passed)
{
    TRecovery engine;
    auto door = std::make_unique<TDoorRawAnalyser>(&engine, passesZeros);
    TDoorRawAnalyser* held = door.get();
    engine.rawAnalyser = std::move(door);
    test::RunRawScan(engine, disk);
    passed = held->passed;
    std::vector<TFinding> found;
    for (const auto& f : FoundItems(engine))
        found.emplace_back(f.folder, f.item->name, f.item->startBlock, f.item->size);
    return found;
}

class ZeroRunsInTheSignatureScan : public ::testing::TestWithParam<TLayoutCase> {};

TEST_P(ZeroRunsInTheSignatureScan, FindTheFilesThatEveryBlockFinds)
{
    const TLayoutCase& c = GetParam();
    RegisterSignatureScan();
    TempDir made;
    const std::string black = BlackBitmap(made.path());
    ASSERT_GT(black.size(), 100000u);
    ASSERT_EQ(black.find_first_not_of('\0', 1000), std::string::npos) << "the pixels are zeros";

    test::TWritableDisk disk(kBlock, c.diskBytes / kBlock);
    for (const TLaid& laid : c.files) {
        const std::string bytes =
            laid.file == "black.bmp" ? black : test::ReadWholeFile(FixturePath("carve_exact", "src/" + laid.file));
        ASSERT_FALSE(bytes.empty()) << laid.file;
        ASSERT_LE(laid.offset + static_cast<int64_t>(bytes.size()), c.diskBytes) << laid.file;
        disk.put(static_cast<size_t>(laid.offset), bytes);
    }

    uint64_t passedByEveryBlock = 0, passed = 0;
    const std::vector<TFinding> everyBlock = Scan(disk, false, passedByEveryBlock);
    const std::vector<TFinding> stepping = Scan(disk, true, passed);
    EXPECT_EQ(passedByEveryBlock, 0u);
    EXPECT_GT(passed, static_cast<uint64_t>(c.diskBytes / kBlock / 2)) << "the runs were stepped over";
    EXPECT_EQ(stepping, everyBlock);

    // Each file is found where it was laid, with its own size.
    for (const TLaid& laid : c.files) {
        const int64_t size = laid.file == "black.bmp"
                                 ? static_cast<int64_t>(black.size())
                                 : static_cast<int64_t>(
                                       std::filesystem::file_size(FixturePath("carve_exact", "src/" + laid.file)));
        const auto at = std::find_if(stepping.begin(), stepping.end(),
                                     [&](const TFinding& f) { return std::get<2>(f) == laid.offset / kBlock; });
        ASSERT_NE(at, stepping.end()) << laid.file << " at " << laid.offset;
        EXPECT_EQ(std::get<3>(*at), size) << laid.file;
    }
}

constexpr int64_t MiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Table, ZeroRunsInTheSignatureScan,
    ::testing::Values(
        // One block, two blocks, 650 KiB across cache lines and 5.7 MiB of zeros.
        TLayoutCase{"ZerosBetweenFiles",
                    8 * MiB,
                    {{"pic.png", 0},
                     {"pic.gif", 321 * kBlock},
                     {"rgb40.bmp", 337 * kBlock},
                     {"strips.tif", 1 * MiB},
                     {"pic.jpg", 7 * MiB}}},
        TLayoutCase{"ZerosInsideAFile", 4 * MiB, {{"black.bmp", 4096}, {"pic.png", 1 * MiB}, {"black.bmp", 2 * MiB}}},
        // The picture's end is known from the next file or the disk's end.
        TLayoutCase{"AnOpenFileBeforeZeros", 4 * MiB, {{"pic.jpg", 8192}, {"pic.png", 2 * MiB}, {"pic.jpg", 3 * MiB}}},
        // After the last file 944 bytes of zeros: the disk's last block is
        // shorter than the window.
        TLayoutCase{"ZerosUpToTheDiskEnd", 3 * MiB, {{"pic.png", 0}, {"pic.gif", 3 * MiB - 7680}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace zeroruns
}  // namespace vestrel
