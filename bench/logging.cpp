// SPDX-License-Identifier: GPL-3.0-or-later
// Logger throughput: a line the level filters out must cost no formatting,
// and a line that passes costs its formatting and one write to the log file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "benchlog.h"
#include "core/baseobject.h"
#include "core/logging.h"

namespace {

using namespace vestrel;

class TBenchObject final : public TBaseObject {
    VESTREL_FINAL_CLASS(TBenchObject)
};

void BM_FilteredOutLogFmt(benchmark::State& state)
{
    bench::TFileLog file;
    std::string name = "some/file/name.jpg";
    for (auto _ : state) LogFmt(TLogLevel::Debug2, "item %s at offset %d, size %d", name, 123456789LL, 4096);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredOutLogFmt);

void BM_FilteredOutObjectLogFmt(benchmark::State& state)
{
    bench::TFileLog file;
    TBenchObject object;
    for (auto _ : state) object.LogFmt(TLogLevel::Debug, "block %d read", 42);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredOutObjectLogFmt);

void BM_FileSinkLogFmt(benchmark::State& state)
{
    static bench::TFileLog* file = nullptr;
    if (state.thread_index() == 0) file = new bench::TFileLog;
    std::string name = "some/file/name.jpg";
    for (auto _ : state) LogFmt(TLogLevel::Info, "item %s at offset %d, size %d", name, 123456789LL, 4096);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete file;
        file = nullptr;
    }
}
BENCHMARK(BM_FileSinkLogFmt)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
