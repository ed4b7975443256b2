// SPDX-License-Identifier: GPL-3.0-or-later
// The main window walked as a user walks it: the wizard's road, the scan
// proposals on images made by the real tools, the commands' states, the
// engine's questions through a scripted prompt and a real scan of a FAT
// image checked against The Sleuth Kit and mtools.
// One file although it is long: every case opens the window through the
// fixture below (its logger, its test root, its scripted prompt); the
// sections follow the parts of the window.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <deque>
#include <regex>
#include <set>
#include <sstream>

#include "browsers/userprompt.h"
#include "core/programenvironment.h"
#include "disks/diskmanager.h"
#include "disks/disks.h"
#include "engine/recoverymounter.h"
#include "engine/recoverythreads.h"
#include "engine/volumemodel.h"
#include "support/writablefiledisk.h"
#include "disks/raiddisk.h"
#include "disks/raidtypes.h"
#include "tools/diskinfowindow.h"
#include "tools/diskviewerwindow.h"
#include "tools/hexeditor.h"
#include "tools/raidwindow.h"
#include "tools/smartwindow.h"
#include "tools/spinedit64.h"
#include "tools/remoteassistancewindow.h"
#include "wizard/chooser.h"
#include "wizard/fsproposal.h"
#include "wizard/mainwindow.h"
#include "wizard/progresswindow.h"
#include "wizard/qtmodels.h"
#include "wizard/resulttreemodel.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

using namespace std::chrono_literals;

// Answers the window's questions from a script and keeps what was asked.
class TMainWindowScriptedPrompt final : public IUserPrompt {
public:
    // The question is recorded before onAsk runs, so a hook can read it as asked.back() while the
    // window still waits for the reply. With no scripted answer left the reply is OK, which is why
    // tests need not script the information messages at the end of a command.
    TPromptButton ask(TPromptKind, const std::string& caption, const std::string& text,
                      const std::vector<TPromptButton>&) override
    {
        asked.push_back(caption + ": " + text);
        if (onAsk) onAsk();
        if (answers.empty()) return TPromptButton::OK;
        const TPromptButton answer = answers.front();
        answers.pop_front();
        return answer;
    }
    // The call is counted before the script is looked at, so a request that finds no folder left
    // still counts. With two folders scripted and three requests, folderChoices is 3 and the last
    // request returns nullopt, which stands for a cancelled dialog.
    std::optional<std::string> chooseFolder(const std::string&, const std::string&) override
    {
        ++folderChoices;
        if (folders.empty()) return std::nullopt;
        std::optional<std::string> folder = folders.front();
        folders.pop_front();
        return folder;
    }

    // An empty script returns nullopt, as a cancelled dialog would. Paths are used up from the
    // front, so two load commands in a row get the first and the second scripted file.
    std::optional<std::string> chooseOpenFile(const std::string&, const std::string&, const std::string&,
                                              const std::vector<std::string>&) override
    {
        if (files.empty()) return std::nullopt;
        std::optional<std::string> file = files.front();
        files.pop_front();
        return file;
    }

    std::deque<TPromptButton> answers;
    // The entries are optional so that a script can hold a cancel at a chosen place, such as a
    // refused folder followed by nullopt. An empty deque has the same effect as a trailing
    // nullopt.
    std::deque<std::optional<std::string>> folders;
    std::deque<std::optional<std::string>> files;
    std::vector<std::string> asked;
    int folderChoices = 0;
    // Looks at the window while a question is open.
    std::function<void()> onAsk;
};

// A worker of a given class name that ends with the given result.
class TMainWindowNamedWorker final : public TRecoveryThread {
public:
    // The window words its end-of-work message by the worker's className(), so a test picks the
    // handling under test through name and the outcome through result, without running a real
    // save, wipe or copy. The name is kept as a string member because className() returns a
    // pointer into it, which must stay valid as long as the worker does.
    TMainWindowNamedWorker(TRecovery* owner, std::string name, bool result, std::function<void()> work = {})
        : TRecoveryThread(owner), name_(std::move(name)), result_(result), work_(std::move(work))
    {
    }
    const char* className() const noexcept override { return name_.c_str(); }

protected:
    bool keepsResult() const override { return true; }
    // The optional work runs first and cannot change the outcome: the result given to the
    // constructor is returned either way. Tests use the work to raise events from inside a running
    // command, such as questions or a changed disk list.
    bool runOperation() override
    {
        if (work_) work_();
        return result_;
    }

private:
    std::string name_;
    bool result_;
    std::function<void()> work_;
};

std::string FixtureFile(const std::string& name) { return test::FixturePath("wizard_road", name).string(); }

// The window over the road's sample image, opened by open() once the test
// has set its configuration.
class MainWindowTest : public ::testing::Test {
protected:
    // The logger is swapped in the constructor, ahead of open(), so that the window logs to the
    // fixture's own logger from its first line on. The former logger is remembered and put back by
    // the destructor. Setting DBGLOG in the environment also prints the log to the console.
    MainWindowTest()
    {
        previousLogger_ = globalLogger;
        globalLogger = &logger_;
        logger_.SetLogLevel(TLogLevel::Debug);
        if (std::getenv("DBGLOG")) logger_.AddSink(std::make_unique<TConsoleLogSink>(TLogLevel::Debug, false));
    }
    // The form must go first. Members are destroyed in reverse order of declaration, so without
    // the explicit reset logger_ and sampleRoot_ would be gone before the window, and globalLogger
    // would no longer point at the logger the window has used during its life.
    ~MainWindowTest() override
    {
        form.reset();
        globalLogger = previousLogger_;
    }

    // This is not done in the constructor because a test has to write its configuration before the
    // window is built. The progress form and the scripted prompt are set before FormActivate, so
    // that a question raised during activation already goes to the script and not to a real
    // dialog.
    void open()
    {
        form = std::make_unique<TForm1>();
        progress = new TProgressForm(form.get());
        form->setProgressForm(progress);
        form->setUserPrompt(&prompt);
        form->FormActivate();
    }

    // From the welcome page past the medium (hard drive) to the volume page.
    void toVolumePage()
    {
        form->WizardContinue();
        form->ChooserMediaType->SetSelected(form->ChooserMediaType->GetItem(0));
        form->WizardContinue();
        ASSERT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume);
    }
    // The disk is looked up anew at each call. A refresh of the disk list can free the disks it
    // held, so after one a test must call this again and not reuse an earlier pointer.
    TDisk* diskNamed(const std::string& part) { return test::DiskNamed(*form, part); }
    bool chooseSource(TDisk* disk) { return test::ChooseSource(*form, disk); }

    // Items are found by tag and not by position, because hidden or unoffered entries close up and
    // shift the positions after them. The result is nullptr when no item has the tag, so a test
    // that depends on the item should check it.
    static TChooserItem* itemTagged(TChooser* chooser, int32_t tag)
    {
        for (int32_t i = 0; i < chooser->itemCount(); ++i)
            if (chooser->GetItem(i)->Tag == tag) return chooser->GetItem(i);
        return nullptr;
    }

    // The names are sorted so that a comparison does not depend on the order in which the window
    // keeps its check boxes. Callers have to sort their expected list in the same way.
    std::vector<std::string> tickedFileSystems() const
    {
        std::vector<std::string> names;
        for (auto [type, box] : form->FileSystemCheckBoxes)
            if (box->isChecked()) names.push_back(FileSystemTypeName(type));
        std::sort(names.begin(), names.end());
        return names;
    }

    // The order of these members matters. The form keeps a pointer to prompt, so prompt is
    // declared before it and outlives it, and environment, declared first, is destroyed last.
    test::TWindowEnvironment environment;
    TMainWindowScriptedPrompt prompt;
    std::unique_ptr<TForm1> form;
    TProgressForm* progress = nullptr;

private:
    TLogger logger_;
    TLogger* previousLogger_ = nullptr;
    test::TSampleDisksRoot sampleRoot_{FixtureFile("road")};
};

// ---- File-system proposals --------------------------------------------------

TEST(MainWindowFileSystemList, EntriesMatchTypeNamesWithoutRegardToCase)
{
    // The expected value is a bit set, so order and repetition in the list cannot matter. In
    // ",,iso ,  iso" the empty entries are skipped, the spaces are trimmed and the second iso sets
    // the same bit again, which leaves ISO alone. "EXT2/3" is one name, slash included, and
    // "Bogus" adds nothing.
    struct TRow {
        const char* list;
        TFileSystemSet expected;
    };
    const auto bit = [](TFileSystemType type) { return FileSystemBit(type); };
    for (const TRow& row : {TRow{"FAT,EXFAT,NTFS,RAW", bit(TFileSystemType::FAT) | bit(TFileSystemType::ExFAT) |
                                                           bit(TFileSystemType::NTFS) | bit(TFileSystemType::Raw)},
                            TRow{"HFS,NTFS, EXT2/3", bit(TFileSystemType::HFS) | bit(TFileSystemType::NTFS) |
                                                         bit(TFileSystemType::EXT2)},
                            TRow{" exfat,Bogus", bit(TFileSystemType::ExFAT)},
                            TRow{"", 0},
                            TRow{",,iso ,  iso", bit(TFileSystemType::ISO)},
                            TRow{"none,os", bit(TFileSystemType::None) | bit(TFileSystemType::OS)}})
        EXPECT_EQ(ParseFileSystemList(row.list), row.expected) << row.list;
    // The names in the result are translated, so a known language is loaded first. The input
    // "raw,fat,ntfs" comes back with the raw type last and worded as file signatures, which shows
    // that the text follows an order of its own and not that of the list.
    globalLanguage->setliffoldername("lang", {"-lang", "en"}, std::string(VESTREL_SOURCE_DIR) + "/resources/");
    EXPECT_EQ(FileSystemSetText(ParseFileSystemList("raw,fat,ntfs")), "FAT, NTFS, file signatures");
}

