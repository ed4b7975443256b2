// The file table over one folder of 1,000,000 found items: building the
// table model (which sorts the folder by name), its row count and the cells
// of one screen (40 rows of 7 columns) at 100 places, beside LC_ALL=C sort
// of the same names as a peer. The two rows of one run are compared; the
// table should take at most twice as long as sort.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "benchimage.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"

namespace {

using namespace vestrel;

constexpr int32_t kItems = 1000000;
constexpr int32_t kScreenRows = 40;

class BenchResultVolume final : public TVolume {
public:
    BenchResultVolume() : TVolume(nullptr, nullptr) {}
    bool isAllocationBlockUsed(int64_t) override { return false; }
};

// Random names of 8 to 20 letters and digits with an extension; the same
// for one seed.
std::vector<std::string> MakeNames()
{
    std::mt19937_64 random(31);
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static const char* extensions[] = {".txt", ".jpg", ".doc", ".pdf", ".png", ".zip", ""};
    std::vector<std::string> names;
    names.reserve(kItems);
    for (int32_t i = 0; i < kItems; ++i) {
        std::string name(8 + random() % 13, ' ');
        for (char& c : name) c = letters[random() % (sizeof(letters) - 1)];
        names.push_back(name + extensions[random() % 7]);
    }
    return names;
}

const std::vector<std::string>& Names()
{
    static const std::vector<std::string> names = MakeNames();
    return names;
}

void TableModelOfAMillionItems(benchmark::State& state)
{
    int64_t cells = 0;
    for (auto _ : state) {
        state.PauseTiming();
        BenchResultVolume volume;
        auto folder = std::make_unique<TDummyVolumeItem>("many", &volume, true);
        for (const std::string& name : Names()) folder->addChild(new TDummyVolumeItem(name, &volume, false));
        state.ResumeTiming();
        // The model sorts the folder by the volume's order, by name.
        TVolumeTableModel table(nullptr, folder.get(), nullptr);
        const int32_t rows = table.getRowCount();
        std::string text;
        for (int32_t place = 0; place < 100; ++place) {
            const int32_t first = static_cast<int32_t>(int64_t{rows - kScreenRows} * place / 99);
            for (int32_t row = first; row < first + kScreenRows; ++row)
                for (int32_t column = 0; column < TVolumeTableModel::ColumnCount; ++column) {
                    table.getCellText(row, column, text);
                    cells += static_cast<int64_t>(!text.empty());
                }
        }
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
    state.counters["cells"] = static_cast<double>(cells);
}

void PeerSortOfTheNames(benchmark::State& state)
{
    bench::BenchFolder folder("resultmodel");
    const std::filesystem::path list = folder.path() / "names.txt";
    {
        std::ofstream out(list);
        for (const std::string& name : Names()) out << name << '\n';
    }
    bench::WarmPageCache(list);
    for (auto _ : state) {
        if (!bench::Succeeds({"env", "LC_ALL=C", "sort", "-o", (folder.path() / "sorted.txt").string(), list.string()})) {
            state.SkipWithError("sort failed");
            break;
        }
    }
}

BENCHMARK(TableModelOfAMillionItems)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PeerSortOfTheNames)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
