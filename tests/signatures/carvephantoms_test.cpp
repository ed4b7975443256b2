// SPDX-License-Identifier: GPL-3.0-or-later
// The signature scan over images laid out at test time: short and long MP3s
// made by ffmpeg and PDFs made by tiff2pdf (one holding a JPEG picture) and
// pdfunite, between gaps of
// zeros and random bytes, are saved with exactly their bytes; random data
// and compressed data (gzip files of /usr/share, xz of its texts) give next
// to no files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "disks/imagedisk.h"
#include "engine/recoveryutils.h"
#include "signatures/registration.h"
#include "sigtest.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test::RunTool;

constexpr int64_t kScanBlock = 512;
constexpr int64_t kLayAlign = 4096;

std::string Md5Of(const fs::path& path)
{
    const test::ToolResult result = RunTool({"md5sum", path.string()});
    return result.exitCode == 0 ? result.output.substr(0, 32) : "md5sum failed: " + path.string();
}

struct TLaid {
    fs::path source;
    int64_t offset = 0;
};

// Lays the files 4 KiB aligned into an image, each followed by a gap of
// zeros or of random bytes.
std::vector<TLaid> LayOut(const std::vector<fs::path>& files, const fs::path& image)
{
    std::mt19937 random(59);
    std::string bytes;
    std::vector<TLaid> laid;
    for (size_t i = 0; i < files.size(); ++i) {
        bytes.resize(static_cast<size_t>((static_cast<int64_t>(bytes.size()) + kLayAlign - 1) / kLayAlign * kLayAlign), '\0');
        laid.push_back({files[i], static_cast<int64_t>(bytes.size())});
        bytes += test::ReadWholeFile(files[i]);
        const size_t gap = kLayAlign + random() % (3 * kLayAlign);
        for (size_t j = 0; j < gap; ++j) bytes += i % 2 ? static_cast<char>(random() & 0xFF) : '\0';
    }
    bytes.resize(static_cast<size_t>((static_cast<int64_t>(bytes.size()) + kLayAlign) / kLayAlign * kLayAlign), '\0');
    test::WriteWholeFile(image, bytes);
    return laid;
}

// Scans the image and saves what it finds; answers the saved files by their
// start block.
std::map<int64_t, fs::path> ScanAndSave(const fs::path& image, const fs::path& folder)
{
    RegisterSignatureScan();
    TImageDisk disk(image.string());
    TRecovery engine;
    test::RunRawScan(engine, disk);
    std::map<int64_t, fs::path> saved;
    for (const auto& [name, path] : test::SaveFoundItems(engine, folder))
        saved[std::stoll(name.substr(0, name.find('.')))] = path;
    return saved;
}