TEST_F(MainWindowTest, TheProbeNamesWhatBlkidSeesAndLeavesTheDiskAsItWas)
{
    if (!test::HaveTool("blkid")) GTEST_SKIP() << "blkid is not installed";
    open();
    // This maps blkid's words to the types the probe returns. A word that is not listed here, or
    // no output at all, leads to None as the expected result, so an image whose type blkid does
    // not print is still a useful case.
    const std::map<std::string, TFileSystemType> byBlkid{{"vfat", TFileSystemType::FAT},
                                                          {"exfat", TFileSystemType::ExFAT},
                                                          {"ntfs", TFileSystemType::NTFS},
                                                          {"ext3", TFileSystemType::EXT2},
                                                          {"iso9660", TFileSystemType::ISO}};
    for (const char* name : {"fat.img", "exfat.img", "ntfs.img", "ext3.img", "iso.iso", "disk.img"}) {
        const std::string path = FixtureFile(std::string("probe/") + name);
        const auto blkid = test::RunTool({"blkid", "-o", "value", "-s", "TYPE", path});
        std::string kind = blkid.output;
        kind.erase(std::remove(kind.begin(), kind.end(), '\n'), kind.end());
        const auto found = byBlkid.find(kind);
        TFileSystemType expected = found == byBlkid.end() ? TFileSystemType::None : found->second;
        // A type that this build cannot scan must not be proposed, so the probe is expected to
        // answer None for it even though blkid recognises the file system.
        if (!isFileSystemTypeAvailable(expected)) expected = TFileSystemType::None;
        TDisk* disk = form->DiskManager->addImageDisk(path, false);
        ASSERT_NE(disk, nullptr) << name;
        ASSERT_TRUE(form->Recovery->setDisk(disk));
        // The count is compared with its own earlier value and not with zero, because setDisk may
        // already hold the disk open. A probe that locked the disk and did not release it would
        // leave the count higher.
        const uint32_t opensBefore = form->Recovery->getDisk()->getLockCount();
        EXPECT_EQ(ProbeFileSystem(form->Recovery->getDisk()), expected) << name << " (blkid: " << kind << ")";
        EXPECT_EQ(form->Recovery->getDisk()->getLockCount(), opensBefore) << name;
    }
    EXPECT_EQ(ProbeFileSystem(nullptr), TFileSystemType::None) << "no disk raises nothing";
}

// partition counts from 1 because 0 means the whole image, while getPartition counts from 0: a row
// with partition 2 calls getPartition(1). media is the position in the media chooser, and expected
// lists the types before those this build cannot scan are taken out.
struct TProposalRow {
    const char* label;
    const char* image;      // under probe/; "" for none
    int32_t partition;      // 0 the whole image, else that partition
    int32_t media;
    int32_t scenarioTag;
    bool ext2;
    const char* configured;  // a list in the scenario's section, or nullptr
    std::vector<TFileSystemType> expected;
};

class MainWindowProposal : public MainWindowTest, public ::testing::WithParamInterface<TProposalRow> {};

// The configuration is written before open(). Scenario tag 1 reads its list from the section for
// deleted files, while the other tags used here share the second section. The key inside the
// section depends on the medium, so a row's list applies to its own medium only.
TEST_P(MainWindowProposal, TicksTheProposedBoxes)
{
    const TProposalRow& row = GetParam();
    environment.config().SetValue("ext2", "enable", row.ext2);
    if (row.configured)
        environment.config().SetValue(row.scenarioTag == 1 ? "defaultScanFS_DeletedScan" : "defaultScanFS_OtherScan",
                                      std::string("WIN_") + MediaName(row.media), row.configured);
    open();
    TDisk* disk = nullptr;
    if (*row.image) {
        // The second argument is true only when the row names a partition, since only then does
        // the test need the image's partitions listed. The ASSERT on the partition count guards
        // the index used to pick one.
        disk = form->DiskManager->addImageDisk(FixtureFile(std::string("probe/") + row.image), row.partition > 0);
        ASSERT_NE(disk, nullptr);
        if (row.partition > 0) {
            ASSERT_GE(disk->getPartitionCount(), static_cast<uint32_t>(row.partition)) << "as sfdisk wrote them";
            disk = disk->getPartition(static_cast<uint32_t>(row.partition - 1));
        }
        form->SourceDisk = disk;
        ASSERT_TRUE(form->Recovery->setDisk(disk));
    }
    // The medium and the source disk are set directly instead of by walking the wizard. The
    // proposal is then computed from exactly the row's values, without the selections that the
    // pages would make on the way.
    form->MediaTypeItem = form->ChooserMediaType->GetItem(row.media);
    form->SetCheckBoxesToFSSet(form->getScenarioFSSet(row.media, row.scenarioTag));
    std::vector<std::string> expected;
    // The rows list what is proposed when every type can be scanned. Types missing from this build
    // are filtered out here, so one table serves builds with different sets of file systems.
    for (TFileSystemType type : row.expected)
        if (isFileSystemTypeAvailable(type)) expected.push_back(FileSystemTypeName(type));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tickedFileSystems(), expected) << row.label;
    for (auto [type, box] : form->FileSystemCheckBoxes)
        EXPECT_EQ(box->isEnabled(), isFileSystemTypeAvailable(type)) << "no box for what cannot be scanned";
}

