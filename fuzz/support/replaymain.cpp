// SPDX-License-Identifier: GPL-3.0-or-later
// Replays inputs through a harness outside libFuzzer: every file named on the
// command line, and every file below each folder named, once each. The g++
// sanitizer build runs the committed regressions and the seeds this way.
//   fuzzreplay_<name> [--time-bound=SECONDS] INPUT...
// With a time bound, every input named after it must replay within that
// many seconds: an input that once made a walk slow stays a finding until
// the walk is fast again. Exits 1 when one takes longer.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr const char kTimeBoundOption[] = "--time-bound=";

// Answers the milliseconds the harness took over the file.
long long Replay(const std::filesystem::path& file)
{
    // Read in one piece: byte by byte, a Debug build spends longer on a
    // volume of 1 MiB than the harness does.
    std::vector<uint8_t> bytes(std::filesystem::file_size(file));
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    const auto start = std::chrono::steady_clock::now();
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    size_t inputs = 0;
    size_t slow = 0;
    long long boundMs = 0;  // 0: no bound
    const auto replayTimed = [&](const std::filesystem::path& file) {
        const long long ms = Replay(file);
        ++inputs;
        if (boundMs > 0 && ms > boundMs) {
            std::printf("slow: %s took %lld ms, over the bound of %lld ms\n", file.c_str(), ms, boundMs);
            ++slow;
        }
    };
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kTimeBoundOption, sizeof kTimeBoundOption - 1) == 0) {
            boundMs = std::atoll(argv[i] + sizeof kTimeBoundOption - 1) * 1000;
            continue;
        }
        const std::filesystem::path arg = argv[i];
        if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(arg))
                if (entry.is_regular_file()) replayTimed(entry.path());
        } else if (std::filesystem::is_regular_file(arg)) {
            replayTimed(arg);
        }
    }
    std::printf("replayed %zu inputs, %zu over their time bound\n", inputs, slow);
    return slow == 0 ? 0 : 1;
}
