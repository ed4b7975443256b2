// SPDX-License-Identifier: GPL-3.0-or-later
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
//
// The second benchmark takes the main window (offscreen) with the same
// folder in its file table, once with the shipped check-box column and once
// with plain rows, and times what a user does there, each until the window
// has painted it: showing the folder, Select all (the menu command that
// Ctrl+A gives), the context menu, a click on a row (which ends the
// selection of all), and with plain rows a Shift+click on the last row after
// a click on the first. Its peer is the same sort of the names.
#include <benchmark/benchmark.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QTabWidget>
#include <QStackedWidget>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "benchimage.h"
#include "browsers/tablebrowser.h"
#include "core/config.h"
#include "core/lang.h"
#include "engine/recovery.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "wizard/mainwindow.h"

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

// The names and the sizes of the rows in files of their own, in the page
// cache, and sort of either into another file.
class TPeerSort {
public:
    TPeerSort() : files_("resultmodel")
    {
        std::ofstream nameList(names());
        std::ofstream sizeList(sizes());
        for (const TRow& row : Rows()) {
            nameList << row.name << '\n';
            sizeList << row.size << '\n';
        }
        nameList.close();
        sizeList.close();
        bench::WarmPageCache(names());
        bench::WarmPageCache(sizes());
    }
    std::filesystem::path names() const { return files_ / "names.txt"; }
    std::filesystem::path sizes() const { return files_ / "sizes.txt"; }
    bool sort(const std::filesystem::path& list, bool numeric) const
    {
        std::vector<std::string> args = {"env", "LC_ALL=C", "sort", "-s"};
        if (numeric) args.push_back("-n");
        args.insert(args.end(), {"-o", (files_ / "sorted.txt").string(), list.string()});
        return bench::Succeeds(args);
    }

private:
    bench::BenchFolder files_;
};

// The folder of every row, on the volume.
std::unique_ptr<TVolumeItem> MakeFolder(TVolume& volume)
{
    auto folder = std::make_unique<TDummyVolumeItem>("many", &volume, true);
    for (const TRow& row : Rows()) folder->addChild(new BenchResultItem(row.name, &volume, row.size, row.date, row.id));
    return folder;
}