using FS = TFileSystemType;
// A configured list replaces the built-in proposal: "FAT" on the FAT32 partition ticks FAT alone.
// The row with only "EXT2/3" while ext2 is off shows the fallback, for the one entry cannot be
// used and the result is Raw and FAT instead of no box at all. With ext2 on, the ext3 partition
// adds EXT2 to the usual four types.
INSTANTIATE_TEST_SUITE_P(
    Images, MainWindowProposal,
    ::testing::Values(
        TProposalRow{"hard drive, deleted files, whole disk", "disk.img", 0, 0, 1, false, nullptr,
                     {FS::FAT, FS::ExFAT, FS::NTFS, FS::Raw}},
        TProposalRow{"the ext3 partition adds its type", "disk.img", 2, 0, 2, true, nullptr,
                     {FS::FAT, FS::ExFAT, FS::NTFS, FS::Raw, FS::EXT2}},
        TProposalRow{"the FAT32 partition: deleted files without the whole-disk Raw", "disk.img", 1, 1, 1, false,
                     "FAT", {FS::FAT}},
        TProposalRow{"RAID media, ext2 off", "", 0, 4, 2, false, nullptr, {FS::HFS, FS::NTFS}},
        TProposalRow{"EXT2/3 alone, ext2 off", "", 0, 0, 3, false, "EXT2/3", {FS::Raw, FS::FAT}},
        TProposalRow{"an unknown entry is ignored", "", 0, 0, 3, false, " exfat,Bogus", {FS::ExFAT}},
        TProposalRow{"optical, explore on an ISO image", "iso.iso", 0, 2, 0, false, nullptr, {FS::ISO, FS::Raw}}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

// ---- Texts and run-time controls -------------------------------------------

TEST_F(MainWindowTest, WithAnEmptyConfigurationEveryKeyedActionButEmailIsVisible)
{
    open();
    for (const char* name : {"ActionAbout", "ActionCreateImageFile", "ActionExit", "ActionHelp", "ActionLoadImageFile",
                             "ActionOptions", "ActionRefreshDiskTree", "ActionProperties", "ActionSaveFolderReport",
                             "ActionSearch", "ActionSelectAll", "ActionOpenLogFile", "ActionRestoreImageFile",
                             "ActionDiskInfo", "ActionRemoteRecovery", "ActionViewDisk", "ActionViewScanReport", "ActionWipeDisk", "ActionRefreshDisk",
                             "ActionAddToScanReport", "ActionSkipItem", "ActionCopyDisk", "ActionCleanupDisk"})
        EXPECT_TRUE(form->action(name)->isVisible()) << name;
    EXPECT_FALSE(form->action("ActionEmailRec")->isVisible());
    // No certificate store here; the desktop's disk tool only where installed.
    EXPECT_FALSE(form->action("ActionCertMgr")->isVisible());
    // The expected visibility is taken from the machine itself, so the check holds both where a
    // desktop disk tool is installed and where none is.
    EXPECT_EQ(form->action("ActionOSDiskAdmin")->isVisible(), !TForm1::DiskToolProgram().empty());
    EXPECT_EQ(form->action("ActionAbout")->text().toStdString(), "About");
    EXPECT_EQ(form->action("ActionSave")->toolTip().toStdString(), "Save the selected files");
    EXPECT_FALSE(form->Menus["MenuItemDebug"]->menuAction()->isVisible()) << "only with -DEBUG";
    EXPECT_EQ(form->ChooserDiskTools->itemCount(), 7);
    EXPECT_EQ(form->ChooserMediaType->itemCount(), 5);
    EXPECT_EQ(form->ChooserMediaType->SelectedItem, form->ChooserMediaType->GetItem(0));
    EXPECT_EQ(form->currentPage(), form->TabSheetWizardWelcome);
    // The form has not been shown yet, so isVisible() would be false for the panel in any case.
    // isVisibleTo(form) tells whether the panel would appear once the form is shown, which is the
    // state to check here.
    EXPECT_FALSE(form->PanelWizardHeader->isVisibleTo(form.get()));
}

TEST_F(MainWindowTest, F10OpensTheRemoteAssistanceWindowUnlessItIsSwitchedOff)
{
    open();
    environment.config().SetValue("RemoteRecView", "defaultViewerIP", "192.0.2.1");
    TremoteRecFrm window(form.get());
    window.OnConfirm = [](const std::string&, const std::string&) { return false; };
    // The action reaches the window through this global pointer. The window lives on the stack of
    // this test, so the pointer must be set back to nullptr before the test ends.
    remoteRecFrm = &window;
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    ASSERT_TRUE(form->action("ActionRemoteRecovery")->isEnabled());
    bool shown = false;
    // The window is modal: look at it from inside its loop, then close it.
    QTimer::singleShot(0, &window, [&] {
        shown = window.isVisible() && window.isModal();
        window.close();
    });
    QTest::keyClick(form.get(), Qt::Key_F10);
    EXPECT_TRUE(shown);
    EXPECT_FALSE(window.isVisible());

    environment.config().SetValue("remoterecServer", "enabled", "false");
    // shown is still true from the first half, so the final check passes only if this shot has run
    // and found the window closed. If the window did open, the shot would run inside its modal
    // loop, record true and close it, and the test would fail instead of hanging.
    QTimer::singleShot(0, &window, [&] {
        shown = window.isVisible();
        window.close();
    });
    form->ActionRemoteRecViewExecute();
    QApplication::processEvents();
    EXPECT_FALSE(shown);
    remoteRecFrm = nullptr;
}

// Seven tools become six, and the clean-up tool now stands at position 2 while it keeps tag 3 and
// picture 3. Code that handles a choice must therefore go by Tag and never by position, or hiding
// one tool would start the wrong one.
TEST_F(MainWindowTest, AHiddenCopyToolClosesUpThePositionsButKeepsTagsAndPictures)
{
    environment.config().SetValue("main", "actionCopyDiskVisible", false);
    open();
    ASSERT_EQ(form->ChooserDiskTools->itemCount(), 6);
    TChooserItem* second = form->ChooserDiskTools->GetItem(2);
    EXPECT_EQ(second->Caption, "Clean up free space");
    EXPECT_EQ(second->Tag, 3);
    EXPECT_EQ(second->ImageIndex, 3);
    EXPECT_FALSE(form->action("ActionCopyDisk")->isVisible());
}

TEST_F(MainWindowTest, AMissingPictureKeepsTheIndexesOfTheOthers)
{
    if (!test::HaveTool("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed";
    const std::filesystem::path images = std::filesystem::path(GetExeDir()) / "images";
    std::filesystem::create_directories(images);
    // media_card is left out on purpose. The list has five places, so the pictures made here must
    // land at 0, 2, 3 and 4, with a transparent picture holding place 1. If the list closed up
    // instead, CD green would be found at index 1.
    const std::vector<std::pair<std::string, std::string>> pictures{
        {"media_harddisk", "#FF0000"}, {"media_cd", "#00FF00"}, {"media_player", "#0000FF"}, {"media_raid", "#FFFF00"}};
    for (const auto& [name, colour] : pictures)
        ASSERT_EQ(test::RunTool({"convert", "-size", "64x64", "xc:" + colour, (images / (name + ".png")).string()})
                      .exitCode,
                  0);
    open();
    // The window has loaded the pictures by now. They are removed before the first check because
    // they lie beside the program, where a failed ASSERT would otherwise leave them for the tests
    // that run after it.
    for (const auto& [name, colour] : pictures) std::filesystem::remove(images / (name + ".png"));
    const TImageList& list = form->ImageListMediaTypes;
    ASSERT_EQ(list.images.size(), 5u) << "media_card is missing but holds its place";
    EXPECT_EQ(list.images[0].pixelColor(4, 4), QColor("#FF0000"));
    EXPECT_EQ(list.images[1].pixelColor(4, 4).alpha(), 0);
    EXPECT_EQ(list.images[2].pixelColor(4, 4), QColor("#00FF00"));
    EXPECT_EQ(list.images[4].pixelColor(4, 4), QColor("#FFFF00"));
}

// The disk tree shows each row's picture of its kind: a disk of the road's
// images as a hard disk, the partitions below a disk (of a partitioned
// image loaded) as volumes.
TEST_F(MainWindowTest, TheDiskTreeShowsThePictureOfEachRowsKind)
{
    if (!test::HaveTool("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed";
    const std::filesystem::path images = std::filesystem::path(GetExeDir()) / "images";
    std::filesystem::create_directories(images);
    // Each kind gets a colour of its own, so a single pixel tells which picture a row shows. Kinds
    // that the test does not expect are included too, so that a mix-up appears as a wrong colour
    // and not as a missing picture.
    const std::vector<std::pair<std::string, std::string>> pictures{
        {"disk_volume", "#FF0000"}, {"disk_harddisk", "#00FF00"}, {"disk_volume_lost", "#0000FF"},
        {"disk_cd", "#FFFF00"},     {"disk_removable", "#FF00FF"}, {"disk_harddisk_lost", "#00FFFF"}};
    for (const auto& [name, colour] : pictures)
        ASSERT_EQ(test::RunTool({"convert", "-size", "32x32", "xc:" + colour, (images / (name + ".png")).string()})
                      .exitCode,
                  0);
    open();
    for (const auto& [name, colour] : pictures) std::filesystem::remove(images / (name + ".png"));
    // Two steps are enough because the first medium, the hard drive, is already selected when the
    // window opens. The first step leads to the media page and the second to the list of disks.
    form->WizardContinue();
    form->WizardContinue();
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume);
    ASSERT_NE(form->DiskManager->addImageDisk(FixtureFile("probe/disk.img"), true), nullptr);
    form->updateDiskTreeSelVol();
    TQtTreeModel& model = *form->SourceDiskModel;
    ASSERT_GT(model.rowCount(), 0);
    int children = 0;
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex disk = model.index(row, 0);
        auto* shown = dynamic_cast<TDisk*>(model.objectAt(disk));
        ASSERT_NE(shown, nullptr);
        const QImage picture = model.data(disk, Qt::DecorationRole).value<QImage>();
        ASSERT_FALSE(picture.isNull()) << shown->getName();
        // The colour is checked only for fixed disks that are not lost. The machine's own disks
        // can be in the list as well, and for a removable or optical one it is enough that it has
        // a picture.
        if (shown->getDiskType() == dtFixed && !shown->isLost())
            EXPECT_EQ(picture.pixelColor(4, 4), QColor("#00FF00")) << shown->getName();
        // The children are counted while they are checked. Without the count the inner loop would
        // pass unnoticed if no disk listed any partition.
        for (int below = 0; below < model.rowCount(disk); ++below, ++children)
            EXPECT_EQ(model.data(model.index(below, 0, disk), Qt::DecorationRole).value<QImage>().pixelColor(4, 4),
                      QColor("#FF0000"));
    }
    EXPECT_GT(children, 0) << "the partitioned image lists its partitions";
    const QModelIndex kind = model.index(0, 1);
    EXPECT_EQ(model.data(kind, Qt::ToolTipRole), model.data(kind)) << "a cut text shows whole as the row's tip";
}

TEST_F(MainWindowTest, EachShortcutFiresExactlyOneAction)
{
    open();
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    std::map<std::string, int> fired;
    // A multimap keeps both owners of a key that is bound twice, so the count can reveal the
    // clash. A plain map would silently keep only one of them.
    std::multimap<QKeySequence, std::string> owners;
    for (auto& [name, item] : form->Actions) {
        // Every command may fire here: the test counts, nothing runs.
        item->disconnect();
        item->setVisible(true);
        item->setEnabled(true);
        QObject::connect(item, &QAction::triggered, [&fired, name = name] { ++fired[name]; });
        for (const QKeySequence& key : item->shortcuts()) owners.emplace(key, name);
    }
    ASSERT_FALSE(owners.empty());
    std::set<QKeySequence> keys;
    for (const auto& [key, name] : owners) {
        EXPECT_EQ(owners.count(key), 1u) << key.toString().toStdString() << " is bound twice";
        keys.insert(key);
    }
    for (const QKeySequence& key : keys) {
        fired.clear();
        const QKeyCombination combination = key[0];
        QTest::keyClick(form.get(), combination.key(), combination.keyboardModifiers());
        const std::string owner = owners.find(key)->second;
        // The whole map is compared and not only the owner's count. A second action that fires on
        // the same key would add an entry and fail the check, just as an owner firing twice or not
        // at all would.
        EXPECT_EQ(fired, (std::map<std::string, int>{{owner, 1}})) << key.toString().toStdString();
    }
    EXPECT_EQ(owners.find(QKeySequence(Qt::CTRL | Qt::Key_O))->second, "ActionSaveOpenFP");
    EXPECT_EQ(owners.find(QKeySequence(Qt::CTRL | Qt::Key_T))->second, "ActionSkipItem");
}

// ---- Scenarios offered -------------------------------------------------------

struct TScenarioRow {
    uint32_t offered;
    std::vector<std::pair<const char*, bool>> keys;
    int32_t previous;
    std::vector<int32_t> tags;
    int32_t selected;
    bool selectedEnabled;
};

class MainWindowScenarioChooser : public MainWindowTest, public ::testing::WithParamInterface<TScenarioRow> {};

TEST_P(MainWindowScenarioChooser, OffersTheEnginesAndTheConfiguredScenarios)
{
    const TScenarioRow& row = GetParam();
    for (const auto& [key, value] : row.keys) environment.config().SetValue("main", key, value);
    open();
    // The earlier choice is made while all seven bits are set, because an item can be selected
    // only if it is in the chooser. The row's own mask is applied after that, so the second update
    // has to decide whether the remembered choice survives.
    if (row.previous >= 0) {
        form->Recovery->offeredScanTypes = 0x7F;
        form->updateScenarioChooserItem();
        form->ChooserScenario->SetSelected(itemTagged(form->ChooserScenario, row.previous));
    }
    form->Recovery->offeredScanTypes = row.offered;
    form->updateScenarioChooserItem();
    std::vector<int32_t> tags;
    for (int32_t i = 0; i < form->ChooserScenario->itemCount(); ++i)
        tags.push_back(form->ChooserScenario->GetItem(i)->Tag);
    EXPECT_EQ(tags, row.tags);
    const TChooserItem* selected = form->ChooserScenario->SelectedItem;
    if (row.selected < 0) {
        EXPECT_EQ(selected, nullptr);
        return;
    }
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(selected->Tag, row.selected);
    EXPECT_EQ(selected->Enabled, row.selectedEnabled);
    EXPECT_EQ(form->ActionContinue->isEnabled(), row.selectedEnabled) << "a disabled choice blocks Continue";
}

// A remembered choice is kept if it is still listed, otherwise tag 1 is taken: previous 3 under
// 0x17 ends on 1. If tag 1 is hidden as well, nothing is selected. Bits 5 and 6 alone are not
// enough, as 0x7F lists only 0 to 4 until the two visible keys are set. A scenario switched off by
// its enable key stays listed and selected but blocks Continue.
INSTANTIATE_TEST_SUITE_P(
    Keys, MainWindowScenarioChooser,
    ::testing::Values(
        // A whole disk: deleted, formatted and lost volumes.
        TScenarioRow{0x0E, {}, -1, {1, 2, 3}, 1, true},
        // A mounted partition; the remembered lost-volume scan is not offered.
        TScenarioRow{0x17, {}, 3, {0, 1, 2, 4}, 1, true},
        TScenarioRow{0x17, {}, 4, {0, 1, 2, 4}, 4, true},
        TScenarioRow{0x7F, {}, -1, {0, 1, 2, 3, 4}, 1, true},
        TScenarioRow{0x7F, {{"visibleScanDiskDiags", true}, {"visibleScanDiskTools", true}}, 6,
                     {0, 1, 2, 3, 4, 5, 6}, 6, true},
        TScenarioRow{0x17, {{"enableScanWipe", false}}, 4, {0, 1, 2, 4}, 4, false},
        TScenarioRow{0x17, {{"visibleScanDeletedFiles", false}}, 3, {0, 2, 4}, -1, false}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

// ---- Commands on found items -------------------------------------------------

struct TActionRow {
    TForm1::TResultFocus focus;
    int32_t count;
    bool folder;
    bool expert;
    std::set<std::string> enabled;
    std::set<std::string> visible;  // of the five that are shown only when enabled
};

class MainWindowActionStates : public MainWindowTest, public ::testing::WithParamInterface<TActionRow> {};

TEST_P(MainWindowActionStates, FollowFocusCountFolderAndExpertMode)
{
    const TActionRow& row = GetParam();
    environment.config().SetValue("save", "disableSaveDialog", true);
    open();
    // The result page shows the item commands.
    form->PageControlWizardContent->setCurrentWidget(form->TabSheetWizardRecover);
    form->ChooserScenario->SetSelected(nullptr);
    form->updateToolbar();
    // The item lives on the stack and the form holds only a pointer to it, so CurrentItem has to
    // be cleared before the test returns. That clearing also serves as the last check, which
    // expects all the watched commands to be disabled without an item.
    TDummyVolumeItem item("item", nullptr, row.folder);
    form->CurrentItem = &item;
    form->ResultFocus = row.focus;
    form->SelectedCount = row.count;
    form->ExpertMode = row.expert;
    // The fields above are written directly, which triggers nothing by itself. The states are
    // worked out from them only in this call, so it has to follow any change to the fields.
    form->UpdateActionStatus();
    const std::vector<std::string> watched{"ActionExportEFS", "ActionImportEFS", "ActionResizeItem", "ActionRenameItem",
                                           "ActionView",      "ActionOpenItem",  "ActionSave",       "ActionOpenSavePath",
                                           "ActionSaveFolderReport", "ActionSaveOpenFP", "ActionWipeItem"};
    std::set<std::string> enabled;
    for (const std::string& name : watched)
        if (form->action(name)->isEnabled()) enabled.insert(name);
    std::set<std::string> shownOnlyWhenEnabled;
    for (const char* name : {"ActionExportEFS", "ActionImportEFS", "ActionResizeItem", "ActionRenameItem", "ActionView"})
        if (form->action(name)->isVisible()) shownOnlyWhenEnabled.insert(name);
    EXPECT_EQ(enabled, row.enabled);
    EXPECT_EQ(shownOnlyWhenEnabled, row.visible);
    form->CurrentItem = nullptr;
    form->UpdateActionStatus();
    for (const std::string& name : watched) EXPECT_FALSE(form->action(name)->isEnabled()) << "no item: " << name;
}

using F = TForm1::TResultFocus;
// The three sets build on each other. Several selected items add ActionWipeItem to the tree's
// commands, and a single item adds ActionSaveOpenFP to those. Commands that depend on expert mode,
// on a folder or on the view are added row by row through With.
const std::set<std::string> kTreeCommands{"ActionSaveFolderReport", "ActionSave", "ActionOpenSavePath", "ActionOpenItem"};
const std::set<std::string> kManyCommands{"ActionWipeItem", "ActionSave", "ActionOpenSavePath", "ActionSaveFolderReport",
                                          "ActionOpenItem"};
const std::set<std::string> kOneCommands{"ActionWipeItem", "ActionOpenItem",         "ActionSave",
                                         "ActionOpenSavePath", "ActionSaveFolderReport", "ActionSaveOpenFP"};

// base is taken by value, so each row extends its own copy and the shared constants stay as they
// are.
std::set<std::string> With(std::set<std::string> base, std::initializer_list<const char*> more)
{
    for (const char* name : more) base.insert(name);
    return base;
}

// In the folder tree the count is ignored, so commands are enabled at 0, whereas the file table
// with count 0 enables nothing. For one file in the table, expert mode adds rename and resize to
// view; a folder keeps only rename. Thumbnails offer view alone even in expert mode, and with
// three items selected view, rename and resize all go.
INSTANTIATE_TEST_SUITE_P(
    Table, MainWindowActionStates,
    ::testing::Values(
        TActionRow{F::FolderTree, 0, true, false, With(kTreeCommands, {"ActionWipeItem"}), {}},
        TActionRow{F::FolderTree, 0, false, true, kTreeCommands, {}},
        TActionRow{F::FileTable, 1, false, true,
                   With(kOneCommands, {"ActionView", "ActionRenameItem", "ActionResizeItem"}),
                   {"ActionView", "ActionRenameItem", "ActionResizeItem"}},
        TActionRow{F::FileTable, 1, true, true, With(kOneCommands, {"ActionRenameItem"}), {"ActionRenameItem"}},
        TActionRow{F::FileTable, 1, false, false, With(kOneCommands, {"ActionView"}), {"ActionView"}},
        TActionRow{F::Thumbnails, 1, false, true, With(kOneCommands, {"ActionView"}), {"ActionView"}},
        TActionRow{F::FileTable, 3, false, true, kManyCommands, {}},
        TActionRow{F::FileTable, 0, false, true, {}, {}},
        TActionRow{F::None, 1, false, true, {}, {}}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

// Creating an image needs only a source, so it becomes available as soon as a disk is chosen.
// Copying also needs a destination and stays disabled on the same page. ActionSave belongs to the
// result page and is not even visible here.
TEST_F(MainWindowTest, TheToolbarFollowsThePageAndTheDisks)
{
    open();
    form->WizardContinue();
    form->WizardContinue();
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume);
    EXPECT_TRUE(form->action("ActionRefreshDiskTree")->isEnabled());
    EXPECT_TRUE(form->action("ActionLoadImageFile")->isEnabled());
    EXPECT_FALSE(form->action("ActionCreateImageFile")->isEnabled()) << "no source disk yet";
    EXPECT_FALSE(form->action("ActionSave")->isVisible());
    ASSERT_TRUE(chooseSource(diskNamed("road_fat")));
    EXPECT_EQ(form->SourceDisk, diskNamed("road_fat"));
    EXPECT_TRUE(form->ActionContinue->isEnabled());
    EXPECT_TRUE(form->action("ActionCreateImageFile")->isEnabled());
    EXPECT_FALSE(form->action("ActionCopyDisk")->isEnabled()) << "no destination";
    EXPECT_EQ(form->LabelWizardHeaderStep->text().toStdString(), "Step 2");
}

// ---- The engine's questions ---------------------------------------------------

TEST_F(MainWindowTest, OverwriteAnswersMapToTheEnginesCodes)
{
    open();
    for (auto [button, code] : std::vector<std::pair<TPromptButton, int32_t>>{{TPromptButton::Yes, answer::yes},
                                                                               {TPromptButton::No, answer::no},
                                                                               {TPromptButton::Cancel, answer::cancel},
                                                                               {TPromptButton::YesToAll, answer::yesToAll},
                                                                               {TPromptButton::NoToAll, answer::noToAll},
                                                                               {TPromptButton::None, answer::cancel}}) {
        prompt.answers = {button};
        EXPECT_EQ(form->RecoveryQuestion("/x/FILE.TXT"), code);
    }
    EXPECT_EQ(prompt.asked.back(), "File exists: The file /x/FILE.TXT exists already. Overwrite it?");
}

// Three questions come from inside the worker, but only one answer is scripted. The first call
// returns noToAll and the next two return a plain no without reaching the prompt. If they did
// reach it, the empty script would answer OK and the count of questions below would exceed one.
TEST_F(MainWindowTest, NoToAllFromAWorkerIsAskedOnce)
{
    open();
    prompt.answers = {TPromptButton::NoToAll};
    std::vector<int32_t> answers;
    form->runLongCommand("op_deletedscan", "gui_progress", [&] {
        return form->Recovery->startThread<TMainWindowNamedWorker>("TFakeSave", true, [&] {
            for (int i = 0; i < 3; ++i) answers.push_back(form->Recovery->fireQuestion("F" + std::to_string(i)));
        });
    });
    EXPECT_EQ(answers, (std::vector<int32_t>{answer::noToAll, answer::no, answer::no}));
    // Only the overwrite questions are counted, because the command may add messages of its own to
    // the same list.
    EXPECT_EQ(std::count_if(prompt.asked.begin(), prompt.asked.end(),
                            [](const std::string& text) { return text.rfind("File exists", 0) == 0; }),
              1);
}

TEST_F(MainWindowTest, DiskFullChoosesAFolderWithRoomOrStops)
{
    open();
    const std::string roomy = environment.dir().path().string();
    // Yes and a folder with room: the save goes on there.
    prompt.answers = {TPromptButton::Yes};
    prompt.folders = {roomy};
    // The chosen folder becomes the new SavePath with a slash added at its end. One folder request
    // is enough here, since 1024 bytes fit into the test's own directory.
    EXPECT_EQ(form->RecoveryDiskFull("/full/target", 1024), answer::diskFullGoOn);
    EXPECT_EQ(form->Recovery->SavePath, roomy + "/");
    EXPECT_EQ(prompt.folderChoices, 1);
    // Too little room anywhere: asked again until the user gives up.
    prompt.folderChoices = 0;
    prompt.answers = {TPromptButton::Yes};
    prompt.folders = {roomy, roomy};
    // 1 << 60 bytes is one EiB, more than the folder can offer. Both scripted folders are refused
    // and the third request finds the script empty, which counts as cancel. That makes three
    // requests and the stop code. The single Yes is used up at the start, so later prompts get OK.
    EXPECT_EQ(form->RecoveryDiskFull("/full/target", uint64_t{1} << 60), answer::diskFullStop);
    EXPECT_EQ(prompt.folderChoices, 3);
    // Ignore goes on without choosing another folder. Cancel and a closed dialog both stop the
    // save, so a lost answer never lets it continue.
    for (auto [button, code] : std::vector<std::pair<TPromptButton, int32_t>>{{TPromptButton::Ignore, answer::diskFullGoOn},
                                                                               {TPromptButton::Cancel, answer::diskFullStop},
                                                                               {TPromptButton::None, answer::diskFullStop}}) {
        prompt.answers = {button};
        EXPECT_EQ(form->RecoveryDiskFull(roomy, 1), code);
    }
    EXPECT_NE(prompt.asked.back().find(" MiB are needed"), std::string::npos) << prompt.asked.back();
}

TEST_F(MainWindowTest, DiskFullRefusesAFolderOnTheSource)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting the source needs root";
    open();
    // A copy is mounted and not the fixture itself, so the shared image stays out of use by the
    // system while other tests read it.
    const std::filesystem::path image = environment.dir().path() / "source.img";
    std::filesystem::copy_file(FixtureFile("road/images/road_fat.img"), image);
    const std::filesystem::path mountPoint = environment.dir().path() / "mnt";
    std::filesystem::create_directories(mountPoint);
    const auto mounted = test::RunTool({"mount", "-o", "loop,ro", image.string(), mountPoint.string()});
    if (mounted.exitCode != 0) GTEST_SKIP() << "cannot loop-mount: " << mounted.output;
    // The disk under scan must be the very loop device that the folder is mounted from, so findmnt
    // is asked for it. Opening the image file instead would test a different disk than the one
    // below the mount point.
    const std::string device = [&] {
        const auto found = test::RunTool({"findmnt", "-n", "-o", "SOURCE", mountPoint.string()});
        std::string text = found.output;
        text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
        return text;
    }();
    TDisk* disk = form->DiskManager->addImageDisk(device, false);
    // The outcome is kept in a variable and asserted only after umount. An ASSERT in between would
    // leave the function early, with the loop mount still in place.
    bool refused = false;
    if (disk && form->Recovery->setDisk(disk)) {
        prompt.answers = {TPromptButton::Yes};
        // The mount point lies on the source and must be refused. The second entry cancels the
        // request that follows, which gives two requests in all and ends in diskFullStop. Folder
        // requests are not recorded in asked, so its last entry is the refusal message.
        prompt.folders = {mountPoint.string(), std::nullopt};
        refused = form->RecoveryDiskFull("/full/target", 1) == answer::diskFullStop;
        EXPECT_EQ(prompt.folderChoices, 2) << "asked again after the refusal";
        EXPECT_NE(prompt.asked.back().find("cannot be saved to the disk being scanned"), std::string::npos);
        // The engine lets go of the loop device before the folder is unmounted, so that no open
        // disk is left on it.
        form->Recovery->setDisk(nullptr);
    }
    test::RunTool({"umount", mountPoint.string()});
    ASSERT_NE(disk, nullptr);
    EXPECT_TRUE(refused);
}

struct TFinishedCase {
    const char* worker;
    bool succeeded;
    std::pair<const char*, bool> switchValue;  // key in "main" and its value, or {"", true}
    const char* expected;                      // the message, "" for none
    int32_t wipeMethod = TWipeParams::wipePattern;
};

class MainWindowFinished : public MainWindowTest, public ::testing::WithParamInterface<TFinishedCase> {};

// Only entries that begin with "Information: " are kept, and substr(13) cuts exactly that prefix:
// eleven letters, a colon and a space. The scan type is a lost-volume scan for every row, also
// where the worker is not a scan, so the title and ScanDone can be checked with one expectation
// for the whole table.
TEST_P(MainWindowFinished, TheFinishedMessageFollowsItsSwitch)
{
    const TFinishedCase& row = GetParam();
    if (*row.switchValue.first) environment.config().SetValue("main", row.switchValue.first, row.switchValue.second);
    open();
    form->Recovery->scanType = TScanType::scanLostVolumes;
    form->Recovery->FProcessedItems = 7;
    form->Recovery->FWipeParams->wipeMethod = row.wipeMethod;
    form->runLongCommand("op_deletedscan", "gui_progress", [&] {
        return form->Recovery->startThread<TMainWindowNamedWorker>(row.worker, row.succeeded);
    });
    std::vector<std::string> messages;
    for (const std::string& text : prompt.asked)
        if (text.rfind("Information: ", 0) == 0) messages.push_back(text.substr(13));
    if (*row.expected)
        EXPECT_EQ(messages, std::vector<std::string>{row.expected});
    else
        EXPECT_TRUE(messages.empty());
    EXPECT_EQ(form->ScanDone, std::string_view(row.worker) == "TScanRecoveryThread");
    EXPECT_EQ(form->LabelWizardHeaderTitle->text().toStdString(), "Choose a disk or volume") << "after a lost-volume scan";
}

// FProcessedItems is 7 in each row, but only save and wipe of items report it; a finished scan
// counts its own results and says 0 files. A failed copy has a text of its own, while a switch set
// to false silences the message whatever the result. The search worker has no message, so its row
// expects none without any switch.
INSTANTIATE_TEST_SUITE_P(
    Rows, MainWindowFinished,
    ::testing::Values(
        TFinishedCase{"TSaveRecoveryThread", true, {"", true}, "7 items were saved."},
        TFinishedCase{"TSaveRecoveryThread", true, {"show_SaveThread_FinishedMsg", false}, ""},
        TFinishedCase{"TWipeRecoveryThread", true, {"", true},
                      "7 items were wiped. Wipe method: overwrite with a bit pattern (0xAA)"},
        TFinishedCase{"TWipeRecoveryThread", true, {"", true}, "7 items were wiped. Wipe method: overwrite with zeros",
                      TWipeParams::wipeZeros},
        TFinishedCase{"TWipeDiskRecoveryThread", true, {"", true},
                      "The disk is wiped. Wipe method: overwrite with random numbers", TWipeParams::wipeRandom},
        TFinishedCase{"TCleanupDiskRecoveryThread", true, {"", true},
                      "The free space is cleaned up. Wipe method: overwrite with a bit pattern (0xAA)"},
        TFinishedCase{"TCopyDiskRecoveryThread", true, {"", true}, "The disk is copied."},
        TFinishedCase{"TCopyDiskRecoveryThread", false, {"", true}, "The disk could not be copied completely."},
        TFinishedCase{"TRefreshDiskRecoveryThread", false, {"show_RefreshDiskThread_FinishedMsg", false}, ""},
        TFinishedCase{"TScanRecoveryThread", true, {"", true}, "The search for lost volumes is finished. Found: 0 files in 0 folders, 0 volumes."},
        TFinishedCase{"TScanRecoveryThread", true, {"show_scanlostvolumes_finishedmsg", false}, ""},
        TFinishedCase{"TSearchItemsThread", true, {"", true}, ""}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

// The log is not where a user looks: the end of a save names the files
// saved with zeros and the cut files removed, in the window's language.
TEST_F(MainWindowTest, TheEndOfASaveNamesItsDamagedAndRemovedFiles)
{
    open();
    // The list of questions is emptied first, since the helper collects all information messages
    // and would otherwise return those of the previous run again. The save itself is only a named
    // worker, so the counts in the text come from the fields set before the call.
    const auto finish = [&] {
        prompt.asked.clear();
        form->runLongCommand("op_save", "gui_progress", [&] {
            return form->Recovery->startThread<TMainWindowNamedWorker>("TSaveRecoveryThread", true);
        });
        std::vector<std::string> messages;
        for (const std::string& text : prompt.asked)
            if (text.rfind("Information: ", 0) == 0) messages.push_back(text.substr(13));
        return messages;
    };
    // Each part of the message depends on its own count. With 7 saved, 2 damaged and 1 removed all
    // three sentences appear. Clearing the damaged list drops that sentence alone, and the removed
    // files are still named.
    form->Recovery->FProcessedItems = 7;
    form->Recovery->FSaveParams->damagedFiles = {"/saved/a.bin", "/saved/b.bin"};
    form->Recovery->FSaveParams->removedFiles = 1;
    EXPECT_EQ(finish(), std::vector<std::string>{"7 items were saved. Damaged among them: 2 (what could not be read "
                                                 "is zeros; a deleted file that other files wrote over holds their "
                                                 "bytes there). Incomplete files removed: 1."});
    form->Recovery->FSaveParams->damagedFiles.clear();
    EXPECT_EQ(finish(), std::vector<std::string>{"7 items were saved. Incomplete files removed: 1."});
    const auto language = [](const char* locale) {
        globalLanguage->setliffoldername("lang", {"-lang", locale}, std::string(VESTREL_SOURCE_DIR) + "/resources/");
    };
    language("de");
    form->Recovery->FSaveParams->removedFiles = 0;
    form->Recovery->FSaveParams->damagedFiles = {"/saved/a.bin"};
    // The text is put together when the command ends, so German has to be loaded before the run.
    // English is restored before the comparison because the language object is global and would
    // otherwise carry over to the tests that follow.
    const std::vector<std::string> german = finish();
    language("en");
    EXPECT_EQ(german, std::vector<std::string>{"7 Elemente wurden gespeichert. Davon beschädigt: 1 (was nicht gelesen "
                                               "werden konnte, ist mit Nullen gefüllt; eine gelöschte Datei, die "
                                               "andere Dateien überschrieben haben, enthält dort deren Bytes)."});
}

// Only the name of the worker matters here. The end of a copy has to clear the copy choice, so
// that the volume page next asks for a source again and not for a destination, and it has to fill
// the list of disks anew.
TEST_F(MainWindowTest, ACopyOrRestoreEndsOnTheVolumePageWithANewList)
{
    open();
    form->fCopyDiskSelected = true;
    form->runLongCommand("op_diskcopy", "gui_progress", [&] {
        return form->Recovery->startThread<TMainWindowNamedWorker>("TCopyDiskRecoveryThread", true);
    });
    EXPECT_FALSE(form->fCopyDiskSelected);
    EXPECT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume);
    EXPECT_NE(diskNamed("road_fat"), nullptr) << "listed anew";
}

// ---- The live tree -------------------------------------------------------------

TEST_F(MainWindowTest, ItemChangesInABurstRefreshTheTreeAFewTimesAndTheLastIsShown)
{
    open();
    TForm1::Clock::time_point now{};
    // The refresh limit reads the time from this replaceable clock. With a clock moved by hand the
    // number of refreshes does not depend on the speed of the machine, and no real waiting is
    // needed.
    form->RefreshClock = [&] { return now; };
    auto* root = new TDummyVolumeItem("Deleted", nullptr, true);
    form->Recovery->setRootItem(root);
    form->setTreeModel(std::make_unique<TVolumeTreeModel>(form->Recovery.get()));
    const int before = form->FolderTreeModel->refreshCount();
    // The hundred changes are 10 ms apart and so cover about one second of the simulated time.
    // Three to five refreshes in that span mean one roughly every 200 to 330 ms, where refreshing
    // at every change would give 100.
    for (int i = 0; i < 100; ++i) {
        root->addChild(new TDummyVolumeItem("F" + std::to_string(i), nullptr, true));
        form->RecoveryItemChanged(root);
        now += 10ms;
    }
    const int refreshes = form->FolderTreeModel->refreshCount() - before;
    EXPECT_GE(refreshes, 3);
    EXPECT_LE(refreshes, 5);
    const QModelIndex top = form->FolderTreeModel->index(0, 0);
    // The last changes can fall inside the waiting time and stay unpainted. A progress report must
    // bring them in, or the tree would lack the final folders until something else changed. All
    // 100 rows and the count in the label are there after it.
    form->RecoveryProgress(50);
    EXPECT_EQ(form->FolderTreeModel->rowCount(top), 100) << "the next report shows the last change";
    EXPECT_EQ(form->FolderTreeModel->data(top).toString().toStdString(), "Deleted (100)");
    form->clearResultViews();
    EXPECT_EQ(form->FolderTreeModel->rowCount(), 0);
}

// ---- The road ------------------------------------------------------------------

TEST_F(MainWindowTest, TheRoadFromWelcomeToADeletedFilesScanFindsWhatMdelRemoved)
{
    if (!test::HaveTool("fls")) GTEST_SKIP() << "The Sleuth Kit is not installed";
    open();
    form->show();
    ASSERT_TRUE(test::QtPumpUntil([&] { return form->isVisible(); }));
    QTest::mouseClick(form->BitBtnWizardContinue, Qt::LeftButton);
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardChooseMediaType);
    EXPECT_EQ(form->LabelWizardHeaderStep->text().toStdString(), "Step 1");
    form->ChooserMediaType->SetSelected(form->ChooserMediaType->GetItem(0));
    QTest::mouseClick(form->BitBtnWizardContinue, Qt::LeftButton);
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume);
    EXPECT_FALSE(form->BitBtnWizardContinue->isEnabled());
    TDisk* source = diskNamed("road_fat");
    ASSERT_NE(source, nullptr) << "listed from DVTESTROOT";
    ASSERT_TRUE(chooseSource(source));
    QTest::mouseClick(form->BitBtnWizardContinue, Qt::LeftButton);
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardScenario);
    TChooserItem* deleted = itemTagged(form->ChooserScenario, scenario::deletedFiles);
    ASSERT_NE(deleted, nullptr);
    form->ChooserScenario->SetSelected(deleted);
    EXPECT_TRUE(form->CheckBoxScenarioFAT->isChecked()) << "the probe found FAT";
    // The proposal ticks more than one type, so the boxes are set to FAT alone. This keeps the
    // scan comparable with fls and mdir, which read the same image as FAT, and fixes the text
    // expected on the check page.
    for (auto [type, box] : form->FileSystemCheckBoxes) box->setChecked(type == TFileSystemType::FAT);
    QTest::mouseClick(form->BitBtnWizardContinue, Qt::LeftButton);
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardCheck);
    EXPECT_EQ(form->LabelSearchedFileSystems->text().toStdString(), "FAT");
    EXPECT_EQ(form->LabelWizardHeaderStep->text().toStdString(), "Step 4");

    // Continue starts the scan under the progress dialog and returns at its end.
    bool dialogShown = false;
    QTimer watch;
    // The click below returns only after the scan has ended, when the dialog is already hidden
    // again. The timer fires in the event loop that runs meanwhile and notes whether the dialog
    // was visible at any moment.
    QObject::connect(&watch, &QTimer::timeout, [&] { dialogShown = dialogShown || progress->isVisible(); });
    watch.start(1);
    QTest::mouseClick(form->BitBtnWizardContinue, Qt::LeftButton);
    watch.stop();
    EXPECT_TRUE(dialogShown);
    EXPECT_FALSE(progress->isVisible());
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardRecover);
    EXPECT_TRUE(form->ScanDone);
    EXPECT_EQ(form->LabelWizardHeaderStep->text().toStdString(), "Step 5");
    EXPECT_EQ(form->LabelWizardHeaderTitle->text().toStdString(), "Save found files");
    EXPECT_TRUE(form->action("ActionSave")->isVisible());

    TVolumeItem* root = form->Recovery->getRootItem();
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(form->FolderTreeModel->index(0, 0).isValid()) << "the tree shows the result root";

    // What The Sleuth Kit lists as deleted, and what mdir lists as live.
    const std::string image = FixtureFile("road/images/road_fat.img");
    // fls lists with -r all folders, with -p full paths and with -F files only. These two sets are
    // the reference for the window's result, taken from a tool that shares no code with the engine
    // under test.
    std::set<std::string> deletedNames, liveNames;
    std::istringstream fls(test::RunTool({"fls", "-r", "-p", "-F", image}).output);
    for (std::string line; std::getline(fls, line);) {
        const std::smatch match = [&] {
            std::smatch m;
            // The first group is "* " for a deleted entry and empty for a live one, and the second
            // is the path after the tab. So "r/r * 5:" followed by a tab and "DIR/OLD.TXT" gives
            // the deleted name OLD.TXT. Lines of another form do not match and are skipped. The
            // match points into line, which must not change while it is used.
            std::regex_match(line, m, std::regex(R"(r/r (\*? ?)[0-9]+:\t(.*))"));
            return m;
        }();
        if (match.empty() || line.find("(Volume Label Entry)") != std::string::npos) continue;
        std::string name = match[2].str();
        const size_t slash = name.rfind('/');
        (match[1].str().empty() ? liveNames : deletedNames)
            .insert(slash == std::string::npos ? name : name.substr(slash + 1));
    }
    // The fixed count guards the comparison itself. If the output of fls ever stopped matching the
    // pattern, both sets would be empty and the checks below would say nothing.
    ASSERT_EQ(deletedNames.size(), 6u);
    std::istringstream mdir(test::RunTool({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-/", "-b", "-i", image, "::/"}).output);
    std::set<std::string> mdirLive;
    // With -b mdir prints bare paths, and folders end in a slash, which is how they are left out.
    // The name is what follows the last slash, so "::/DIR/A.TXT" becomes A.TXT, the same form as
    // the names taken from fls.
    for (std::string line; std::getline(mdir, line);)
        if (!line.empty() && line.back() != '/')
            mdirLive.insert(line.substr(line.rfind('/') + 1));
    EXPECT_EQ(liveNames, mdirLive) << "the two tools agree on the live files";

    // A table model over each found folder: every deleted file with the
    // deleted picture, and the live ones.
    std::set<std::string> shownDeleted, shownLive;
    // The lambda calls itself for each folder, which needs a std::function with a name it can
    // capture. A table model is built per folder, as the window does when a folder is opened. Rows
    // that hold no TVolumeItem are passed over.
    std::function<void(TVolumeItem*)> walk = [&](TVolumeItem* folder) {
        TVolumeTableModel table(form->Recovery.get(), folder, nullptr);
        for (int32_t row = 0; row < table.getRowCount(); ++row) {
            auto* item = dynamic_cast<TVolumeItem*>(table.getRowItem(row));
            if (!item) continue;
            if (item->isContainer()) {
                walk(item);
                continue;
            }
            std::string name;
            table.getCellText(row, TVolumeTableModel::colName, name);
            if (item->isDeleted()) {
                EXPECT_EQ(table.getRowImageIndex(row), 5) << name;
                shownDeleted.insert(name);
            } else {
                shownLive.insert(name);
            }
        }
    };
    walk(root);
    EXPECT_EQ(shownDeleted, deletedNames);
    // Live names are checked in one direction only: each one from fls must be shown, but the table
    // may show others besides. For deleted files the two sets have to be equal.
    for (const std::string& name : liveNames) EXPECT_TRUE(shownLive.count(name)) << name;

    // Scanning again asks first; No keeps the results.
    prompt.answers = {TPromptButton::No};
    form->processScenario();
    EXPECT_EQ(prompt.asked.back(), "Confirmation: Scan again? The results shown now are discarded.");
    EXPECT_EQ(form->Recovery->getRootItem(), root);
    EXPECT_EQ(form->PageControlWizardNavigation->currentWidget(), form->TabSheetWizardNavigation);

    // A lost-volume scan after it asks nothing and frees the old results;
    // the view keeps painting meanwhile (ASan sees any read of them).
    const size_t questions = prompt.asked.size();
    // The bit of the lost-volume scan is added to what the engine offers, because the chooser
    // lists only offered scenarios and itemTagged would otherwise return nullptr.
    form->Recovery->offeredScanTypes |= 1u << scenario::lostVolumes;
    form->updateScenarioChooserItem();
    form->ChooserScenario->SetSelected(itemTagged(form->ChooserScenario, scenario::lostVolumes));
    form->FolderTree->expandAll();
    form->FolderTree->grab();
    // The folders are opened and painted once so that the view holds indexes into the old results.
    // The timer then repaints every 5 ms while the scan replaces them, and a view that still
    // pointed at a freed item would read it during one of these repaints.
    QTimer painter;
    QObject::connect(&painter, &QTimer::timeout, [&] { form->FolderTree->grab(); });
    painter.start(5);
    form->processScenario();
    painter.stop();
    form->FolderTree->grab();
    EXPECT_EQ(std::count_if(prompt.asked.begin() + static_cast<std::ptrdiff_t>(questions), prompt.asked.end(),
                            [](const std::string& text) { return text.rfind("Confirmation", 0) == 0; }),
              0);
    EXPECT_NE(form->Recovery->getRootItem(), nullptr);
}

TEST_F(MainWindowTest, TheCopyRoadRunsTheCopyCommandOnce)
{
    environment.config().SetValue("main", "visibleScanDiskTools", true);
    open();
    TDisk* small = nullptr;
    TDisk* large = nullptr;
    int copies = 0;
    // The counter is an additional connection beside the command's own, so it sees each trigger
    // without replacing anything. It is read again after going back through the pages, to show
    // that walking the wizard does not start the copy a second time.
    QObject::connect(form->action("ActionCopyDisk"), &QAction::triggered, [&] { ++copies; });
    form->WizardContinue();
    form->WizardContinue();
    small = form->DiskManager->addImageDisk(FixtureFile("probe/fat.img"), false);
    // The destination is written: a disk over a file of its own, as large as
    // the source (an image file is only read and is refused as a target).
    const std::filesystem::path target = environment.dir() / "copy_target.img";
    test::WriteWholeFile(target, "");
    // The file is stretched to the size of the source without writing any content. A smaller
    // destination could be refused for its size, which would hide what is tested here.
    std::filesystem::resize_file(target, std::filesystem::file_size(FixtureFile("probe/fat.img")));
    {
        auto owned = std::make_unique<test::TWritableFileDisk>(target);
        // The raw pointer is taken before the disk is handed over, because addDisk takes it out of
        // the unique_ptr. The disk manager owns it from then on.
        large = owned.get();
        std::unique_ptr<TDisk> listed = std::move(owned);
        ASSERT_TRUE(form->DiskManager->addDisk(listed));
    }
    form->updateDiskTreeSelVol();
    ASSERT_TRUE(chooseSource(small));
    form->WizardContinue();
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardScenario);
    form->Recovery->offeredScanTypes |= 1u << scenario::diskTools;
    form->updateScenarioChooserItem();
    form->ChooserScenario->SetSelected(itemTagged(form->ChooserScenario, scenario::diskTools));
    form->WizardContinue();
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardDiskTools);
    form->ChooserDiskTools->SetSelected(itemTagged(form->ChooserDiskTools, disktool::copyDisk));
    form->WizardContinue();
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume);
    EXPECT_EQ(form->LabelWizardHeaderTitle->text().toStdString(), "Choose the destination disk");
    EXPECT_EQ(form->LabelWizardHeaderStep->text().toStdString(), "Step 5");
    // The volume page is used twice on this road, first for the source and now for the
    // destination. Choosing the source again selects it in the tree but must keep Continue
    // disabled, as a disk cannot be copied onto itself.
    ASSERT_TRUE(chooseSource(small));
    EXPECT_FALSE(form->ActionContinue->isEnabled()) << "the source itself";
    ASSERT_TRUE(chooseSource(large));
    EXPECT_TRUE(form->ActionContinue->isEnabled());
    form->WizardContinue();
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardCheck);
    EXPECT_EQ(form->LabelWizardHeaderStep->text().toStdString(), "Step 6");
    form->WizardContinue();
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(form->currentPage(), form->TabSheetWizardCheck) << "the tool's command, not the wizard, moves on";
    form->WizardGoBack();
    EXPECT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume);
    form->WizardGoBack();
    EXPECT_EQ(form->currentPage(), form->TabSheetWizardDiskTools);
    EXPECT_EQ(copies, 1);
}

