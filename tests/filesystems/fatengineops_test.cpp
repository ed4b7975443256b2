// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's item wipe, folder report and item search on real FAT images:
// wipes on a loop device checked by image diffs and by mcopy, refused while the
// device is mounted; reports and searches checked against mdir.
#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "core/streams.h"
#include "core/textreader.h"
#include "core/texts.h"
#include "disks/blockdevicedisk.h"
#include "engine/enginetest.h"
#include "engine/recovery.h"
#include "engine/recoverytestsupport.h"
#include "fattest.h"
#include "filesystems/registration.h"
#include "support/loopdevice.h"
#include "support/writablefiledisk.h"

namespace vestrel::test {
namespace {

namespace fs = std::filesystem;

// Every directory of an image as mdir lists it: its path below "::" and the
// names of its entries with their sizes (-1 for a folder).
using TListing = std::map<std::string, std::map<std::string, int64_t>>;

// Each "Directory for" line opens a folder and the entry lines after it belong to that folder. A
// failing mdir is only recorded as a test failure; whatever it printed is still parsed and
// returned.
TListing MdirListing(const fs::path& image)
{
    const ToolResult mdir = RunMtools({"mdir", "-/", "-a", "-i", image.string(), "::/"});
    EXPECT_EQ(mdir.exitCode, 0) << mdir.output;
    const std::regex directory("^Directory for ::(.*)$");
    // The groups are the short name, the size or <DIR>, and the long name after the time. "README
    // TXT   1234 2024-01-02  10:00" gives "README   TXT", "1234" and an empty third group. Lines
    // without a date and time, such as the totals, match neither pattern and are passed over.
    const std::regex entry(R"(^(.*?) +(<DIR>|\d+) +\d{4}-\d\d-\d\d +\d{1,2}:\d\d *(.*)$)");
    TListing listing;
    std::string current;
    std::stringstream lines(mdir.output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, directory)) {
            current = m[1].str();
            // Naming the key alone creates it, so a folder without files still takes part in the
            // comparison.
            listing[current];
        } else if (std::regex_match(line, m, entry)) {
            std::string name = m[3].str();
            if (name.empty()) {
                // Only the short name: "NAME     EXT" is NAME.EXT.
                std::stringstream parts(m[1].str());
                std::string base, extension;
                parts >> base >> extension;
                name = extension.empty() ? base : base + "." + extension;
            }
            if (name == "." || name == "..") continue;
            listing[current][name] = m[2].str() == "<DIR>" ? -1 : std::stoll(m[2].str());
        }
    }
    return listing;
}

fs::path ReportImage() { return FixturePath("report_tree", "report.img"); }

// Shares one engine among the helpers and tests. The engine works on a disk it is handed from
// outside, so a test whose disk lives in a local variable or in a disk manager has to call
// setDisk(nullptr) before that disk goes away.
class FatEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterFileSystems();
        engine_.setListener(&listener_);
    }
    // Runs before any member is destroyed, also after a failed ASSERT, so the engine has let go of
    // the disk by the time its owner is destroyed.
    void TearDown() override { engine_.setDisk(nullptr); }

    // The ASSERT macros need a function that returns void. A failure ends this helper, not the
    // test that called it.
    void open(TDisk* disk)
    {
        ASSERT_TRUE(engine_.setDisk(disk));
        engine_.openDiskAsVolume(true);
        ASSERT_TRUE(engine_.AnalyseVolume && engine_.AnalyseVolume->rootItem);
        ASSERT_EQ(engine_.AnalyseVolume->kindCode, kind::FAT);
    }
    TVolumeItem* root() { return engine_.getRootItem(); }
    void openReportImage()
    {
        imageDisk_ = std::make_unique<TImageDisk>(ReportImage().string());
        open(imageDisk_.get());
    }

    std::unique_ptr<TImageDisk> imageDisk_;

    // Replaces the translated texts by fixed ones, so the tests can search reports for exact
    // strings whatever the language.
    class TListener : public TRecordingListener {
    public:
        void RecoveryTranslate(const std::string& key, std::string& text) override
        {
            // ParseTextReport recognises a folder's heading by this "Content of " text; the two
            // must change together. Other keys come back as their own text.
            text = key == "ContentOfFolder" ? "Content of %s" : key;
            // The counting lines get a place for their number: "wipe_files" becomes "wipe_files
            // %d" and is printed as "wipe_files 3". "wipe_fileentry" does not end in "files" and
            // gets its own format below.
            if (key.starts_with("wipe_") && (key.ends_with("files") || key.ends_with("folders"))) text = key + " %d";
            if (key == "wipe_fileentry") text = "file %s %d %s %s";
            if (key == "wipe_folderentry") text = "folder %s %s %s";
        }
    } listener_;
    TRecovery engine_;
};

