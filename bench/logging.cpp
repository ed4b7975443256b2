// Logger throughput: a line the level filters out must cost no formatting,
// and a line that passes costs its formatting and one write to the log file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/common.h"
#include "core/logging.h"

namespace {

using namespace vestrel;

class TBenchObject final : public TBaseObject {
    VESTREL_FINAL_CLASS(TBenchObject)
};

// A logger at INFO with a file sink in a temporary folder.
class FileLogger {
public:
    FileLogger()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vestrel-bench-XXXXXX").string();
        if (mkdtemp(pattern.data())) folder_ = pattern;
        logger_.AddSink(std::make_unique<TTextFileLogSink>(TLogLevel::Debug, folder_ + "/bench_log.txt", false, false));
        logger_.SetLogLevel(TLogLevel::Info);
        previous_ = globalLogger;
        globalLogger = &logger_;
    }
    ~FileLogger()
    {
        globalLogger = previous_;
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    TLogger& logger() { return logger_; }

private:
    std::string folder_;
    TLogger logger_;
    TLogger* previous_ = nullptr;
};

void BM_FilteredOutLogFmt(benchmark::State& state)
{
    FileLogger file;
    std::string name = "some/file/name.jpg";
    for (auto _ : state) LogFmt(TLogLevel::Debug2, "item %s at offset %d, size %d", name, 123456789LL, 4096);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredOutLogFmt);

void BM_FilteredOutObjectLogFmt(benchmark::State& state)
{
    FileLogger file;
    TBenchObject object;
    for (auto _ : state) object.LogFmt(TLogLevel::Debug, "block %d read", 42);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredOutObjectLogFmt);

void BM_FileSinkLogFmt(benchmark::State& state)
{
    static FileLogger* file = nullptr;
    if (state.thread_index() == 0) file = new FileLogger;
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