// Position 1 is chosen first, although position 0 is the default. Only so can the test tell a
// return to the previous choice from a reset to the first one. Both the stored medium and the
// chooser's selection have to go back, or the page would show one medium and use another.
TEST_F(MainWindowTest, ChoosingRaidWithoutTheFeaturePutsThePreviousChoiceBack)
{
    open();
    form->ChooserMediaType->SetSelected(form->ChooserMediaType->GetItem(1));
    form->ChooserMediaType->SetSelected(form->ChooserMediaType->GetItem(4));
    EXPECT_EQ(form->MediaTypeItem, form->ChooserMediaType->GetItem(1));
    EXPECT_EQ(form->ChooserMediaType->SelectedItem, form->ChooserMediaType->GetItem(1));
    EXPECT_EQ(prompt.asked.back(), "Information: This feature is not available.");
    EXPECT_TRUE(form->ActionContinue->isEnabled());
}

}  // namespace
}  // namespace vestrel

namespace vestrel {
namespace {

// The view paints and opens the live tree every 10 ms while a scan of 20,000
// files changes it; only the cache is read between the worker's reports.
TEST_F(MainWindowTest, TheTreeIsPaintedAndOpenedWhileAScanOfManyFilesRuns)
{
    open();
    form->show();
    TDisk* disk = form->DiskManager->addImageDisk(FixtureFile("many/many.img"), false);
    ASSERT_NE(disk, nullptr);
    form->SourceDisk = disk;
    ASSERT_TRUE(form->Recovery->setDisk(disk));
    form->Recovery->scanType = TScanType::scanDeletedFiles;
    form->Recovery->fileSystems = FileSystemBit(TFileSystemType::FAT);
    int paints = 0;
    QTimer painter;
    QObject::connect(&painter, &QTimer::timeout, [&] {
        form->FolderTree->expandAll();
        form->FolderTree->grab();
        ++paints;
    });
    painter.start(10);
    form->runLongCommand("op_deletedscan", "gui_progress", [&] { return form->Recovery->startScan(); });
    painter.stop();
    EXPECT_GT(paints, 0);
    form->FolderTree->expandAll();
    form->FolderTree->grab();
    const QModelIndex top = form->FolderTreeModel->index(0, 0);
    ASSERT_TRUE(top.isValid()) << "the result root is shown";
    EXPECT_EQ(form->FolderTreeModel->objectAt(top), form->Recovery->getRootItem());
}

// A burst of device events settles while a scan reads the disk: the list,
// which frees every disk it holds, is made anew only after the worker ends.
TEST_F(MainWindowTest, ADeviceRefreshWaitsForTheScanThatReadsTheDisk)
{
    open();
    TDisk* disk = form->DiskManager->addImageDisk(FixtureFile("many/many.img"), false);
    ASSERT_NE(disk, nullptr);
    const std::string id = disk->getID();
    form->SourceDisk = disk;
    ASSERT_TRUE(form->Recovery->setDisk(disk));
    form->Recovery->scanType = TScanType::scanDeletedFiles;
    form->Recovery->fileSystems = FileSystemBit(TFileSystemType::FAT);
    // The event comes before the scan starts, so the refresh is already due to happen when the
    // worker begins. Calling DeviceRefreshDue by hand further down saves waiting for the timer and
    // makes it come at a known moment.
    form->DevicePlugInOutEvent();
    bool refusedWhileRunning = false;
    QTimer::singleShot(0, form.get(), [&] {
        const TRecoveryThread* worker = form->Recovery->getActiveRecoveryThread();
        // The state of the worker is read before the refresh is tried. If the scan had already
        // ended, the flag would stay false and the test would fail with its message, instead of
        // passing without having tried the case. Finding the same pointer under the ID shows that
        // the disk was not freed.
        const bool running = worker && !worker->finished();
        form->DeviceRefreshDue();
        if (running) refusedWhileRunning = form->DiskManager->findDiskByID(id) == disk;
    });
    form->runLongCommand("op_deletedscan", "gui_progress", [&] { return form->Recovery->startScan(); });
    EXPECT_TRUE(refusedWhileRunning) << "the scan was still running when the refresh came due";
    EXPECT_EQ(form->DiskManager->findDiskByID(id), disk);
    EXPECT_NE(form->Recovery->getRootItem(), nullptr);
    ASSERT_TRUE(form->TimerDeviceRefresh->isActive()) << "the refresh is put off, not dropped";
    int rescans = 0;
    // The hook is called when the disk list is made anew, so it serves as a counter of rescans. It
    // is set only after the scan, and the one call it sees belongs to the refresh that was put
    // off.
    form->DiskManager->treeDumper = [&](TDiskManager&) { ++rescans; };
    form->DeviceRefreshDue();
    EXPECT_EQ(rescans, 1) << "made anew once the worker is done";
    EXPECT_EQ(form->DiskManager->findDiskByID(id), disk) << "the loaded file stays";
}

// A device event taken on another page (a disk attached while the user
// reads the media page) is not lost: back on the list, it is handled as if
// it came then, one rescan once the burst has settled.
TEST_F(MainWindowTest, ADeviceEventOnAnotherPageTakesEffectBackOnTheList)
{
    open();
    form->WizardContinue();
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardChooseMediaType);
    int rescans = 0;
    form->DiskManager->treeDumper = [&](TDiskManager&) { ++rescans; };
    form->DevicePlugInOutEvent();
    // The timer may not exist yet or may exist and be stopped; both mean that no refresh is
    // pending. The event itself is remembered in DeviceEventWaiting until the volume page is
    // entered.
    EXPECT_TRUE(!form->TimerDeviceRefresh || !form->TimerDeviceRefresh->isActive()) << "nothing runs behind the page";
    form->ChooserMediaType->SetSelected(form->ChooserMediaType->GetItem(0));
    form->WizardContinue();
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume);
    ASSERT_NE(form->TimerDeviceRefresh, nullptr);
    ASSERT_TRUE(form->TimerDeviceRefresh->isActive()) << "the event waited for the list";
    // Entering the volume page may make the list anew by itself, so the counter is read here and
    // only the one refresh caused by the waiting event is compared.
    const int before = rescans;
    form->DeviceRefreshDue();
    EXPECT_EQ(rescans, before + 1) << "the list is made anew";
    EXPECT_FALSE(form->DeviceEventWaiting) << "taken once";
}