TEST(CarvePhantoms, ShortAndLongSoundsAndPdfsAreSavedWithExactlyTheirBytes)
{
    for (const char* tool : {"ffmpeg", "tiff2pdf", "pdfunite", "pdfinfo", "md5sum"})
        if (!test::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
    test::TempDir dir;
    std::vector<fs::path> files;
    struct TSound {
        int rate;
        const char* seconds;
        bool tagged;
    } sounds[] = {{8000, "0.2", false}, {8000, "1", true},    {22050, "0.2", true}, {22050, "60", false},
                  {44100, "0.2", false}, {44100, "1", false}, {44100, "60", true},  {48000, "0.2", true},
                  {48000, "1", false},   {16000, "0.05", false}};
    for (const TSound& s : sounds) {
        const fs::path out = dir / ("tone" + std::to_string(s.rate) + "_" + s.seconds + (s.tagged ? "t" : "") + ".mp3");
        std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=" + std::to_string(s.rate) +
                                             ":duration=" + s.seconds,
                                         "-c:a", "libmp3lame"};
        if (!s.tagged) args.insert(args.end(), {"-write_xing", "0", "-id3v2_version", "0"});
        args.push_back(out.string());
        ASSERT_EQ(RunTool(args).exitCode, 0) << out;
        files.push_back(out);
    }
    ASSERT_EQ(RunTool({"convert", "-size", "60x40", "plasma:fractal", "-depth", "8", "tiff:" + (dir / "p.tif").string()})
                  .exitCode,
              0);
    ASSERT_EQ(RunTool({"tiff2pdf", "-o", (dir / "lf.pdf").string(), (dir / "p.tif").string()}).exitCode, 0);
    ASSERT_EQ(RunTool({"pdfunite", (dir / "lf.pdf").string(), (dir / "lf.pdf").string(), (dir / "crlf.pdf").string()})
                  .exitCode,
              0);
    // A PDF that holds a JPEG picture on a 512-byte boundary of its own: the
    // title, which comes before the picture, moves it there.
    const auto jpegPdf = [&](const std::string& title) {
        const fs::path out = dir / "picture.pdf";
        EXPECT_EQ(RunTool({"tiff2pdf", "-j", "-q", "80", "-t", title, "-o", out.string(), (dir / "p.tif").string()})
                      .exitCode,
                  0);
        return test::ReadWholeFile(out).find("\xFF\xD8\xFF");
    };
    const size_t unmoved = jpegPdf("t");
    ASSERT_NE(unmoved, std::string::npos);
    ASSERT_EQ(jpegPdf(std::string(1 + (kScanBlock - unmoved % kScanBlock) % kScanBlock, 't')) % kScanBlock, 0u);
    // An incremental update after the first end marker: one more object, its
    // cross-reference section and a trailer that points back to the first.
    {
        const std::string first = test::ReadWholeFile(dir / "lf.pdf");
        const size_t xref = first.rfind("startxref");
        ASSERT_NE(xref, std::string::npos);
        const std::string previous = first.substr(xref + 10, first.find_first_of("\r\n", xref + 10) - xref - 10);
        const size_t size = first.find("/Size ", first.rfind("trailer"));
        const int objects = std::stoi(first.substr(size + 6));
        char entry[32];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", first.size());
        const std::string object = std::to_string(objects) + " 0 obj\n<< /Producer (an update) >>\nendobj\n";
        const std::string update = object + "xref\n" + std::to_string(objects) + " 1\n" + entry + "trailer\n<< /Size " +
                                   std::to_string(objects + 1) + " /Root 1 0 R /Info " + std::to_string(objects) +
                                   " 0 R /Prev " + previous + " >>\nstartxref\n" +
                                   std::to_string(first.size() + object.size()) + "\n%%EOF\n";
        test::WriteWholeFile(dir / "update.pdf", first + update);
        const test::ToolResult info = RunTool({"pdfinfo", (dir / "update.pdf").string()});
        ASSERT_EQ(info.exitCode, 0) << info.output;
        ASSERT_NE(info.output.find("an update"), std::string::npos) << info.output;
    }
    // Each PDF before a sound, one after the random gap of a sound.
    files.insert(files.begin() + 2, dir / "lf.pdf");
    files.insert(files.begin() + 5, dir / "crlf.pdf");
    files.insert(files.begin() + 7, dir / "picture.pdf");
    files.insert(files.begin() + 9, dir / "update.pdf");
    files.push_back(dir / "lf.pdf");

    const std::vector<TLaid> laid = LayOut(files, dir / "sounds.img");
    fs::create_directory(dir / "saved");
    const std::map<int64_t, fs::path> saved = ScanAndSave(dir / "sounds.img", dir / "saved");
    for (const TLaid& l : laid) {
        SCOPED_TRACE(l.source.filename().string() + " at " + std::to_string(l.offset));
        const auto at = saved.find(l.offset / kScanBlock);
        ASSERT_NE(at, saved.end());
        EXPECT_EQ(fs::file_size(at->second), fs::file_size(l.source));
        EXPECT_EQ(Md5Of(at->second), Md5Of(l.source));
    }
    // What the gaps gave beside the laid files.
    size_t others = 0;
    for (const auto& [block, path] : saved) {
        if (std::any_of(laid.begin(), laid.end(), [&](const TLaid& l) { return l.offset / kScanBlock == block; }))
            continue;
        ++others;
        std::printf("  beside the laid files: %s, %ju bytes\n", path.filename().c_str(),
                    static_cast<uintmax_t>(fs::file_size(path)));
    }
    EXPECT_EQ(others, 0u);
}