// ---- Folder report --------------------------------------------------------------

// The report's text form read back: folder name -> file name -> size column.
std::map<std::string, std::map<std::string, std::string>> ParseTextReport(const std::string& text)
{
    // Keyed by the folder's bare name, not its path, so two folders of one name would share an
    // entry.
    std::map<std::string, std::map<std::string, std::string>> folders;
    std::string current;
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The report ends its lines with CR LF and getline removes only the LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("Content of ")) {
            // "Content of " has 11 characters; the rest of the line is the folder's name.
            current = line.substr(11);
            folders[current];
            continue;
        }
        // Five columns joined by ",  "; a name may hold the separator itself.
        std::vector<std::string> columns;
        std::string rest = line;
        // Splits from the right, because only the first column can hold the separator. "a,  b.txt,
        // 1.46K,  File,  date,  id" leaves "a,  b.txt" in rest and puts the size, type, date and
        // ID into columns, in that order since each is inserted at the front.
        for (int i = 0; i < 4; ++i) {
            const size_t at = rest.rfind(",  ");
            if (at == std::string::npos) break;
            columns.insert(columns.begin(), rest.substr(at + 3));
            rest = rest.substr(0, at);
        }
        // Lines with fewer than four separators are not rows, and rows before the first heading
        // have no folder to go to.
        if (columns.size() != 4 || current.empty()) continue;
        // For a text of spaces only, find_last_not_of gives npos, and npos + 1 is 0, so the whole
        // text is erased.
        auto trim = [](std::string s) { return s.erase(s.find_last_not_of(' ') + 1); };
        if (trim(columns[1]) != "File") continue;
        folders[current][trim(rest)] = trim(columns[0]);
    }
    return folders;
}

// The last argument of doCreateFolderReport chooses the form: false gives the text form that
// ParseTextReport reads, true the HTML of the next test.
TEST_F(FatEngine, FolderReportListsWhatMdirLists)
{
    openReportImage();
    TMemoryStream stream;
    TTextReaderWriter writer(&stream, false);
    TVolumeItemList list(1);
    list.PushBack(root());
    engine_.doCreateFolderReport(list, &writer, "Report", "end", false);
    const auto report = ParseTextReport(stream.DataAsString());

    std::map<std::string, std::map<std::string, std::string>> expected;
    for (const auto& [path, entries] : MdirListing(ReportImage())) {
        // Brings mdir's paths to the report's headings: "/" becomes the root item's name and
        // "/Docs/Letters" becomes "Letters". Folders of one name are merged here just as
        // ParseTextReport merges them.
        const std::string folder = path == "/" ? root()->name : fs::path(path).filename().string();
        auto& files = expected[folder];
        for (const auto& [name, size] : entries)
            if (size >= 0) files[name] = SizeToText(static_cast<uint64_t>(size));
    }
    EXPECT_EQ(report, expected) << stream.DataAsString();
    // Keeps the comparison from passing on two nearly empty listings.
    ASSERT_GE(expected.size(), 6u);

    // Each folder's files come before its subfolders' headings.
    const std::string text = stream.DataAsString();
    EXPECT_LT(text.find("LETTER.DOC"), text.find("Content of mydocs"));
    EXPECT_LT(text.find("README.TXT"), text.find("Content of Docs"));
}