void ResultTableBesideSort(benchmark::State& state)
{
    const TPeerSort peer;
    const std::filesystem::path names = peer.names();
    const std::filesystem::path sizes = peer.sizes();
    const auto peerSort = [&](const std::filesystem::path& list, bool numeric) {
        if (!peer.sort(list, numeric)) state.SkipWithError("sort failed");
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
            std::unique_ptr<TVolumeItem> folder = MakeFolder(volume);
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

// A configuration of its own (the program's defaults, with the check-box
// column as it ships or off) and the program's language files.
class TWindowSettings {
public:
    explicit TWindowSettings(bool checkBoxes) : folder_("resultview")
    {
        TConfigSources sources;
        sources.programFolder = folder_.path().string();
        sources.programName = "vestrel";
        sources.userConfigFolder = (folder_ / "user").string();
        sources.skipCheck = true;
        config_ = std::make_unique<TConfig>(sources);
        config_->SetValue("main", "useCheckBoxes", checkBoxes ? "true" : "false");
        globalConfig = config_.get();
        globalLanguage->setliffoldername("lang", {"-lang", "en"}, std::string(VESTREL_SOURCE_DIR) + "/resources/");
    }
    ~TWindowSettings() { globalConfig = nullptr; }
    TWindowSettings(const TWindowSettings&) = delete;
    TWindowSettings& operator=(const TWindowSettings&) = delete;

private:
    bench::BenchFolder folder_;
    std::unique_ptr<TConfig> config_;
};

// Runs the window's events until none waits: what an action changed is
// painted by then.
void Settle()
{
    for (int pass = 0; pass < 3; ++pass) QApplication::processEvents(QEventLoop::AllEvents);
}

// A press and release of the left button on the centre of the table's row
// (1 is the first item), with the modifiers.
void ClickRow(TRecoveryDrawGrid& grid, int32_t row, Qt::KeyboardModifiers modifiers)
{
    grid.scrollTo(grid.model()->index(row - 1, 1));
    Settle();
    const QPoint at = grid.visualRect(grid.model()->index(row - 1, 1)).center();
    const QPointF local(at);
    const QPointF global(grid.viewport()->mapToGlobal(at));
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, modifiers);
    QApplication::sendEvent(grid.viewport(), &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, modifiers);
    QApplication::sendEvent(grid.viewport(), &release);
}

void ResultWindowBesideSort(benchmark::State& state)
{
    const TPeerSort peer;
    std::map<std::string, std::vector<double>> seconds;
    bool allSelected = true, oneSelected = true, rangeSelected = true;
    int round = 0;
    for (auto _ : state) {
        for (; round < kRounds; ++round) {
            const auto peers = [&] {
                seconds["sort_names_s"].push_back(SecondsOf([&] {
                    if (!peer.sort(peer.names(), false)) state.SkipWithError("sort failed");
                }));
            };
            if (round % 2 == 1) peers();
            for (const bool checkBoxes : {true, false}) {
                const std::string kind = checkBoxes ? "ticks_" : "plain_";
                const TWindowSettings settings(checkBoxes);
                BenchResultVolume volume;
                std::unique_ptr<TVolumeItem> folder = MakeFolder(volume);
                TForm1 form;
                form.FormActivate();
                form.resize(1000, 800);
                form.PageControlWizardContent->setCurrentWidget(form.TabSheetWizardRecover);
                form.PageControlRecover->setCurrentWidget(form.TabSheetTable);
                form.updateToolbar();
                form.show();
                Settle();
                TRecoveryDrawGrid& grid = *form.NewFileListGrid;
                grid.setFocus();
                Settle();
                seconds[kind + "show_folder_s"].push_back(SecondsOf([&] {
                    form.setTableModel(std::make_unique<TVolumeTableModel>(form.Recovery.get(), folder.get(),
                                                                           &form.RecoveryItemIcons));
                    Settle();
                }));
                seconds[kind + "select_all_s"].push_back(SecondsOf([&] {
                    form.action("ActionSelectAll")->trigger();
                    Settle();
                }));
                allSelected = allSelected && grid.getSelectedCount() == kItems && form.SelectedCount == kItems;
                seconds[kind + "context_menu_s"].push_back(SecondsOf([&] {
                    form.PopupMenuBrowse->popup(grid.viewport()->mapToGlobal(QPoint(50, 50)));
                    Settle();
                    form.PopupMenuBrowse->hide();
                    Settle();
                }));
                seconds[kind + "click_row_s"].push_back(SecondsOf([&] {
                    ClickRow(grid, 3, Qt::NoModifier);
                    Settle();
                }));
                oneSelected = oneSelected && grid.getSelectedCount() == 1 && grid.isSelected(2);
                if (!checkBoxes) {
                    ClickRow(grid, 1, Qt::NoModifier);
                    Settle();
                    seconds[kind + "shift_click_last_s"].push_back(SecondsOf([&] {
                        ClickRow(grid, kItems, Qt::ShiftModifier);
                        Settle();
                    }));
                    rangeSelected = rangeSelected && grid.getSelectedCount() == kItems;
                }
                form.setTableModel(nullptr);
                form.hide();
                Settle();
            }
            if (round % 2 == 0) peers();
        }
    }
    if (!allSelected || !oneSelected || !rangeSelected) state.SkipWithError("the window selected other rows");
    const double sortNames = Median(seconds["sort_names_s"]);
    for (const auto& [name, values] : seconds) {
        state.counters[name] = Median(values);
        if (sortNames > 0 && !name.starts_with("sort_"))
            state.counters[name.substr(0, name.size() - 2) + "_to_sort"] = Median(values) / sortNames;
    }
}
BENCHMARK(ResultWindowBesideSort)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    // The window runs without a screen.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
