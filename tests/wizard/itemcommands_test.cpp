// SPDX-License-Identifier: GPL-3.0-or-later
// The item commands over a deleted-files scan of an ext3 image made by
// mke2fs -d: saving a folder (checked against the source tree and debugfs's
// rdump of the image), names that try to leave their folder, opening a file
// through a recording shell, and the scan report fed while threads log.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QStackedWidget>
#include <QTreeView>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "browsers/tablebrowser.h"
#include "browsers/texts.h"
#include "browsers/userprompt.h"
#include "core/logging.h"
#include "core/textreader.h"
#include "disks/diskmanager.h"
#include "engine/reporttext.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "tools/reportwindow.h"
#include "tools/scansummary.h"
#include "wizard/mainwindow.h"
#include "wizard/progresswindow.h"
#include "wizard/resulttreemodel.h"
#include "wizard/scanreportstream.h"
#include "wizard/shell.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

// Stands in for the user in the dialogs. Replies are taken from the front of the queues that a
// test fills beforehand, so a queue left empty after a command shows that its replies were used
// up.
class TItemCommandsPrompt final : public IUserPrompt {
public:
    TPromptButton ask(TPromptKind, const std::string& caption, const std::string& text,
                      const std::vector<TPromptButton>& buttons) override
    {
        // The question is recorded before a reply is chosen, so asked also holds the questions
        // that get the default reply: the first button offered, or OK when none is offered.
        asked.push_back(caption + ": " + text);
        if (answers.empty()) return buttons.empty() ? TPromptButton::OK : buttons.front();
        const TPromptButton answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::optional<std::string> chooseFolder(const std::string&, const std::string&) override
    {
        // An empty queue gives the same result as a queued nullopt: no folder was chosen. A
        // command that asks more often than the test planned for therefore gets no path.
        if (folders.empty()) return std::nullopt;
        std::optional<std::string> folder = folders.front();
        folders.pop_front();
        return folder;
    }
    std::optional<std::string> chooseSaveFile(const std::string&, const std::string&, const std::string&,
                                              const std::string&) override
    {
        // Running out of names returns no file, which also ends a command that keeps asking after
        // a refused name.
        if (files.empty()) return std::nullopt;
        std::optional<std::string> file = files.front();
        files.pop_front();
        return file;
    }
    std::deque<TPromptButton> answers;
    std::deque<std::optional<std::string>> files;
    // A folder, or several items, are saved into a folder the user picks.
    std::deque<std::optional<std::string>> folders;
    // Entries have the form "caption: text" and pile up over the whole test, so tests clear the
    // list before the command they want to examine.
    std::vector<std::string> asked;
};

// Starts nothing on the desktop; it only notes what would have been handed on. An entry is a verb,
// a space and the argument, for example "open /tmp/a.txt", and the tests cut the path out after
// that first space.
class TItemCommandsShell final : public IShell {
public:
    void openFile(const std::string& path) override { calls.push_back("open " + path); }
    void showInFolder(const std::string& path) override { calls.push_back("show " + path); }
    void playMedia(const std::string& path) override { calls.push_back("play " + path); }
    void showImage(const std::string& path) override { calls.push_back("image " + path); }
    void openWebAddress(const std::string& address) override { calls.push_back("web " + address); }
    int64_t startProgram(const std::vector<std::string>& arguments, bool) override
    {
        // Only the first argument is kept, so arguments must not be empty.
        calls.push_back("run " + arguments.front());
        return 0;
    }
    std::vector<std::string> calls;
};

// Returns the digest as hex text. A file that cannot be opened gives "unreadable", which equals no
// digest, so a missing copy fails the comparison with a readable source.
std::string Sha256(const fs::path& file)
{
    QFile in(QString::fromStdString(file.string()));
    if (!in.open(QIODevice::ReadOnly)) return "unreadable";
    return QCryptographicHash::hash(in.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
}

// Modification time in whole seconds, or -1 when stat fails. Fractions of a second are left out of
// the comparison.
int64_t MTime(const fs::path& file)
{
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_mtime : -1;
}

std::string Fixture(const std::string& name) { return test::FixturePath("ext2_images", name).string(); }

class ItemCommandsTest : public ::testing::Test {
protected:
    // The default set-up scans the ext3 image for lost files; derived fixtures pass their own
    // image, scan type and file system to the constructor below.
    ItemCommandsTest() : ItemCommandsTest(Fixture("ext3_4k_128.img"), TScanType::scanLostFiles, TFileSystemType::EXT2) {}
    // Brings the window to the state after a finished scan. The prompt and the shell are set
    // before the window is activated, the scan needs the disk and its settings, and the tree model
    // is made from Recovery after the scan. If the image cannot be added, the remaining steps are
    // skipped.
    ItemCommandsTest(const std::string& image, TScanType scanType, TFileSystemType fileSystem)
    {
        form = std::make_unique<TForm1>();
        form->setProgressForm(new TProgressForm(form.get()));
        form->setUserPrompt(&prompt);
        form->setShell(&shell);
        form->FormActivate();
        TDisk* disk = form->DiskManager->addImageDisk(image, false);
        if (!disk) return;
        form->SourceDisk = disk;
        form->Recovery->setDisk(disk);
        form->Recovery->scanType = scanType;
        form->Recovery->fileSystems = FileSystemBit(fileSystem);
        form->runLongCommand("op_lostfilesscan", "gui_progress", [&] { return form->Recovery->startScan(); });
        form->setTreeModel(std::make_unique<TVolumeTreeModel>(form->Recovery.get()));
        form->PageControlWizardContent->setCurrentWidget(form->TabSheetWizardRecover);
        // The trailing slash counts: parent_path() of "out/temp/" is "out/temp" itself, and the
        // open test relies on that when it compares folders.
        form->Recovery->TempPath = (out / "temp").string() + "/";
    }

    // Depth-first search by exact name, returning the first match or null. A folder's files are
    // looked at before its subfolders, and a subfolder is compared before its content is searched.
    // The depth limit of 8 bounds the recursion, so items more than nine levels below the start
    // are not found.
    static TVolumeItem* find(TVolumeItem* folder, const std::string& name, int depth = 0)
    {
        if (!folder || depth > 8) return nullptr;
        for (bool files : {true, false})
            for (uint32_t i = 0; i < folder->getChildCount(files); ++i) {
                TVolumeItem* child = folder->getChild(i, files);
                if (child->name == name) return child;
                if (!files)
                    if (TVolumeItem* below = find(child, name, depth + 1)) return below;
            }
        return nullptr;
    }

    // Makes the folder's tree node current, opening the nodes on the way.
    bool showFolder(TVolumeItem* folder)
    {
        // Following the parent pointers gives the path from the bottom up; inserting at the front
        // turns it round, so the walk below starts at the root.
        std::vector<TVolumeItem*> chain;
        for (TVolumeItem* at = folder; at; at = at->parent) chain.insert(chain.begin(), at);
        TResultTreeModel& tree = *form->FolderTreeModel;
        QModelIndex node;
        for (TVolumeItem* step : chain) {
            // A node's children may not be loaded yet. They are fetched before the rows are
            // counted, otherwise the next step of the chain could be missing from the model.
            if (tree.canFetchMore(node)) tree.fetchMore(node);
            form->refreshFolderTree();
            QModelIndex next;
            // Rows are matched by the object behind them and not by their text, so two folders of
            // the same name cannot be confused. The invalid index of the first round stands for
            // the top level.
            for (int row = 0; row < tree.rowCount(node) && !next.isValid(); ++row)
                if (tree.objectAt(tree.index(row, 0, node)) == step) next = tree.index(row, 0, node);
            if (!next.isValid()) return false;
            node = next;
        }
        form->FolderTree->setCurrentIndex(node);
        // Selecting the node is not enough: the result is true only if the window has taken the
        // folder over as its current item, which the commands under test work on.
        return form->CurrentItem == folder;
    }

    // The order of these members matters. The window is given the addresses of prompt and shell,
    // and its paths lie in out, so form comes last: it is then destroyed first, while the others
    // still exist.
    test::TWindowEnvironment environment;
    test::TempDir out;
    TItemCommandsPrompt prompt;
    TItemCommandsShell shell;
    std::unique_ptr<TForm1> form;
};

// The saved files are compared with two independent references, the source tree and the files
// debugfs extracted. Only the source tree is used for the modification times.
TEST_F(ItemCommandsTest, SavedFolderEqualsTheSourceAndNoToAllLeavesItAlone)
{
    TVolumeItem* modes = find(form->Recovery->getRootItem(), "nested");
    ASSERT_NE(modes, nullptr);
    ASSERT_TRUE(showFolder(modes));
    const fs::path target = out / "saved";
    fs::create_directories(target);
    prompt.folders = {target.string()};
    form->ActionSaveExecute();
    EXPECT_TRUE(prompt.folders.empty()) << "a folder asks for a folder, not a file name";
    const fs::path source = Fixture("src/nested");
    const fs::path rdump = Fixture("ext3_4k_128.rdump/nested");
    for (const char* file : {"Grüße.txt", "deep/er/file.txt"}) {
        SCOPED_TRACE(file);
        const fs::path saved = target / "nested" / file;
        EXPECT_EQ(Sha256(saved), Sha256(source / file));
        EXPECT_EQ(Sha256(saved), Sha256(rdump / file));
        EXPECT_EQ(MTime(saved), MTime(source / file));
    }

    // Saved again over the files: "No to all" keeps what is there.
    const fs::path changed = target / "nested/Grüße.txt";
    // The temporary stream is closed at the end of this statement, so the new content is on disk
    // before the folder is saved a second time.
    std::ofstream(changed) << "changed";
    prompt.folders = {target.string()};
    // One reply is queued although the folder holds several files: "No to all" has to cover the
    // rest. A further question would get its first button instead.
    prompt.answers = {TPromptButton::NoToAll};
    form->ActionSaveExecute();
    std::ifstream in(changed);
    // The file still has to hold the marker text; a second save that replaced it would bring back
    // the original bytes.
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "changed");
}

// Two names are queued for one save: first the scanned image itself, which must be refused, then a
// path in the temporary folder, which must be accepted. An empty queue at the end shows that the
// refusal led to a second question.
TEST_F(ItemCommandsTest, ASingleFileNamedAsTheImageBeingReadIsAskedForAgain)
{
    TVolumeItem* file = find(form->Recovery->getRootItem(), "small.txt");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(showFolder(file->parent));
    // Renamed in place to its own name: the one item chosen.
    form->ExpertMode = true;
    ASSERT_TRUE(test::EditInPlace(*form, file, Qt::Key_F2, "small.txt", Qt::Key_Return));
    ASSERT_EQ(form->CurrentItem, file);
    const std::string image = Fixture("ext3_4k_128.img");
    // Taken before the save, so that a write to the image would show up as a changed digest
    // afterwards.
    const std::string imageHash = Sha256(image);
    const fs::path elsewhere = out / "small.txt";
    prompt.files = {image, elsewhere.string()};
    prompt.asked.clear();
    form->ActionSaveExecute();
    EXPECT_TRUE(prompt.files.empty()) << "the name is asked for again";
    ASSERT_FALSE(prompt.asked.empty());
    // The first message must be the refusal. The translated text is looked up by its key, so the
    // test does not depend on its wording.
    EXPECT_NE(prompt.asked.front().find(Translate("other_cannotsavetovolume")), std::string::npos)
        << testing::PrintToString(prompt.asked);
    EXPECT_EQ(Sha256(image), imageHash);
    EXPECT_EQ(Sha256(elsewhere), Sha256(Fixture("src/small.txt")));
}

// Runs three awkward names through both commands that write a file: one with a path separator, one
// with a quote and one of 300 characters. The item keeps the typed name; only the name of the
// written file has to be valid.
TEST_F(ItemCommandsTest, NamesTypedInPlaceStayOneComponentInsideTheSaveAndOpenFolders)
{
    TVolumeItem* file = find(form->Recovery->getRootItem(), "small.txt");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(showFolder(file->parent));
    form->ExpertMode = true;
    // With the save dialog off, the target comes from SavePath, so this test queues no folder or
    // file names.
    environment.config().SetValue("save", "disableSaveDialog", true);
    const std::string expected = Sha256(Fixture("src/small.txt"));
    // The one entry in the folder, which must be a regular file of one
    // valid component holding the item's data.
    const auto expectOneFile = [&](const fs::path& folder, const fs::path& file) {
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
        // A failed ASSERT leaves only this lambda, and the round goes on. It comes before the use
        // of front(), which needs at least one entry.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries.front(), file);
        // symlink_status does not follow links, so a symbolic link to a good file would fail here.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        // The 300-character name can pass only if it was shortened: 255 bytes is the usual limit
        // for one file name on Linux.
        EXPECT_LE(file.filename().string().size(), 255u);
        EXPECT_EQ(Sha256(file), expected);
    };
    int round = 0;
    for (const std::string& name : {std::string("../x"), std::string("q\"uote"), std::string(300, 'n')}) {
        SCOPED_TRACE(name.substr(0, 20));
        // Clears the type left on the item, so a round does not start with a type found under an
        // earlier name.
        file->mimeType.clear();
        ASSERT_TRUE(test::EditInPlace(*form, file, Qt::Key_F2, QString::fromStdString(name), Qt::Key_Return));
        ASSERT_EQ(file->name, name);

        form->OpenWithoutQuestion = true;
        form->ActionOpenItemExecute();
        ASSERT_FALSE(shell.calls.empty());
        ASSERT_EQ(shell.calls.back().rfind("open ", 0), 0u);
        // One argument: the private folder below the temporary folder and
        // one component in it.
        const fs::path opened(shell.calls.back().substr(5));
        // Two levels up from the copy must be the temporary folder. A name that kept its "../" or
        // a slash would change the number of levels.
        EXPECT_EQ(opened.parent_path().parent_path(), fs::path(form->Recovery->TempPath).parent_path());
        // The folder must have exactly the owner's read, write and search bits, mode 0700, with
        // nothing for group or others.
        EXPECT_EQ((fs::status(opened.parent_path()).permissions() & fs::perms::all), fs::perms::owner_all);
        expectOneFile(opened.parent_path(), opened);

        // A new target for each round (saved1, saved2, saved3) keeps the check for a single entry
        // valid.
        const fs::path target = out / ("saved" + std::to_string(++round));
        fs::create_directories(target);
        form->Recovery->SavePath = target.string();
        ASSERT_EQ(form->CurrentItem, file);
        form->ActionSaveExecute();
        // The save leaves the path it wrote in currentItemName. It is read from there because the
        // valid name differs from the typed one.
        ASSERT_FALSE(form->Recovery->FSaveParams->currentItemName.empty());
        expectOneFile(target, form->Recovery->FSaveParams->currentItemName);
    }
    // Seen from out/saved1, the name "../x" would lead to out/x, so a file there would mean that
    // the save had left its folder.
    EXPECT_FALSE(fs::exists(out / "x"));
    EXPECT_FALSE(fs::exists(fs::path(form->Recovery->TempPath).parent_path().parent_path() / "x"));
}

// Open hands every found file to the desktop's program for its type, by the
// type the scan found or else by the copy's name and bytes: pictures to the
// viewer, sound and films to the player, everything else (text, documents)
// to the desktop's opener. A program, a script or a launcher is never handed
// on: the user is told why. The copy is never executable.
TEST_F(ItemCommandsTest, OpenHandsEachFileToTheDesktopForItsTypeAndNeverRunsOne)
{
    TVolumeItem* file = find(form->Recovery->getRootItem(), "small.txt");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(showFolder(file->parent));
    ASSERT_TRUE(form->TableModel);
    int32_t row = 0;
    // Grid row 0 is not a data row: item i stands in row i + 1, so 0 can mean "not found" here.
    for (int32_t i = 0; i < form->TableModel->getRowCount(); ++i)
        if (form->tableItem(i) == file) row = i + 1;
    ASSERT_GT(row, 0);
    form->NewfileListGridSelectCell(1, row, Qt::NoModifier);
    ASSERT_EQ(form->CurrentItem, file);
    form->OpenWithoutQuestion = true;
    struct TCase {
        const char* mimeType;
        const char* name;
        const char* call;  // "" when nothing is handed on
    };
    // The cases with an empty type make the command decide by name and content. "setup.desktop"
    // and "install.sh" must be refused although no type says that they are programs.
    for (const TCase& c : {TCase{"text/plain", "small.txt", "open"}, TCase{"", "small.txt", "open"},
                           TCase{"application/pdf", "small.pdf", "open"}, TCase{"image/png", "small.png", "image"},
                           TCase{"audio/mpeg", "small.mp3", "play"}, TCase{"video/mp4", "small.mp4", "play"},
                           TCase{"application/x-executable", "small", ""},
                           TCase{"application/x-ms-dos-executable", "small.exe", ""},
                           TCase{"", "setup.desktop", ""}, TCase{"", "install.sh", ""}}) {
        SCOPED_TRACE(std::string(c.mimeType) + " " + c.name);
        // One item is reused for the whole table. Its content stays the same text, so the outcome
        // differs only through the type and the name set here.
        file->mimeType = c.mimeType;
        file->name = c.name;
        shell.calls.clear();
        prompt.asked.clear();
        form->ActionOpenItemExecute();
        if (*c.call) {
            ASSERT_EQ(shell.calls.size(), 1u) << testing::PrintToString(prompt.asked);
            // rfind with position 0 tests for a prefix; the added space makes the whole verb
            // match.
            EXPECT_EQ(shell.calls.front().rfind(std::string(c.call) + " ", 0), 0u) << shell.calls.front();
            const fs::path copy(shell.calls.front().substr(shell.calls.front().find(' ') + 1));
            EXPECT_EQ(copy.filename(), c.name);
            // The execute bits of owner, group and others must all be clear, even for files that
            // are only viewed.
            EXPECT_EQ(fs::status(copy).permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                                        fs::perms::others_exec),
                      fs::perms::none);
            EXPECT_TRUE(prompt.asked.empty()) << testing::PrintToString(prompt.asked);
        } else {
            EXPECT_TRUE(shell.calls.empty()) << testing::PrintToString(shell.calls);
            // Exactly one message is expected, and it must name the file, so a refusal is neither
            // silent nor repeated.
            ASSERT_EQ(prompt.asked.size(), 1u);
            EXPECT_NE(prompt.asked.front().find(TranslateFmt("other_openprogram", c.name)), std::string::npos)
                << prompt.asked.front();
        }
    }
}