TEST_F(FatEngine, FolderReportHtmlCellsHoldTheNamesAndSizes)
{
    openReportImage();
    TMemoryStream stream;
    TTextReaderWriter writer(&stream, false);
    TVolumeItemList list(1);
    list.PushBack(root());
    engine_.doCreateFolderReport(list, &writer, "Report", "end", true);
    // An independent HTML parser undoes the escaping. Character data may arrive in several pieces,
    // so the script appends to the open cell until its end tag. It prints one cell per line, which
    // the loop below reads back.
    const std::string script = R"(
import html.parser, sys
class P(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.cells, self.cell = [], None
    def handle_starttag(self, tag, attrs):
        if tag == 'td': self.cell = ''
    def handle_endtag(self, tag):
        if tag == 'td': self.cells.append(self.cell); self.cell = None
    def handle_data(self, data):
        if self.cell is not None: self.cell += data
p = P()
p.feed(sys.stdin.buffer.read().decode('utf-8'))
sys.stdout.buffer.write('\n'.join(p.cells).encode('utf-8'))
)";
    const ToolResult parsed = RunToolWithInput({"python3", "-c", script}, stream.DataAsString());
    ASSERT_EQ(parsed.exitCode, 0) << parsed.output;
    std::vector<std::string> cells;
    std::stringstream lines(parsed.output);
    for (std::string line; std::getline(lines, line);) cells.push_back(line);
    // A file row: name, size, "File", date, ID.
    std::multiset<std::pair<std::string, std::string>> rows;
    // The type cell is the third of its row: if cells[5] is "File", cells[3] is the name and
    // cells[4] the size. Starting at 2 keeps the unsigned i - 2 from wrapping around.
    for (size_t i = 2; i < cells.size(); ++i)
        if (cells[i] == "File") rows.emplace(cells[i - 2], cells[i - 1]);
    // A multiset, since files in different folders may share name and size and each must have its
    // own row. Which folder a row belongs to is left to the text report's test.
    std::multiset<std::pair<std::string, std::string>> expected;
    for (const auto& [path, entries] : MdirListing(ReportImage()))
        for (const auto& [name, size] : entries)
            if (size >= 0) expected.emplace(name, SizeToText(static_cast<uint64_t>(size)));
    EXPECT_EQ(rows, expected);
    EXPECT_TRUE(rows.count({"Tom & Jerry's notes.txt", "1.46K"})) << "& and ' come back as text";
}

// ---- Save --------------------------------------------------------------------------

