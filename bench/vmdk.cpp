// SPDX-License-Identifier: GPL-3.0-or-later
// 1 MiB reads of a 1 GiB monolithicSparse VMDK file of random data through
// the VMDK disk, beside qemu-img reading the same file into its null driver
// in the same run. Both read the file from the page cache.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "benchimage.h"
#include "disks/vmdkdisk.h"

namespace {

using vestrel::bench::ChunkSize;
using vestrel::bench::ImageSize;
using vestrel::bench::RunProgram;
using vestrel::bench::RunResult;
using vestrel::bench::WarmPageCache;

// The random image converted by qemu-img, made once; empty when qemu-img
// is missing or fails.
const std::filesystem::path& SparseVmdk()
{
    static vestrel::bench::BenchImage raw("vmdkraw", 13);
    static const std::filesystem::path vmdk = [] {
        std::filesystem::path path = raw.path();
        path.replace_extension(".vmdk");
        if (RunProgram({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=monolithicSparse",
                        raw.path().string(), path.string()}) != RunResult::Succeeded)
            return std::filesystem::path();
        return path;
    }();
    static const struct Remover {
        ~Remover()
        {
            if (!vmdk.empty()) std::filesystem::remove(vmdk);
        }
    } remover;
    return vmdk;
}

void BM_VmdkDiskRead1MiB(benchmark::State& state)
{
    if (SparseVmdk().empty()) {
        state.SkipWithError("qemu-img could not make the VMDK file");
        return;
    }
    WarmPageCache(SparseVmdk());
    vestrel::TVmdkDisk disk(SparseVmdk().string());
    std::vector<uint8_t> buffer(ChunkSize);
    const uint32_t blocks = ChunkSize / 512;
    for (auto _ : state) {
        for (int64_t block = 0; block < disk.getBlockCount(); block += blocks) {
            if (!disk.readBlocks(blocks, buffer.data(), block)) {
                state.SkipWithError("read failed");
                return;
            }
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * ImageSize);
}
BENCHMARK(BM_VmdkDiskRead1MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_QemuImgConvertToNull(benchmark::State& state)
{
    if (SparseVmdk().empty()) {
        state.SkipWithError("qemu-img could not make the VMDK file");
        return;
    }
    WarmPageCache(SparseVmdk());
    for (auto _ : state) {
        const RunResult result =
            RunProgram({"qemu-img", "convert", "-n", "-f", "vmdk", SparseVmdk().string(), "--target-image-opts",
                        "driver=null-co,size=" + std::to_string(ImageSize)});
        if (result != RunResult::Succeeded) {
            state.SkipWithError(result == RunResult::NotStarted ? "qemu-img not found" : "qemu-img failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * ImageSize);
}
BENCHMARK(BM_QemuImgConvertToNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
