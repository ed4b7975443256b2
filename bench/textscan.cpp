// SPDX-License-Identifier: GPL-3.0-or-later
// The text analyser's speed: a raw scan with the matcher off and the text
// option on over an image of texts (the media fixture's, repeated with
// filler blocks between them) in MiB/s, beside the same scan without the
// text analyser, so that its own share shows; and the same over an image of
// long texts (long=1), whose kind is asked once a text. The image of texts repeats the same
// blocks, which the classifier answers from what it keeps; the image of
// this machine's headers (BM_TextAnalyserScanHeaders) holds texts that
// differ, each of them asked of libmagic. "findings" is a digest of the
// found files' names, types and sizes, to compare two builds by.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "benchimage.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/recoveryutils.h"
#include "engine/volumes.h"
#include "signatures/registration.h"

namespace {

namespace fs = std::filesystem;
using vestrel::bench::MadeImage;
using vestrel::bench::Output;
using vestrel::bench::RunProgram;
using vestrel::bench::RunResult;

constexpr int64_t kImageBytes = 32 << 20;

// The fixture's text image repeated to 32 MiB, every copy followed by a
// block of random bytes.
const MadeImage& TextImage()
{
    static const MadeImage image("textscan", "text.img", [](const auto& folder, const fs::path& path) {
        const std::string script = std::string(VESTREL_SOURCE_DIR) + "/tests/fixtures/carve_media.sh";
        const fs::path made = folder.path() / "media";
        if (RunProgram({"bash", script, made.string()}, Output::Silent) != RunResult::Succeeded) return false;
        std::ifstream in(made / "text.img", std::ios::binary);
        const std::string texts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string noise(512, '\0');
        for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) >> 3);
        std::ofstream out(path, std::ios::binary);
        for (int64_t written = 0; written < kImageBytes; written += static_cast<int64_t>(texts.size() + noise.size()))
            out << texts << noise;
        return static_cast<bool>(out);
    });
    return image;
}

// Long texts: each of the fixture's texts in one encoding (ASCII prose,
// Latin-1, UTF-8) grown to 256 KiB, a zero block after each, to 32 MiB.
const MadeImage& LongTextImage()
{
    static const MadeImage image("textscan_long", "longtext.img", [](const auto&, const fs::path& path) {
        const std::string line = "The quick brown fox jumps over the lazy dog near the riverbank every morning.\n";
        const std::string pieces[] = {line, "Caf\xe9 cr\xe8me br\xfbl\xe9" "e, na\xefve fa\xe7" "ade. " + line,
                                      "Caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9" "e. " + line};
        std::ofstream out(path, std::ios::binary);
        int64_t written = 0;
        for (size_t n = 0; written < kImageBytes; ++n) {
            std::string text;
            while (text.size() < (256u << 10)) text += pieces[n % 3];
            text.resize(256u << 10);
            out << text << std::string(512, '\0');
            written += static_cast<int64_t>(text.size() + 512);
        }
        return static_cast<bool>(out);
    });
    return image;
}

// The headers of /usr/include in name order, each padded to whole blocks
// and followed by a zero block, to 4 MiB: every block of a header is asked
// of libmagic, a millisecond each.
const MadeImage& HeaderImage()
{
    static const MadeImage image("textscan_headers", "headers.img", [](const auto&, const fs::path& path) {
        std::vector<fs::path> headers;
        std::error_code error;
        for (fs::recursive_directory_iterator walk("/usr/include", error), end; !error && walk != end;
             walk.increment(error))
            if (walk->is_regular_file(error) && walk->path().extension() == ".h") headers.push_back(walk->path());
        std::sort(headers.begin(), headers.end());
        std::ofstream out(path, std::ios::binary);
        int64_t written = 0;
        constexpr int64_t imageBytes = kImageBytes / 8;
        for (size_t i = 0; i < headers.size() && written < imageBytes; ++i) {
            std::ifstream in(headers[i], std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.empty()) continue;
            text.resize((text.size() + 511) / 512 * 512 + 512, '\0');
            out << text;
            written += static_cast<int64_t>(text.size());
        }
        return written >= imageBytes && static_cast<bool>(out);
    });
    return image;
}

// What the scan found: the number of files and a digest of their names,
// types and sizes in tree order.
void AddFindings(vestrel::TVolumeItem* item, int64_t& files, uint32_t& digest)
{
    for (uint32_t i = 0; i < item->getChildCount(true); ++i) {
        vestrel::TVolumeItem* child = item->getChild(i, true);
        if (child->getChildCount(true) == 0) {
            ++files;
            const std::string line = child->name + "|" + child->mimeType + "|" + std::to_string(child->calcSize());
            for (const char c : line) digest = (digest ^ static_cast<uint8_t>(c)) * 16777619u;
        }
        AddFindings(child, files, digest);
    }
}

void ScanTexts(benchmark::State& state, const MadeImage& image)
{
    if (!image.readyFor(state)) return;
    vestrel::RegisterSignatureScan();
    const bool withText = state.range(0) != 0;
    int64_t items = 0;
    int64_t files = 0;
    uint32_t digest = 2166136261u;
    for (auto _ : state) {
        vestrel::TImageDisk disk(image.image().string());
        vestrel::TRecovery engine;
        engine.setDisk(&disk);
        engine.scanType = vestrel::TScanType::scanLostFiles;
        engine.fileSystems = vestrel::FileSystemBit(vestrel::TFileSystemType::Raw);
        engine.setOption(false, vestrel::opt::UseSigMatcherInRawAnalyser);
        engine.setOption(withText, vestrel::opt::textAnalyser);
        engine.doScan();
        items = engine.getRootItem() ? engine.getRootItem()->getChildCount(true) : 0;
        state.PauseTiming();
        files = 0;
        digest = 2166136261u;
        if (engine.getRootItem()) AddFindings(engine.getRootItem(), files, digest);
        state.ResumeTiming();
        engine.setDisk(nullptr);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(image.image())));
    state.counters["type_folders"] = static_cast<double>(items);
    state.counters["found"] = static_cast<double>(files);
    char label[32];
    std::snprintf(label, sizeof label, "findings=%08x", digest);
    state.SetLabel(label);
}

void BM_TextAnalyserScan(benchmark::State& state)
{
    ScanTexts(state, state.range(1) != 0 ? LongTextImage() : TextImage());
}
BENCHMARK(BM_TextAnalyserScan)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"text", "long"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_TextAnalyserScanHeaders(benchmark::State& state) { ScanTexts(state, HeaderImage()); }
BENCHMARK(BM_TextAnalyserScanHeaders)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("text")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