// The live regular files of an image as fls lists them (path -> inode),
// without the file system's own entries.
std::map<std::string, std::string> FlsFiles(const fs::path& image)
{
    const ToolResult result = RunTool({"fls", "-r", "-p", "-u", "-F", image.string()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // Takes regular files only, with the inode that icat needs later and the path after the tab.
    static const std::regex line(R"(^r/r (\d+):\t(.*)$)");
    std::map<std::string, std::string> files;
    std::stringstream lines(result.output);
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (std::regex_match(text, m, line) && !m[2].str().starts_with("$") &&
            !m[2].str().ends_with("(Volume Label Entry)"))
            files[m[2].str()] = m[1].str();
    }
    return files;
}

TEST_F(FatEngine, SavingTheRootsItemsIntoAFolderNotYetMadeSavesEveryFileFlsLists)
{
    openReportImage();
    // What the table of the volume's root selects: its files and folders,
    // the files landing in the save folder itself.
    if (root()->getChildCount(true) == 0) root()->addChildren(nullptr);
    TVolumeItemList list(16);
    for (uint32_t i = 0; i < root()->getChildCount(true); ++i) list.PushBack(root()->getChild(i, true));
    ASSERT_GE(list.Count(), 5u);
    TempDir temp;
    // Neither "saved" nor "here" exists yet, so the engine has to create both levels.
    const fs::path target = temp / "saved" / "here";
    engine_.SavePath = target.string();
    engine_.doSave(list);
    EXPECT_EQ(engine_.FSaveParams->errorCount, 0);

    const auto listed = FlsFiles(ReportImage());
    ASSERT_GE(listed.size(), 9u);
    std::set<std::string> saved;
    for (const auto& entry : fs::recursive_directory_iterator(target))
        if (entry.is_regular_file()) saved.insert(fs::relative(entry.path(), target).string());
    std::set<std::string> expected;
    for (const auto& [path, inode] : listed) {
        expected.insert(path);
        const ToolResult icat = RunTool({"icat", ReportImage().string(), inode});
        ASSERT_EQ(icat.exitCode, 0) << path;
        // Compared inside EXPECT_TRUE so that a mismatch prints the path and not the contents of
        // both files.
        EXPECT_TRUE(ReadWholeFile(target / path) == icat.output) << path << " differs from what icat reads";
    }
    // Comparing whole sets also catches files that were saved but that fls does not list.
    EXPECT_EQ(saved, expected);
}

// ---- Item search -------------------------------------------------------------------

TEST_F(FatEngine, PlainSearchFindsTheMdirNamesThatContainTheText)
{
    openReportImage();
    const ToolResult bare = RunMtools({"mdir", "-/", "-b", "-a", "-i", ReportImage().string(), "::/"});
    ASSERT_EQ(bare.exitCode, 0) << bare.output;
    std::vector<std::string> paths;
    std::stringstream lines(bare.output);
    for (std::string line; std::getline(lines, line);) {
        // Turns "::/Docs/" into "/Docs", the form getFullPath is compared in. The size check keeps
        // a lone "/" from becoming empty.
        if (line.starts_with("::")) line = line.substr(2);
        if (line.size() > 1 && line.back() == '/') line.pop_back();
        if (!line.empty()) paths.push_back(line);
    }
    ASSERT_GE(paths.size(), 12u);

    // The texts mix upper and lower case, letters outside ASCII and "(1)", whose brackets must
    // match literally and not act as a pattern.
    for (const std::string text : {"doc", "TXT", "e", "ü", "Ü", "日本", "&", "(1)", "zzz"}) {
        SCOPED_TRACE(text);
        std::set<std::string> expected;
        // Only the last part of the path is searched: for "doc", "/Docs" is expected but
        // "/Docs/a.txt" is not.
        for (const std::string& path : paths)
            if (AsciiLowerCase(fs::path(path).filename().string()).find(AsciiLowerCase(text)) != std::string::npos)
                expected.insert(path);
        // The same engine runs all the searches, so the set comparison also fails if hits of an
        // earlier text stay in the results folder.
        engine_.doSearchItems(text);
        std::set<std::string> found;
        TVolumeItem* results = engine_.FSearchResultsFolder;
        ASSERT_NE(results, nullptr);
        for (uint32_t i = 0; i < results->getChildCount(true); ++i)
            found.insert(results->getChild(i, true)->getFullPath());
        EXPECT_EQ(found, expected);
    }
}

// ---- Item wipe ---------------------------------------------------------------------

// A copy of a FAT image with deleted files and a deleted folder on a loop
// device, with what mtools reads from it before anything is wiped.
class FatWipeOnDevice : public FatEngine {
protected:
    // Takes both records, the raw bytes and the files mcopy extracts, while the image is still a
    // plain file that no loop device or engine has touched.
    void SetUp() override
    {
        FatEngine::SetUp();
        image_ = CopyImage(dir_, "fat16_512_s4");
        before_ = ReadWholeFile(image_);
        fs::create_directories(dir_ / "before");
        const ToolResult copied =
            RunMtools({"mcopy", "-s", "-n", "-i", image_.string(), "::/*", (dir_ / "before").string()});
        ASSERT_EQ(copied.exitCode, 0) << copied.output;
    }

    // Finds the loop device among the machine's disks by its device path, as a user would pick a
    // real disk. Needs loop_ to be set. The result comes from manager_ and must not be used after
    // manager_ is reset or this is called again; it is null if the scan does not list the device.
    TWinDisk* machineDisk()
    {
        manager_.emplace();
        manager_->scanForDisks();
        manager_->scanForPartitions();
        for (int32_t i = 0; i < manager_->getDiskCount(); ++i) {
            auto* disk = dynamic_cast<TWinDisk*>(manager_->getDisk(i));
            if (disk && disk->getDevicePath() == loop_->device()) return disk;
        }
        return nullptr;
    }

    // The deleted items of the root; a deleted folder stands for its children.
    TVolumeItemList deletedItems()
    {
        TVolumeItemList list(4);
        if (root()->getChildCount(true) == 0) root()->addChildren(nullptr);
        for (uint32_t i = 0; i < root()->getChildCount(true); ++i) {
            TVolumeItem* item = root()->getChild(i, true);
            if (item->isDeleted()) list.PushBack(item);
        }
        return list;
    }

    std::string wipeWithReport(TVolumeItemList& list)
    {
        TMemoryStream report;
        TWipeParams& params = *engine_.FWipeParams;
        params.createWipeReport = true;
        params.reportStream = &report;
        engine_.doWipe(list);
        // The engine's parameters outlive the local stream, so the pointer is cleared before the
        // stream is destroyed.
        params.reportStream = nullptr;
        return report.DataAsString();
    }

    // Members are destroyed in reverse order: the manager goes before the loop device, and that
    // before the directory that holds its image.
    TempDir dir_;
    fs::path image_;
    std::string before_;
    std::optional<TLoopDevice> loop_;
    std::optional<TWinDiskManager> manager_;
};

// The byte ranges a wipe of the deleted item may change: its entries (all
// but the deletion mark) and the clusters its data had.
void AllowedRanges(TFATVolumeItem& item, const TFATVolume& volume, std::vector<std::pair<int64_t, int64_t>>& ranges)
{
    // Ranges include their start and exclude their end. An entry has 32 bytes and its first is the
    // deletion mark, so an entry at offset 1000 allows 1001 to 1031. Each long-name entry is
    // treated the same way.
    ranges.emplace_back(item.entryDiskOffset + 1, item.entryDiskOffset + 32);
    for (int64_t ofs : item.longNameDiskOffsets) ranges.emplace_back(ofs + 1, ofs + 32);
    // Data clusters are numbered from 2; an item with a lower number, such as an empty file, has
    // no data to wipe.
    if (item.dataCluster < 2) return;
    const int64_t cs = volume.clusterSize();
    // Rounds up to whole clusters: with clusters of 2048 bytes, a file of 20000 bytes takes (20000
    // + 2047) / 2048 = 10. A FAT folder's entry records size 0, so a folder is counted as one
    // cluster.
    const int64_t clusters = item.isContainer() ? 1 : (item.size + cs - 1) / cs;
    const int64_t start = volume.clusterOffset(item.dataCluster);
    // Treats the clusters as one unbroken run from the first, as a deleted file's chain is no
    // longer in the FAT.
    ranges.emplace_back(start, start + clusters * cs);
}

TEST_F(FatWipeOnDevice, DeletedItemsLoseOnlyTheirEntriesAndClustersAndLiveFilesStay)
{
    loop_.emplace(image_);
    if (loop_->device().empty()) GTEST_SKIP() << "loop devices unavailable: " << loop_->error();
    TWinDisk* disk = machineDisk();
    ASSERT_NE(disk, nullptr);
    open(disk);
    TVolumeItemList list = deletedItems();
    ASSERT_EQ(list.Count(), 3u) << "deleted file.bin, DELSHORT.TXT and the folder Gone";
    auto* volume = dynamic_cast<TFATVolume*>(engine_.AnalyseVolume.get());
    ASSERT_NE(volume, nullptr);
    std::vector<std::pair<int64_t, int64_t>> allowed;
    // Collected before the wipe, because the folder's children are read from the cluster that the
    // wipe overwrites. Only one level of children is added; a folder inside the deleted one would
    // need its own children's ranges too.
    for (TVolumeItem* item : list) {
        auto* fatItem = dynamic_cast<TFATVolumeItem*>(item);
        ASSERT_NE(fatItem, nullptr);
        AllowedRanges(*fatItem, *volume, allowed);
        if (fatItem->isContainer()) {
            if (fatItem->getChildCount(true) == 0) fatItem->addChildren(nullptr);
            for (uint32_t i = 0; i < fatItem->getChildCount(true); ++i)
                AllowedRanges(*dynamic_cast<TFATVolumeItem*>(fatItem->getChild(i, true)), *volume, allowed);
        }
    }

    const std::string report = wipeWithReport(list);
    // The folder reports its child too: three files.
    EXPECT_NE(report.find("wipe_files 3\r\nwipe_folders 1\r\n\r\nwipe_skippedAndErrorItems\r\nwipe_files 0\r\n"
                          "wipe_folders 0\r\n"),
              std::string::npos)
        << report;
    // The order matters: the engine uses the manager's disk, and that disk sits on the loop
    // device. The image file is read only after all three have let go.
    engine_.setDisk(nullptr);
    manager_.reset();
    loop_.reset();

    const std::string after = ReadWholeFile(image_);
    ASSERT_EQ(after.size(), before_.size());
    size_t changed = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i] == before_[i]) continue;
        ++changed;
        const auto offset = static_cast<int64_t>(i);
        // ASSERT stops at the first stray byte, where EXPECT could report thousands.
        ASSERT_TRUE(std::any_of(allowed.begin(), allowed.end(),
                                [&](const auto& r) { return offset >= r.first && offset < r.second; }))
            << "changed byte at " << offset;
    }
    // Shows that the wipe really wrote. Bytes that already held the new value are not counted, so
    // this is a lower bound and not the exact size.
    EXPECT_GT(changed, 20000u);
    fs::create_directories(dir_ / "after");
    const ToolResult copied =
        RunMtools({"mcopy", "-s", "-n", "-i", image_.string(), "::/*", (dir_ / "after").string()});
    ASSERT_EQ(copied.exitCode, 0) << copied.output;
    size_t files = 0;
    // Walks the files extracted before the wipe, so one that has vanished or changed since fails
    // the comparison.
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "before")) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const fs::path relative = fs::relative(entry.path(), dir_ / "before");
        EXPECT_EQ(ReadWholeFile(dir_ / "after" / relative), ReadWholeFile(entry.path())) << relative;
    }
    EXPECT_GE(files, 6u);
}