// The session's log file, from before the window and its scan on: the scan
// report is drawn from it.
class TSessionLog {
protected:
    // Puts its own logger in place of the global one and keeps the old pointer. The sink is added
    // first, so the system information logged next already reaches the file.
    TSessionLog()
    {
        logger.SetLogLevel(TLogLevel::Info);
        logger.AddSink(std::make_unique<TTextFileLogSink>(TLogLevel::Debug, logFile.string(), false, true));
        previous = std::exchange(globalLogger, &logger);
        // What the program logs about itself at its start.
        LogSystemInfo();
    }
    // The global pointer is put back before the members are destroyed, so it does not point to a
    // dead logger.
    ~TSessionLog() { globalLogger = previous; }

    // logDir must stay ahead of logFile, whose initialiser uses it. It also outlives the logger,
    // which has the file open.
    test::TempDir logDir;
    fs::path logFile = logDir / "session.log";
    TLogger logger;
    TLogger* previous = nullptr;
};

const fs::path kReportImage = test::FixturePath("report_tree", "report.img");

// The report image of mtools, scanned for deleted files as the window does it.
class ReportCommandsTest : private TSessionLog, public ItemCommandsTest {
protected:
    // Base classes are constructed in the order listed, so the session log is in place before
    // ItemCommandsTest runs its scan. On the way out the window goes first and the log last.
    ReportCommandsTest() : ItemCommandsTest(kReportImage.string(), TScanType::scanDeletedFiles, TFileSystemType::FAT)
    {
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
    }