// The rows of the source tree, a disk's volumes indented below it.
std::vector<std::string> SourceRows(TQtTreeModel& model, const QModelIndex& parent = {}, const std::string& indent = "")
{
    std::vector<std::string> rows;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        const std::string name = model.data(index).toString().toStdString();
        // Loop devices come and go with the tests that run beside this one:
        // the machine's other disks and the loaded files are what must stay.
        if (indent.empty() && name.starts_with("loop")) continue;
        rows.push_back(indent + name);
        for (const std::string& below : SourceRows(model, index, indent + "  ")) rows.push_back(below);
    }
    return rows;
}

// A lost-volume scan lists what it finds while it runs, when the volumes
// cannot be read for their labels; the message at its end stands over the
// list with every label read again.
TEST_F(MainWindowTest, TheVolumeLabelsShowUnderTheMessageAtALostVolumeScansEnd)
{
    open();
    ASSERT_NO_FATAL_FAILURE(toVolumePage());
    const auto labelled = [&] {
        const std::vector<std::string> rows = SourceRows(*form->SourceDiskModel);
        return std::any_of(rows.begin(), rows.end(), [](const std::string& row) { return row.ends_with("(FAT16)"); });
    };
    ASSERT_TRUE(labelled()) << "the road's volume is named by its label and kind";
    // The value stays empty until a message has been shown. This separates two failures: no
    // message at the end of the scan, and a message shown over a list without its labels.
    std::optional<bool> labelledUnderTheMessage;
    // The check has to run while the message is open, because the labels might be read again after
    // it is closed and the fault would then be invisible. Questions that are not information
    // messages are ignored.
    prompt.onAsk = [&] {
        if (!prompt.asked.back().starts_with("Information: ")) return;
        // What the view would paint now.
        form->SourceDiskTree->grab();
        labelledUnderTheMessage = labelled();
    };
    form->Recovery->scanType = TScanType::scanLostVolumes;
    form->runLongCommand("op_lostvolumescan", "gui_progress", [&] {
        // The worker reports a changed disk list in the middle of its run. The window then lists
        // the volumes while the disk is in use, which is the state in which their labels cannot be
        // read.
        return form->Recovery->startThread<TMainWindowNamedWorker>("TScanRecoveryThread", true, [&] {
            // A found volume joins the list while the scan reads the disk.
            form->Recovery->fireDiskListChanged();
        });
    });
    ASSERT_TRUE(labelledUnderTheMessage.has_value()) << "no message at the scan's end";
    EXPECT_TRUE(*labelledUnderTheMessage) << "the labels are gone under the message";
}