// The engine's item wipe writes the chosen method's bytes over the clusters of
// a deleted file, read back from the image file itself.
TEST_F(FatEngine, TheItemWipeWritesTheChosenMethodsBytes)
{
    // Wipes the file on a fresh copy of the image each time and returns its data before and after.
    // It returns a value, so it cannot use ASSERT; a missing item gives two empty strings, which
    // the size checks below catch.
    const auto wipedData = [&](int32_t method) {
        TempDir dir;
        const fs::path image = CopyImage(dir, "fat16_512_s4");
        TWritableFileDisk disk(image);
        open(&disk);
        if (root()->getChildCount(true) == 0) root()->addChildren(nullptr);
        TFATVolumeItem* item = nullptr;
        for (uint32_t i = 0; i < root()->getChildCount(true); ++i)
            if (root()->getChild(i, true)->name == "deleted file.bin")
                item = dynamic_cast<TFATVolumeItem*>(root()->getChild(i, true));
        EXPECT_NE(item, nullptr);
        if (!item) return std::pair<std::string, std::string>{};
        // The disk is the whole image without partitions, so the volume's offset is also the
        // offset in the image file.
        const auto start = static_cast<size_t>(
            dynamic_cast<TFATVolume*>(engine_.AnalyseVolume.get())->clusterOffset(item->dataCluster));
        const auto size = static_cast<size_t>(item->size);
        const std::string before = ReadWholeFile(image).substr(start, size);
        TVolumeItemList list(1);
        list.PushBack(item);
        engine_.FWipeParams->wipeMethod = method;
        engine_.doWipe(list);
        EXPECT_EQ(engine_.FWipeParams->lastResult, 0);
        // The disk is local to this lambda, so the engine must release it before the lambda
        // returns.
        engine_.setDisk(nullptr);
        return std::pair{before, ReadWholeFile(image).substr(start, size)};
    };
    // The test sets no pattern itself; 0xAA is what the parameters are expected to hold by
    // default.
    for (const auto& [method, byte] : {std::pair{TWipeParams::wipeZeros, '\0'}, {TWipeParams::wipePattern, '\xAA'}}) {
        SCOPED_TRACE(method);
        const auto [before, after] = wipedData(method);
        ASSERT_EQ(after.size(), 20000u);
        EXPECT_NE(before, std::string(before.size(), byte)) << "the fixture's data already holds the method's bytes";
        EXPECT_EQ(after, std::string(after.size(), byte));
    }
    // Two runs on equal copies: the data must differ from the original and also between the runs,
    // which a fixed sequence of bytes would not.
    const auto [before, first] = wipedData(TWipeParams::wipeRandom);
    const auto second = wipedData(TWipeParams::wipeRandom).second;
    ASSERT_EQ(first.size(), 20000u);
    EXPECT_NE(first, before);
    EXPECT_NE(first, second);
    // The wipe repeats one buffer of random bytes over the item's clusters,
    // so a value or two may be missing; a pattern or zeros give one.
    EXPECT_GE(std::set<char>(first.begin(), first.end()).size(), 240u) << "random bytes take nearly every value";
}