    // The file names mdir lists in a folder of the image.
    static std::set<std::string> MdirFiles(const std::string& folder)
    {
        // With -b, mdir prints one plain path per line, and "::" addresses the image given by -i.
        // This gives a list of names that does not come from the program under test.
        const test::ToolResult listing = test::RunTool({"mdir", "-b", "-i", kReportImage.string(), "::" + folder});
        std::set<std::string> names;
        std::stringstream lines(listing.output);
        for (std::string line; std::getline(lines, line);) {
            // Folders are printed with a closing slash, so this leaves only the files.
            if (line.empty() || line.back() == '/') continue;
            names.insert(fs::path(line).filename().string());
        }
        return names;
    }
};

TEST_F(ReportCommandsTest, TheFolderReportListsTheWholeFolderShownUnderItsColumnRow)
{
    TVolumeItem* docs = find(form->Recovery->getRootItem(), "Docs");
    ASSERT_NE(docs, nullptr);
    ASSERT_TRUE(showFolder(docs));
    // One row highlighted of the folder's rows.
    form->PageControlRecover->setCurrentWidget(form->TabSheetTable);
    // With more than two rows, highlighting a single one is a true subset. The report must still
    // hold the whole folder.
    ASSERT_GT(form->NewFileListGrid->itemCount(), 2);
    form->NewFileListGrid->selectAll(false, true);
    form->NewFileListGrid->setSelected(0, true);
    // Never over the image being read.
    const std::string imageBytes = test::ReadWholeFile(kReportImage);
    // Only the image's path is queued. After the refusal the next question finds an empty queue
    // and gets no name, which ends the command with one message.
    prompt.files = {kReportImage.string()};
    prompt.asked.clear();
    form->ActionSaveFolderReportExecute();
    ASSERT_EQ(prompt.asked.size(), 1u) << testing::PrintToString(prompt.asked);
    EXPECT_NE(prompt.asked[0].find(Translate("other_cannotsavetovolume")), std::string::npos)
        << testing::PrintToString(prompt.asked);
    EXPECT_EQ(test::ReadWholeFile(kReportImage), imageBytes);

    const fs::path saved = out / "report.html";
    prompt.files = {saved.string()};
    prompt.asked.clear();
    form->ActionSaveFolderReportExecute();
    // The end message says where the report is.
    ASSERT_FALSE(prompt.asked.empty());
    EXPECT_NE(prompt.asked.back().find(saved.string()), std::string::npos) << prompt.asked.back();
    std::ifstream in(saved);
    const std::string html((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(html.empty());
    // The column row stands above the rows, and every file mdir lists in the
    // folder and below it has its row.
    const size_t columns = html.find("<tr><td>Name</td>");
    ASSERT_NE(columns, std::string::npos) << html;
    for (const std::string folder : {"/Docs", "/Docs/mydocs"}) {
        const std::set<std::string> files = MdirFiles(folder);
        ASSERT_FALSE(files.empty()) << folder;
        for (const std::string& name : files) {
            // The search includes the cell's tags, so a name that is merely part of a longer one
            // does not count as found.
            const size_t row = html.find("<td><small>" + name + "</small></td>");
            EXPECT_NE(row, std::string::npos) << name;
            // A missing row gives npos, the largest value, which would pass this comparison; the
            // check before it catches that case.
            EXPECT_GT(row, columns) << name;
        }
    }
}

TEST_F(ReportCommandsTest, TheScanReportSumsUpTheScanAndHoldsTheEntriesAddedToIt)
{
    TVolumeItem* photos = find(form->Recovery->getRootItem(), "Photos");
    ASSERT_NE(photos, nullptr);
    ASSERT_TRUE(showFolder(photos));
    // The listing must be added before the report is opened, since the text examined below is read
    // from the window once.
    form->ActionAddToScanReportExecute();
    form->ActionViewScanReportExecute();
    ASSERT_NE(form->FormReport, nullptr);
    std::vector<std::string> lines;
    for (const QString& line : form->FormReport->lines()) lines.push_back(line.toStdString());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";

    // The files mdir lists on the whole image, against the summary's count.
    size_t files = 0, pictures = 0;
    // The option -/ makes mdir descend into the subfolders, so the root listing covers the whole
    // image.
    const test::ToolResult all = test::RunTool({"mdir", "-/", "-b", "-i", kReportImage.string(), "::/"});
    std::stringstream listing(all.output);
    for (std::string line; std::getline(listing, line);) {
        if (line.empty() || line.back() == '/') continue;
        ++files;
        if (line.ends_with(".jpg") || line.ends_with(".JPG")) ++pictures;
    }
    // Lower bounds on the reference itself: without them an empty mdir listing could be compared
    // with a summary that counts nothing.
    ASSERT_GE(files, 9u) << all.output;
    ASSERT_GE(pictures, 1u) << all.output;
    // Counts read as "name: count", right for one and for many: the files
    // and the folders that mdir lists, on the one volume.
    size_t folders = 0;
    std::stringstream names(all.output);
    // The entries for a folder itself and its parent also end in a slash, as "/./" and "/../", and
    // must not be counted as folders.
    for (std::string line; std::getline(names, line);)
        if (!line.empty() && line.back() == '/' && !line.ends_with("/./") && !line.ends_with("/../")) ++folders;
    ASSERT_GE(folders, 5u) << all.output;
    const std::string found = "Found files: " + std::to_string(files) + " (";
    EXPECT_NE(text.find(found), std::string::npos) << text;
    EXPECT_NE(text.find("; folders: " + std::to_string(folders) + "; volumes: 1\n"), std::string::npos) << text;
    // The kinds by the names' extensions, the pictures among them.
    EXPECT_NE(text.find("\n    Pictures: " + std::to_string(pictures) + "\n"), std::string::npos) << text;
    // The image by its path, once.
    const std::string scanned = "Scanned: image file " + kReportImage.string() + ", ";
    EXPECT_NE(text.find(scanned), std::string::npos) << text;
    // The first and the last occurrence being the same means that the name appears once; the check
    // before this one rules out that it is absent.
    EXPECT_EQ(text.find(kReportImage.filename().string()), text.rfind(kReportImage.filename().string())) << text;
    EXPECT_NE(text.find("Searching for deleted files: started at "), std::string::npos) << text;
    EXPECT_NE(text.find("Read errors: none"), std::string::npos) << text;
    EXPECT_NE(text.find("Saved: nothing yet"), std::string::npos) << text;
    // The listing added stands under the entries, with its column row and
    // the files of the folder.
    const size_t entries = text.find("Entries added to the report:");
    ASSERT_NE(entries, std::string::npos) << text;
    EXPECT_GT(text.find("Content of folder Photos"), entries) << text;
    for (const std::string& name : MdirFiles("/Photos")) EXPECT_NE(text.find(name), std::string::npos) << name;
    // The program's own lines stay in the log: no thread or level column,
    // no build or scan-loop internals.
    for (const char* internal : {"REPORT  :", "SVN revision", "end reason", "scanEngineBlockSize", "[report]"})
        EXPECT_EQ(text.find(internal), std::string::npos) << internal << "\n" << text;

    // The same summary in German: the counts in the same form, the image once.
    test::TWindowEnvironment german("de");
    // The times are made up so that the duration is known: from 10:00:00 to 10:00:05 is 0:00:05,
    // the figure expected for the cancelled scan.
    TScanLogFacts facts;
    facts.scanType = "scanDeletedFiles";
    facts.started = "10:00:00";
    facts.finished = "10:00:05";
    std::string summary;
    for (const std::string& line : ScanSummaryLines(form->Recovery.get(), facts)) summary += line + "\n";
    EXPECT_NE(summary.find("Gefundene Dateien: " + std::to_string(files) + " ("), std::string::npos) << summary;
    EXPECT_NE(summary.find("; Ordner: " + std::to_string(folders) + "; Volumes: 1\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("Durchsucht: Abbilddatei " + kReportImage.string() + ", "), std::string::npos) << summary;
    EXPECT_EQ(summary.find(kReportImage.filename().string()), summary.rfind(kReportImage.filename().string()))
        << summary;
    EXPECT_NE(summary.find("beendet um 10:00:05"), std::string::npos) << summary;
    // A cancelled scan is not called finished; its counts stay.
    facts.cancelled = true;
    summary.clear();
    for (const std::string& line : ScanSummaryLines(form->Recovery.get(), facts)) summary += line + "\n";
    EXPECT_NE(summary.find("abgebrochen um 10:00:05, nach 0:00:05"), std::string::npos) << summary;
    // The word must be missing from the whole summary, not just from the line about the scan.
    EXPECT_EQ(summary.find("beendet"), std::string::npos) << summary;
    EXPECT_NE(summary.find("Gefundene Dateien: " + std::to_string(files) + " ("), std::string::npos) << summary;
}

// Eight threads log while a report is written into the same sink. Each line read back must be a
// complete report line or a complete log line, and the totals must match, so a torn, lost or
// doubled line fails the test.
TEST(ItemCommandsScanReportTest, ReportLinesStayWholeBetweenLinesOfLoggingThreads)
{
    test::TempDir dir;
    const std::string logFile = (dir / "scan.log").string();
    TLogger logger;
    logger.SetLogLevel(TLogLevel::Info);
    logger.AddSink(std::make_unique<TTextFileLogSink>(TLogLevel::Debug, logFile, false, false));
    // The logger owns the sink. This plain pointer is used to feed the report past the logger, and
    // it is valid as long as the logger lives.
    auto* sink = dynamic_cast<TTextFileLogSink*>(logger.GetSinkByClassName("TTextFileLogSink"));
    ASSERT_NE(sink, nullptr);
    const std::string reportLine = "REPORTLINE " + std::string(700, 'r') + " END";
    // Holds the threads back until the writer exists, so that logging and report writing overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            // 10000 / 8 is 1250 lines per thread, and eight threads give the 10000 expected at the
            // end.
            for (int i = 0; i < 10000 / 8; ++i) logger.LogFmt(TLogLevel::Info, "thread %d line %d", t, i);
        });
    {
        TTextReaderWriter writer(new TScanReportStream(*sink), true);
        go = true;
        // Lines in pieces, longer than the writer's buffer together.
        for (int i = 0; i < 400; ++i) {
            // One report line of 715 characters arrives in two pieces, 300 and 415, and its end
            // follows in a third call. Other threads can log between these calls, and the line
            // still has to come out whole.
            writer.Write(reportLine.substr(0, 300));
            writer.Write(reportLine.substr(300));
            writer.WriteLineEnd();
        }
        writer.Flush();
    }
    // The threads are joined before the sink is flushed, so their last lines are in the file when
    // it is read.
    for (std::thread& thread : threads) thread.join();
    sink->Flush();
    std::ifstream in(logFile);
    const std::regex logLine(R"(.*INFO    : thread [0-7] line \d+\r?)");
    std::string line;
    int reports = 0;
    int logged = 0;
    while (std::getline(in, line)) {
        // A carriage return before the line feed is removed, so the comparison works with either
        // line ending.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A report line is the mark followed directly by the text. The comparison is for the whole
        // line, so even one foreign character makes it count as torn.
        if (line == std::string(kReportEntryMark) + reportLine)
            ++reports;
        else if (std::regex_match(line, logLine))
            ++logged;
        else
            ADD_FAILURE() << "torn line: " << line.substr(0, 120);
    }
    EXPECT_EQ(reports, 400);
    EXPECT_EQ(logged, 10000);
}

}  // namespace
}  // namespace vestrel
