// The text analyser's speed: a raw scan with the matcher off and the text
// option on over an image of texts (the media fixture's, repeated with
// filler blocks between them) in MiB/s, beside the same scan without the
// text analyser, so that its own share shows; and the same over an image of
// long texts (long=1), where a run of plain text asks libmagic's tests of
// kinds for its first block only.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "benchimage.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/recoveryutils.h"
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

void BM_TextAnalyserScan(benchmark::State& state)
{
    const MadeImage& image = state.range(1) != 0 ? LongTextImage() : TextImage();
    if (!image.readyFor(state)) return;
    vestrel::RegisterSignatureScan();
    const bool withText = state.range(0) != 0;
    int64_t items = 0;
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
        engine.setDisk(nullptr);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(image.image())));
    state.counters["type_folders"] = static_cast<double>(items);
}
BENCHMARK(BM_TextAnalyserScan)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"text", "long"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
