// The file table over one folder of 1,000,000 found items, each user action
// on it timed beside LC_ALL=C sort of the same keys in the same round:
// - open: building the table model, which sorts the folder by name, and the
//   cells of one screen (40 rows of 7 columns) at 100 places;
// - sort by size, by date, by ID, by name descending and by name again;
// - tick all: the tick of the folder and every row, and the folder's state
//   read back from its rows, as the window does.
// Our side sorts the items in memory; sort reads the names (or the sizes,
// for the size row) from a file in the page cache and writes them sorted to
// another. Each round runs both sides, taking turns to go first; the
// counters are the medians of the rounds, in seconds, and each action's
// ratio to the peer's sort (of the sizes for the size row, of the names for
// the others).
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "benchimage.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"

namespace {

using namespace vestrel;
using vestrel::bench::Median;
using vestrel::bench::SecondsOf;

constexpr int32_t kItems = 1000000;
constexpr int32_t kScreenRows = 40;
constexpr int kRounds = 5;

class BenchResultVolume final : public TVolume {
public:
    BenchResultVolume() : TVolume(nullptr, nullptr) {}
    bool isAllocationBlockUsed(int64_t) override { return false; }
};

// A found file with the fields the columns sort by.
class BenchResultItem final : public TVolumeItem {
public:
    BenchResultItem(const std::string& name, TVolume* volume, int64_t size, uint32_t date, int64_t id)
        : TVolumeItem(name, volume, false), size_(size), date_(date), id_(id)
    {
    }
    int64_t getID() override { return id_; }
    uint32_t getDateModified() override { return date_; }
    int64_t calcSize() override { return size_; }
    int32_t readfileAt(void*, int32_t, int64_t) override { return 0; }
    bool addChildren(TBaseObject*) override { return false; }

private:
    int64_t size_;
    uint32_t date_;
    int64_t id_;
};

struct TRow {
    std::string name;
    int64_t size;
    uint32_t date;
    int64_t id;
};

// Random names of 8 to 20 letters and digits with an extension, sizes,
// dates and IDs; the same for one seed.
std::vector<TRow> MakeRows()
{
    std::mt19937_64 random(31);
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static const char* extensions[] = {".txt", ".jpg", ".doc", ".pdf", ".png", ".zip", ""};
    std::vector<TRow> rows;
    rows.reserve(kItems);
    for (int32_t i = 0; i < kItems; ++i) {
        std::string name(8 + random() % 13, ' ');
        for (char& c : name) c = letters[random() % (sizeof(letters) - 1)];
        rows.push_back({name + extensions[random() % 7], static_cast<int64_t>(random() % (1ull << 32)),
                        static_cast<uint32_t>(random()), static_cast<int64_t>(random() % 100000000)});
    }
    return rows;
}

const std::vector<TRow>& Rows()
{
    static const std::vector<TRow> rows = MakeRows();
    return rows;
}

// Sorts the folder by the column and order as a click on the header does.
void SortBy(TVolume& volume, TVolumeItem& folder, int32_t column, int32_t order)
{
    volume.sortColumn = column;
    volume.sortOrder = order;
    folder.sortChildren();
}

void TickAll(TVolumeItem& folder)
{
    folder.setChecked(true);
    const uint32_t count = folder.getChildCount(true);
    for (uint32_t i = 0; i < count; ++i) folder.getChild(i, true)->setChecked(true);
    uint32_t whole = 0;
    for (uint32_t i = 0; i < count; ++i) whole += folder.getChild(i, true)->isChecked() ? 1 : 0;
    folder.setCheckedMixed(whole != count);
}

void ResultTableBesideSort(benchmark::State& state)
{
    bench::BenchFolder files("resultmodel");
    const std::filesystem::path names = files / "names.txt";
    const std::filesystem::path sizes = files / "sizes.txt";
    {
        std::ofstream nameList(names);
        std::ofstream sizeList(sizes);
        for (const TRow& row : Rows()) {
            nameList << row.name << '\n';
            sizeList << row.size << '\n';
        }
    }
    bench::WarmPageCache(names);
    bench::WarmPageCache(sizes);
    const auto peerSort = [&](const std::filesystem::path& list, bool numeric) {
        std::vector<std::string> args = {"env", "LC_ALL=C", "sort", "-s"};
        if (numeric) args.push_back("-n");
        args.insert(args.end(), {"-o", (files / "sorted.txt").string(), list.string()});
        if (!bench::Succeeds(args)) state.SkipWithError("sort failed");
    };
    std::map<std::string, std::vector<double>> seconds;
    int64_t cells = 0;
    int round = 0;
    for (auto _ : state) {
        for (; round < kRounds; ++round) {
            const auto peers = [&] {
                seconds["sort_names_s"].push_back(SecondsOf([&] { peerSort(names, false); }));
                seconds["sort_sizes_s"].push_back(SecondsOf([&] { peerSort(sizes, true); }));
            };
            if (round % 2 == 1) peers();
            BenchResultVolume volume;
            auto folder = std::make_unique<TDummyVolumeItem>("many", &volume, true);
            for (const TRow& row : Rows())
                folder->addChild(new BenchResultItem(row.name, &volume, row.size, row.date, row.id));
            seconds["open_s"].push_back(SecondsOf([&] {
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
            }));
            seconds["by_size_s"].push_back(SecondsOf([&] { SortBy(volume, *folder, 2, 0); }));
            seconds["by_date_s"].push_back(SecondsOf([&] { SortBy(volume, *folder, 3, 0); }));
            seconds["by_id_s"].push_back(SecondsOf([&] { SortBy(volume, *folder, 4, 0); }));
            seconds["by_name_desc_s"].push_back(SecondsOf([&] { SortBy(volume, *folder, 1, 1); }));
            seconds["by_name_s"].push_back(SecondsOf([&] { SortBy(volume, *folder, 1, 0); }));
            seconds["tick_all_s"].push_back(SecondsOf([&] { TickAll(*folder); }));
            folder.reset();
            if (round % 2 == 0) peers();
        }
    }
    // The size row is held beside sort -n of the sizes, the others beside
    // sort of the names.
    const double sortNames = Median(seconds["sort_names_s"]);
    const double sortSizes = Median(seconds["sort_sizes_s"]);
    for (const auto& [name, values] : seconds) {
        state.counters[name] = Median(values);
        const double peer = name == "by_size_s" ? sortSizes : sortNames;
        if (peer > 0 && !name.starts_with("sort_"))
            state.counters[name.substr(0, name.size() - 2) + "_to_sort"] = Median(values) / peer;
    }
    state.counters["cells"] = static_cast<double>(cells);
}
BENCHMARK(ResultTableBesideSort)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