struct TPhantoms {
    size_t files = 0;
    int64_t bytes = 0;
};

TPhantoms ScanForPhantoms(const fs::path& image, const char* what)
{
    RegisterSignatureScan();
    TImageDisk disk(image.string());
    TRecovery engine;
    // As the window scans: texts beside the signatures.
    engine.setOption(true, opt::textAnalyser);
    test::RunRawScan(engine, disk);
    TPhantoms found;
    for (const auto& f : test::FoundItems(engine)) {
        ++found.files;
        found.bytes += f.item->size;
        std::printf("  %s: %s at block %jd, %jd bytes\n", what, f.folder.c_str(), static_cast<intmax_t>(f.item->startBlock),
                    static_cast<intmax_t>(f.item->size));
    }
    std::printf("%s: %zu files, %jd bytes\n", what, found.files, static_cast<intmax_t>(found.bytes));
    return found;
}

// A file found here is a phantom: random data holds no file, and no member of
// the compressed data starts on a block.
TEST(CarvePhantoms, RandomAndCompressedDataGiveNextToNoFiles)
{
    if (!test::HaveTool("xz")) GTEST_SKIP() << "xz is missing";
    constexpr size_t kPhantomImageSize = size_t{64} << 20;
    test::TempDir dir;
    std::mt19937_64 random(59);
    std::string bytes(kPhantomImageSize, '\0');
    for (size_t i = 0; i < kPhantomImageSize; i += 8) {
        const uint64_t v = random();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    test::WriteWholeFile(dir / "random.img", bytes);

    // The gzip files of /usr/share, and xz of the first change logs they
    // hold. Only texts go into the xz: xz stores data it cannot shrink (a
    // document of compressed streams) as it is, with whatever texts lie in it.
    std::vector<fs::path> gzipped;
    std::error_code error;
    for (auto walk = fs::recursive_directory_iterator("/usr/share", fs::directory_options::skip_permission_denied,
                                                      error);
         walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (error) break;
        if (walk->is_regular_file(error) && walk->path().extension() == ".gz") gzipped.push_back(walk->path());
    }
    std::sort(gzipped.begin(), gzipped.end());
    std::string members;
    std::string firstMembers;
    const auto append = [&members](const std::string& member) {
        // A member that would start on a block is moved off it.
        if (members.size() % kScanBlock == 0) members += '\0';
        members += member;
    };
    for (const fs::path& path : gzipped) {
        if (members.size() >= kPhantomImageSize - (kPhantomImageSize >> 3)) break;
        const std::string member = test::ReadWholeFile(path);
        if (member.size() < 2 || member.compare(0, 2, "\x1F\x8B") != 0) continue;
        append(member);
        if (firstMembers.size() < (size_t{10} << 20) && path.filename().string().starts_with("changelog"))
            firstMembers += member;
    }
    ASSERT_GT(members.size(), kPhantomImageSize / 2) << "too few gzip files in /usr/share";
    test::WriteWholeFile(dir / "first.gz", firstMembers);
    const fs::path xz = dir / "texts.xz";
    ASSERT_EQ(RunTool({"sh", "-c", "gzip -dc < \"$0\" | xz -0 -c > \"$1\"", (dir / "first.gz").string(), xz.string()})
                  .exitCode,
              0);
    append(test::ReadWholeFile(xz).substr(0, kPhantomImageSize - members.size()));
    members.resize(kPhantomImageSize, '\0');
    test::WriteWholeFile(dir / "compressed.img", members);

    const TPhantoms inRandom = ScanForPhantoms(dir / "random.img", "random");
    const TPhantoms inCompressed = ScanForPhantoms(dir / "compressed.img", "compressed");
    EXPECT_LE(inRandom.files, 1u);
    EXPECT_LE(inCompressed.files, 1u);
    EXPECT_LE(inRandom.bytes + inCompressed.bytes, int64_t{1} << 20);
}

}  // namespace
}  // namespace vestrel
