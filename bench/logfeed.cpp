// SPDX-License-Identifier: GPL-3.0-or-later
// A worker's 100,000 log lines into the log file, with and without the
// window's log feed beside it. The feed only appends to a queue that the main
// thread drains every 100 ms, so the worker should slow by far less than half:
// compare the two rows of one run.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "benchlog.h"
#include "core/logging.h"
#include "wizard/logfeed.h"

namespace {

using namespace vestrel;

constexpr int kLines = 100000;

void WorkerLines(benchmark::State& state, bool withFeed)
{
    int64_t delivered = 0;
    for (auto _ : state) {
        bench::TFileLog file;
        std::optional<TLogFeed> feed;
        if (withFeed) {
            // What the window does with a line on the main thread: keep it.
            feed.emplace([&](TLogLevel, const std::string& text) { delivered += static_cast<int64_t>(text.size() > 0); });
            file.logger().AddSink(feed->makeSink(TLogLevel::Info));
        }
        std::atomic<bool> done{false};
        double seconds = 0;
        std::thread worker([&] {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kLines; ++i) LogFmt(TLogLevel::Info, "TScanRecoveryThread > block %d of %s read", i, "disk");
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            done = true;
        });
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(TLogFeed::DrainIntervalMs));
            if (feed) feed->drain();
        }
        worker.join();
        if (feed) feed->drain();
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
    if (withFeed) state.counters["delivered"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kAvgIterations);
}

void BM_WorkerLinesFileOnly(benchmark::State& state) { WorkerLines(state, false); }
void BM_WorkerLinesFileAndWindowFeed(benchmark::State& state) { WorkerLines(state, true); }
BENCHMARK(BM_WorkerLinesFileOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WorkerLinesFileAndWindowFeed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv)
{
    // The feed's timer needs an application object; the benchmark drains by hand.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