// The image of a CD or DVD is searched under the optical medium, which
// proposes its file systems; loaded under "Hard drive" it moves there, and
// the page says so and where the disks went.
TEST_F(MainWindowTest, AnOpticalImageLoadedUnderTheHardDriveSaysWhereItIsListed)
{
    const std::string iso = test::FixturePath("iso_images", "g_plain.iso").string();
    // isoinfo first confirms that the fixture really is an ISO 9660 image, so a failure further
    // down points at the window and not at the file.
    ASSERT_NE(test::RunTool({"isoinfo", "-d", "-i", iso}).output.find("CD-ROM is in ISO 9660 format"),
              std::string::npos);
    open();
    ASSERT_NO_FATAL_FAILURE(toVolumePage());
    prompt.files = {iso};
    form->ActionLoadImageFileExecute();
    ASSERT_NE(form->SourceDisk, nullptr);
    EXPECT_EQ(form->selectedMedia(), 2);
    // The expected text is built with the same translation keys that the page uses, so a change of
    // wording in the language files does not break the test. Position 2 in the media chooser is
    // the optical medium.
    EXPECT_NE(form->LabelWizardSelectVolumeImportant->text().toStdString().find(
                  trFmt("wiz_opticalimage_moved", tr("media_optical"), tr("media_harddrive"))),
              std::string::npos)
        << form->LabelWizardSelectVolumeImportant->text().toStdString();
}