// The FAT volume in the first partition of a disk whose second partition
// (ext2, which this kernel mounts) is mounted.
TEST_F(FatWipeOnDevice, IsRefusedWhileAPartitionOfItsDiskIsMounted)
{
    constexpr int64_t MiB = 1024 * 1024;
    const fs::path diskImage = dir_ / "disk.img";
    CreateImage(diskImage, 64 * MiB);
    loop_.emplace(diskImage);
    if (loop_->device().empty()) GTEST_SKIP() << "loop devices unavailable: " << loop_->error();
    // Start, size and type in sectors of 512 bytes: the first partition begins at 2048 * 512 = 1
    // MiB and takes 40 MiB. The second begins right behind it, at 2048 + 81920 = 83968, and takes
    // the rest.
    ASSERT_TRUE(loop_->partition("label: dos\n2048,81920,6\n83968,,83\n")) << loop_->error();
    if (!fs::exists(loop_->partition(2))) GTEST_SKIP() << "the kernel lists no partitions of " << loop_->device();
    // fsync makes dd write the data out before it ends, so the FAT volume is on the partition
    // before the engine reads it.
    const ToolResult copied =
        RunTool({"dd", "if=" + image_.string(), "of=" + loop_->partition(1), "bs=1M", "conv=fsync", "status=none"});
    ASSERT_EQ(copied.exitCode, 0) << copied.output;
    const ToolResult made = RunTool({"mke2fs", "-q", "-F", "-t", "ext2", loop_->partition(2)});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // Mounted read-only, as the mount only has to exist. The optional lets the test unmount it
    // before the loop device is released.
    std::optional<TMount> mount;
    mount.emplace(loop_->partition(2), dir_ / "mnt", std::vector<std::string>{"-t", "ext2", "-o", "ro"});
    if (!mount->mounted()) GTEST_SKIP() << "cannot mount ext2 here: " << mount->error();

    TWinDisk* disk = machineDisk();
    ASSERT_NE(disk, nullptr);
    auto* fatPartition = dynamic_cast<TPartition*>(disk->getPartition(0));
    ASSERT_TRUE(fatPartition && fatPartition->getFirstBlock() == 2048);
    // Only the FAT partition is opened, and it is not mounted itself; the refusal has to come from
    // its neighbour on the same disk.
    open(fatPartition);
    TVolumeItemList list = deletedItems();
    ASSERT_EQ(list.Count(), 3u);

    // Must exist before the wipe starts to catch the refusal's message.
    TLogCapture log(TLogLevel::Error);
    const std::string report = wipeWithReport(list);
    EXPECT_TRUE(log.contains("wipe refused, nothing is written: " + loop_->partition(2) + " is mounted at"));
    // The refused items are counted as they were selected: two files and one folder. The folder's
    // child is not added, unlike in the report of a wipe that ran, which counts three files.
    EXPECT_NE(report.find("wipe_deleteditems\r\nwipe_files 0\r\nwipe_folders 0\r\n\r\nwipe_skippedAndErrorItems\r\n"
                          "wipe_files 2\r\nwipe_folders 1\r\n"),
              std::string::npos)
        << report;
    engine_.setDisk(nullptr);
    manager_.reset();
    // The file system is unmounted before its loop device is released.
    mount.reset();
    loop_.reset();
    const std::string after = ReadWholeFile(diskImage);
    // Compares the partition's bytes, from 1 MiB on for the length of the original image, with
    // that image as it was copied in.
    EXPECT_TRUE(after.substr(MiB, before_.size()) == before_) << "the FAT partition changed";
}

}  // namespace
}  // namespace vestrel::test