// The disk list is made anew on a device event and frees the disks it held:
// the disk viewer open on one of them shows the same disk of the new list.
TEST_F(MainWindowTest, ADeviceEventLeavesTheDiskViewerOnTheSameDiskOfTheNewList)
{
    open();
    FormDiskViewer = new TFormDiskViewer(form.get());
    ASSERT_NO_FATAL_FAILURE(toVolumePage());
    TDisk* road = diskNamed("road_fat");
    ASSERT_NE(road, nullptr);
    // The ID is copied now because road is freed when the list is made anew. From there on only
    // the ID and a fresh lookup can identify the disk.
    const std::string id = road->getID();
    ASSERT_TRUE(chooseSource(road));
    // Triggering a disabled action does nothing in Qt, so the action is enabled first, whatever
    // state the page has given it.
    form->action("ActionViewDisk")->setEnabled(true);
    form->action("ActionViewDisk")->trigger();
    ASSERT_TRUE(FormDiskViewer->isVisible());
    // The user looks at the boot signature; the window stays as it is, the
    // cursor where it was, and the bytes are read from the new disk.
    FormDiskViewer->Editor->GotoOffset(510);
    ASSERT_EQ(FormDiskViewer->Editor->CursorOffset(), 510);
    const WId window = FormDiskViewer->winId();

    form->DevicePlugInOutEvent();
    form->DeviceRefreshDue();
    EXPECT_TRUE(FormDiskViewer->isVisible());
    EXPECT_EQ(FormDiskViewer->winId(), window) << "the same window, not one closed and opened again";
    ASSERT_NE(FormDiskViewer->Disk, nullptr);
    EXPECT_EQ(FormDiskViewer->Disk->getID(), id);
    EXPECT_EQ(FormDiskViewer->Disk, diskNamed("road_fat")) << "a disk of the list as it is now";
    EXPECT_EQ(FormDiskViewer->Editor->CursorOffset(), 510);
    const int row = FormDiskViewer->Editor->CursorRow();
    ASSERT_GE(row, 0);
    // With 16 bytes in a row, 510 % 16 is 14, and the byte stands in column 16 because two columns
    // come before the first byte.
    EXPECT_EQ(FormDiskViewer->Editor->CellText(2 + 510 % 16, row), QStringLiteral("55"));
    EXPECT_EQ(FormDiskViewer->SpinEditCursorOfs->Value(), 510);
    FormDiskViewer->close();
    // FormDiskViewer is global. It is deleted and reset here so that no later test finds a pointer
    // to a window that went away with this form.
    delete FormDiskViewer;
    FormDiskViewer = nullptr;
}

// A device event while the RAID dialog (a member chosen), the disk
// information and the SMART windows are open: afterwards each shows the disk
// of the same ID in the new list, and choosing a member again works. A disk
// of the freed list read anywhere fails under the address sanitizer.
TEST_F(MainWindowTest, ADeviceEventLeavesEveryToolWindowOnTheSameDisksOfTheNewList)
{
    open();
    const TRAIDProductsFile products(std::string(VESTREL_SOURCE_DIR) + "/resources/raidproducts.ini");
    form->setRAIDForm(new TRAIDForm(form.get(), &products));
    form->FormDiskInfo = new TFormDiskInfo(form.get());
    form->FormSMART = new TFormSMART(form.get());
    ASSERT_NO_FATAL_FAILURE(toVolumePage());
    TDisk* road = diskNamed("road_fat");
    ASSERT_NE(road, nullptr);
    const std::string id = road->getID();
    ASSERT_TRUE(chooseSource(road));
    form->FormDiskInfo->SetDisk(road);
    form->FormDiskInfo->show();
    form->FormSMART->SetDisk(road);
    form->FormSMART->show();
    TRAIDForm& raidForm = *form->RAIDForm;
    // The test owns the RAID set and the dialog only borrows it. This is why SetRaidDisk(nullptr,
    // false) comes at the end, before set is destroyed while the form lives on until the fixture
    // is taken down.
    auto set = std::make_unique<TRAIDDisk>("hwraid0");
    set->setRAIDParameters(TRAIDParameters(rtRAID0, 2, 0, 0, prNone));
    raidForm.setDiskManager(form->DiskManager.get());
    raidForm.SetRaidDisk(set.get(), true);
    raidForm.prepareShow(true);
    raidForm.show();
    // The entry is found by the disk's ID stored as its data, not by position, since the machine's
    // own disks can stand before it in the list.
    raidForm.DiskCombos[0]->setCurrentIndex(raidForm.DiskCombos[0]->findData(QString::fromStdString(id)));
    ASSERT_TRUE(raidForm.UpdateRAIDParams());
    ASSERT_EQ(set->getMemberDisk(0, false), road);

    // The first event replaces disks that the test chose, the later ones replace disks that an
    // earlier refresh put into the windows. Three rounds therefore also show that each refresh
    // leaves the windows ready for the next.
    for (int event = 0; event < 3; ++event) {
        SCOPED_TRACE("event " + std::to_string(event));
        form->DevicePlugInOutEvent();
        form->DeviceRefreshDue();
        TDisk* again = diskNamed("road_fat");
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(set->getMemberDisk(0, false), again);
        EXPECT_EQ(raidForm.entryDisk(0), again);
        EXPECT_EQ(form->FormDiskInfo->shownDisk(), again);
        EXPECT_EQ(form->FormSMART->shownDisk(), again);
        EXPECT_TRUE(form->FormSMART->isVisible());
        // The member chosen again, as the user did when the program fell over.
        raidForm.DiskCombos[1]->setCurrentIndex(0);
        EXPECT_TRUE(raidForm.UpdateRAIDParams());
        // The information text is filled in the background, so the test waits for it before
        // reading. Without the wait the text could still be empty although the window shows the
        // right disk.
        form->FormDiskInfo->waitForFill();
        EXPECT_FALSE(form->FormDiskInfo->GetInfoText().empty());
    }
    raidForm.hide();
    raidForm.SetRaidDisk(nullptr, false);
    form->FormSMART->hide();
    form->FormDiskInfo->hide();
}

// Two files loaded and one chosen on the volume page, and a volume a scan
// found on a listed disk: a device event keeps them all, in their rows, and
// the choice; only the refresh the user asks for drops the found volume,
// after the question.
TEST_F(MainWindowTest, ADeviceEventKeepsTheChoiceTheLoadedFilesAndTheFoundVolumes)
{
    test::TempDir dir;
    for (const char* name : {"first.img", "second.img"}) {
        // The option -C makes mkfs.fat create the file itself, and the size is given in blocks of
        // 1024 bytes, so 2048 makes an image of 2 MiB.
        const auto made = test::RunTool({"mkfs.fat", "-C", (dir.path() / name).string(), "2048"});
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }
    open();
    ASSERT_NO_FATAL_FAILURE(toVolumePage());
    prompt.files = {(dir.path() / "first.img").string(), (dir.path() / "second.img").string()};
    form->ActionLoadImageFileExecute();
    form->ActionLoadImageFileExecute();
    TDisk* first = diskNamed("first.img");
    TDisk* second = diskNamed("second.img");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(chooseSource(first));
    ASSERT_EQ(form->SourceDisk, first);
    TDisk* road = diskNamed("road_fat");
    ASSERT_NE(road, nullptr);
    // The partition spans the whole disk, from block 0 to the last one at getBlockCount() - 1. It
    // therefore holds the same file system as the disk itself and gets its label and type, which
    // gives the row a known text.
    std::unique_ptr<TDisk> found = std::make_unique<TPartition>("found volume", road, 0, road->getBlockCount() - 1);
    found->setLost(true);
    ASSERT_TRUE(road->addPartition(found));
    form->updateDiskTreeSelVol();
    const std::vector<std::string> rows = SourceRows(*form->SourceDiskModel);
    // The found volume is named by its label and FAT type (mkfs.fat -F 16 -n ROAD).
    ASSERT_NE(std::find(rows.begin(), rows.end(), "  ROAD (FAT16)"), rows.end());
    const size_t questions = prompt.asked.size();

    form->DevicePlugInOutEvent();
    form->DeviceRefreshDue();
    EXPECT_EQ(SourceRows(*form->SourceDiskModel), rows);
    EXPECT_EQ(form->SourceDisk, first);
    // The engine may wrap the disk it was given, so the disk below any filter is compared. Keeping
    // only the selection in the tree would not be enough, because the next scan reads the engine's
    // disk.
    EXPECT_EQ(form->Recovery->getDisk()->getUnfilteredDisk(), first) << "open in the engine again";
    EXPECT_EQ(form->SourceDiskModel->objectAt(form->SourceDiskTree->currentIndex()), first);
    EXPECT_EQ(diskNamed("second.img"), second);
    EXPECT_EQ(prompt.asked.size(), questions) << "nothing is dropped, so nothing is asked";

    // A refresh asked for by the user can drop the found volume, so it needs consent. After No the
    // rows must be the same as before, in order and indent, and exactly one question has been
    // added.
    prompt.answers = {TPromptButton::No};
    form->ActionrefreshdiskTreeExecute();
    ASSERT_EQ(prompt.asked.size(), questions + 1);
    EXPECT_NE(prompt.asked.back().find("dropped"), std::string::npos) << prompt.asked.back();
    EXPECT_EQ(SourceRows(*form->SourceDiskModel), rows) << "No leaves the list alone";

    prompt.answers = {TPromptButton::Yes};
    form->ActionrefreshdiskTreeExecute();
    std::vector<std::string> without = rows;
    // Only the row of the found volume is taken out of the earlier list. Comparing the rest in
    // full shows that Yes drops nothing else, neither the two loaded files nor the chosen source.
    std::erase(without, "  ROAD (FAT16)");
    EXPECT_EQ(SourceRows(*form->SourceDiskModel), without);
    EXPECT_EQ(form->SourceDisk, first);
    EXPECT_EQ(diskNamed("second.img"), second);
}

}  // namespace
}  // namespace vestrel
