// The window's disk commands with scripted answers: image files loaded from
// the File menu (an sfdisk-partitioned FAT image and a monolithic-sparse VMDK
// that qemu-img makes of it) and a deleted-files scan of the loaded image
// through the wizard, files that are no image, and the writing disk
// tools on copies of real images: their bytes checked with cmp and sha256 after each tool,
// and left alone on No, on a refused target and on a failed write test.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCryptographicHash>
#include <QFile>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>

#include "core/miscutils.h"
#include "browsers/tablebrowser.h"
#include "disks/diskmanager.h"
#include "disks/imagedisk.h"
#include "disks/vmdkdisk.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "support/loopdevice.h"
#include "support/writablefiledisk.h"
#include "wizard/chooser.h"
#include "wizard/main.h"
#include "wizard/progressfrm.h"
#include "wizard/qtmodels.h"
#include "wizard/resulttreemodel.h"
#include "browsers/texts.h"
#include "browsers/userprompt.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

// Answers the questions in turn (Yes when none is left), gives the files in
// turn, and keeps what was asked.
class TScriptedPrompt final : public IUserPrompt {
public:
    TPromptButton ask(TPromptKind kind, const std::string& caption, const std::string& text,
                      const std::vector<TPromptButton>& buttons) override
    {
        asked.push_back(caption + ": " + text);
        if (kind != TPromptKind::Confirmation) {
            if (kind == TPromptKind::Error) errors.push_back(text);
            return buttons.empty() ? TPromptButton::OK : buttons.front();
        }
        ++questions;
        if (answers.empty()) return TPromptButton::Yes;
        const TPromptButton answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::optional<std::string> chooseFolder(const std::string&, const std::string&) override { return std::nullopt; }
    std::optional<std::string> chooseSaveFile(const std::string& caption, const std::string&, const std::string& name,
                                              const std::string&) override
    {
        dialogs.push_back(caption + ": " + name);
        return next();
    }
    std::optional<std::string> chooseOpenFile(const std::string& caption, const std::string&, const std::string& name,
                                              const std::vector<std::string>&) override
    {
        dialogs.push_back(caption + ": " + name);
        return next();
    }

    std::deque<TPromptButton> answers;
    std::deque<std::string> files;
    std::vector<std::string> asked;
    std::vector<std::string> errors;
    std::vector<std::string> dialogs;
    int questions = 0;

private:
    std::optional<std::string> next()
    {
        if (files.empty()) return std::nullopt;
        std::string file = files.front();
        files.pop_front();
        return file;
    }
};

std::string Sha256(const fs::path& file)
{
    QFile in(QString::fromStdString(file.string()));
    if (!in.open(QIODevice::ReadOnly)) return "unreadable";
    return QCryptographicHash::hash(in.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
}

int64_t MTimeNs(const fs::path& file)
{
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec : -1;
}

fs::path DiagsImage() { return test::FixturePath("diags_images", "diags.img"); }

class DiskToolsTest : public ::testing::Test {
protected:
    DiskToolsTest()
    {
        environment.config().SetValue("main", "enableVMDKsupport", "true");
        form = std::make_unique<TForm1>();
        form->setProgressForm(new TProgressForm(form.get()));
        form->setUserPrompt(&prompt);
        form->FormActivate();
        form->PageControlWizardContent->setCurrentWidget(form->TabSheetWizardSelectVolume);
        form->updateToolbar();
    }

    // The disks the source tree shows, by name, with their partitions.
    std::vector<std::string> treeRows(const QModelIndex& parent = {}, const std::string& indent = "")
    {
        std::vector<std::string> rows;
        TQtTreeModel& model = *form->SourceDiskModel;
        for (int row = 0; row < model.rowCount(parent); ++row) {
            const QModelIndex index = model.index(row, 0, parent);
            rows.push_back(indent + index.data().toString().toStdString());
            for (const std::string& below : treeRows(index, indent + "  ")) rows.push_back(below);
        }
        return rows;
    }

    void load(const fs::path& file)
    {
        prompt.files.push_back(file.string());
        form->action("ActionLoadImageFile")->trigger();
    }

    // A disk over a copy of the file that the tools may write, listed and
    // made the source disk.
    TDisk* writableDisk(const fs::path& file)
    {
        auto owned = std::make_unique<test::TWritableFileDisk>(file);
        TDisk* disk = owned.get();
        std::unique_ptr<TDisk> listed = std::move(owned);
        EXPECT_TRUE(form->DiskManager->addDisk(listed));
        form->updateDiskTreeSelVol();
        EXPECT_TRUE(form->selectSourceDisk(disk));
        EXPECT_EQ(form->SourceDisk, disk);
        return form->SourceDisk == disk ? disk : nullptr;
    }

    fs::path copyOf(const fs::path& file, const std::string& name)
    {
        const fs::path copy = dir / name;
        fs::copy_file(file, copy);
        return copy;
    }

    test::TWindowEnvironment environment;
    test::TempDir dir;
    TScriptedPrompt prompt;
    std::unique_ptr<TForm1> form;
};

TEST_F(DiskToolsTest, APartitionedImageAndItsVmdkAreListedWithTheirPartitionAndSelected)
{
    const fs::path raw = copyOf(DiagsImage(), "disk.img");
    const fs::path vmdk = dir / "disk.vmdk";
    ASSERT_EQ(test::RunTool({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=monolithicSparse",
                             raw.string(), vmdk.string()})
                  .exitCode,
              0);
    const test::ToolResult table = test::RunTool({"sfdisk", "-d", raw.string()});
    ASSERT_NE(table.output.find("start=        2048"), std::string::npos) << table.output;

    struct TCase {
        fs::path file;
        bool vmdk;
    };
    for (const TCase& c : {TCase{raw, false}, TCase{vmdk, true}}) {
        SCOPED_TRACE(c.file.string());
        const int32_t before = form->DiskManager->getDiskCount();
        load(c.file);
        ASSERT_EQ(form->DiskManager->getDiskCount(), before + 1);
        TDisk* disk = form->SourceDisk;
        ASSERT_NE(disk, nullptr) << "the loaded image is the source disk";
        EXPECT_EQ(disk, form->DiskManager->getDisk(before));
        EXPECT_EQ(dynamic_cast<TVmdkDisk*>(disk) != nullptr, c.vmdk);
        EXPECT_EQ(disk->getSize(), static_cast<int64_t>(fs::file_size(raw)));
        ASSERT_EQ(disk->getPartitionCount(), 1u);
        auto* partition = dynamic_cast<TPartition*>(disk->getPartition(0));
        ASSERT_NE(partition, nullptr);
        EXPECT_EQ(partition->getFirstBlock(), 2048);
        const int64_t sectors = std::stoll(test::ReadWholeFile(test::FixturePath("diags_images", "part.sectors")));
        EXPECT_EQ(partition->getBlockCount(), sectors);
        const std::vector<std::string> rows = treeRows();
        const auto shown = std::find(rows.begin(), rows.end(), disk->getName());
        ASSERT_NE(shown, rows.end()) << "the tree shows the image";
        ASSERT_NE(shown + 1, rows.end());
        EXPECT_EQ(*(shown + 1), "  " + partition->getName()) << "with its partition below it";
        EXPECT_TRUE(prompt.errors.empty());
    }
    EXPECT_EQ(prompt.dialogs.front(), "Choose image file: ");
}

// The road of a user who loads an image of their own and gets a deleted file
// back: Load image file, Continue, "Deleted files" with the file systems the
// window proposes, the check page, the scan; the file mdel removed shows in
// the results, and Save on the tool bar writes the bytes mcopy put in.
TEST_F(DiskToolsTest, ADeletedFilesScanOfTheLoadedImageSavesTheFileMdelRemovedWithItsBytes)
{
    form->show();
    const fs::path image = copyOf(DiagsImage(), "scanned.img");
    load(image);
    ASSERT_NE(form->SourceDisk, nullptr);
    ASSERT_TRUE(form->BitBtnWizardContinue->isEnabled()) << "the loaded image is chosen";
    QTest::mouseClick(form->BitBtnWizardContinue, Qt::LeftButton);
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardScenario);
    TChooserItem* deleted = nullptr;
    for (int32_t i = 0; i < form->ChooserScenario->itemCount() && !deleted; ++i)
        if (form->ChooserScenario->GetItem(i)->Tag == scenario::deletedFiles) deleted = form->ChooserScenario->GetItem(i);
    ASSERT_NE(deleted, nullptr);
    form->ChooserScenario->SetSelected(deleted);
    EXPECT_TRUE(form->CheckBoxScenarioFAT->isChecked()) << "the FAT of the image's partition is proposed";
    QTest::mouseClick(form->BitBtnWizardContinue, Qt::LeftButton);
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardCheck);
    QTest::mouseClick(form->BitBtnWizardContinue, Qt::LeftButton);
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardRecover);
    ASSERT_TRUE(form->ScanDone);
    EXPECT_TRUE(prompt.errors.empty()) << prompt.errors.front();

    // The results tree, opened node by node down to the folder that shows
    // the deleted file in the table.
    const std::string bytes = test::ReadWholeFile(test::FixturePath("diags_images", "gone.bin"));
    const auto isGone = [&](TVolumeItem* item) {
        return item && item->isDeleted() && !item->isContainer() && item->getSize() == static_cast<int64_t>(bytes.size());
    };
    TResultTreeModel& tree = *form->FolderTreeModel;
    std::function<bool(const QModelIndex&, int)> open = [&](const QModelIndex& node, int depth) {
        if (depth > 8) return false;
        form->FolderTree->setCurrentIndex(node);
        for (int32_t i = 0; i < form->TableModel->getRowCount(); ++i)
            if (isGone(form->tableItem(i))) return true;
        if (tree.canFetchMore(node)) tree.fetchMore(node);
        form->refreshFolderTree();
        for (int row = 0; row < tree.rowCount(node); ++row)
            if (open(tree.index(row, 0, node), depth + 1)) return true;
        return false;
    };
    ASSERT_TRUE(open(tree.index(0, 0), 0)) << "no deleted file of " << bytes.size() << " bytes in the results";
    int32_t row = 0;
    while (!isGone(form->tableItem(row))) ++row;
    TVolumeItem* gone = form->tableItem(row);
    const std::string name = gone->name;
    EXPECT_EQ(QString::fromStdString(name).toLower().toStdString(), "_one.bin") << "the name mdel left";
    const test::ToolResult fls = test::RunTool({"fls", "-o", "2048", "-r", "-p", image.string()});
    if (fls.exitCode == 0) {
        EXPECT_NE(fls.output.find("r/r * 7:\t_one.bin"), std::string::npos) << fls.output;
    }

    // A click on the row's name selects it; Save takes the selection.
    TRecoveryDrawGrid& grid = *form->NewFileListGrid;
    // The offscreen platform gives no focus on a click, and the scan's
    // dialogs took the window's activation: the click's focus comes first.
    form->activateWindow();
    grid.setFocus();
    ASSERT_TRUE(test::QtPumpUntil([&] { return grid.hasFocus(); }));
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, grid.visualRect(form->FileListModel->index(row, 1)).center());
    ASSERT_EQ(form->CurrentItem, gone);
    const fs::path saved = dir / "saved" / "GONE.BIN";
    fs::create_directories(saved.parent_path());
    prompt.files = {saved.string()};
    QToolButton* save = form->ToolButtons["ToolButtonSave"].button;
    ASSERT_TRUE(save->isEnabled());
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_EQ(prompt.dialogs.back().substr(prompt.dialogs.back().rfind(": ") + 2), name) << "offered under its name";
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_TRUE(test::ReadWholeFile(saved) == bytes) << "the saved file differs from the one mcopy put in";
    EXPECT_EQ(std::distance(fs::directory_iterator(saved.parent_path()), {}), 1);
    EXPECT_TRUE(prompt.errors.empty()) << prompt.errors.front();
}

TEST_F(DiskToolsTest, AFileThatIsNoImageGivesItsMessageAndLeavesTheTreeAsItWas)
{
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    test::WriteWholeFile(dir / "empty.img", "");
    test::WriteWholeFile(dir / "short.img", std::string(100, 'x'));
    struct TCase {
        const char* name;
        const char* key;
    };
    for (const TCase& c : {TCase{"folder", "other_imagefile_notafile"}, {"pipe", "other_imagefile_notafile"},
                           {"empty.img", "other_imagefile_empty"}, {"missing.img", "other_imagefile_notfound"},
                           {"short.img", "other_imagefile_noblocks"}}) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> rows = treeRows();
        const int32_t before = form->DiskManager->getDiskCount();
        TDisk* source = form->SourceDisk;
        prompt.errors.clear();
        load(dir / c.name);
        ASSERT_EQ(prompt.errors.size(), 1u);
        EXPECT_EQ(prompt.errors.front(), TranslateFmt(c.key, (dir / c.name).string()));
        EXPECT_NE(Translate(c.key), c.key) << "the message has its text";
        EXPECT_EQ(form->DiskManager->getDiskCount(), before);
        EXPECT_EQ(treeRows(), rows);
        EXPECT_EQ(form->SourceDisk, source);
    }
    // A cancelled dialog changes nothing and says nothing.
    const int32_t before = form->DiskManager->getDiskCount();
    prompt.errors.clear();
    form->action("ActionLoadImageFile")->trigger();
    EXPECT_EQ(form->DiskManager->getDiskCount(), before);
    EXPECT_TRUE(prompt.errors.empty());
}

TEST_F(DiskToolsTest, WipeAsksTwiceTestsTheDiskAndLeavesOnlyZeros)
{
    const fs::path target = copyOf(test::FixturePath("disk_tools", "fat.img"), "wipe.img");
    TDisk* disk = writableDisk(target);
    ASSERT_NE(disk, nullptr);
    const std::string title = disk->getName();
    form->action("ActionWipeDisk")->trigger();
    ASSERT_EQ(prompt.questions, 2);
    EXPECT_NE(prompt.asked[0].find(title), std::string::npos) << prompt.asked[0];
    EXPECT_NE(prompt.asked[0].find(SizeToText(8u << 20)), std::string::npos) << "the question names the size";
    EXPECT_EQ(prompt.asked[0].rfind(Translate("other_question") + ": ", 0), 0u);
    EXPECT_EQ(prompt.asked[1], Translate("other_question") + ": " +
                                   TranslateFmt("other_closeAllApps", title, SizeToText(8u << 20)));
    EXPECT_TRUE(prompt.errors.empty());
    const std::string size = std::to_string(fs::file_size(target));
    EXPECT_EQ(test::RunTool({"cmp", "-n", size, target.string(), "/dev/zero"}).exitCode, 0);
}

TEST_F(DiskToolsTest, NoToAnyQuestionLeavesTheTargetByteForByte)
{
    const fs::path target = copyOf(test::FixturePath("disk_tools", "fat.img"), "keep.img");
    const fs::path image = copyOf(DiagsImage(), "restore.img");
    const std::string hash = Sha256(target);
    const int64_t mtime = MTimeNs(target);
    struct TCase {
        const char* command;
        int noAt;  // the question answered No, from 1
    };
    for (const TCase& c : {TCase{"ActionWipeDisk", 1}, {"ActionWipeDisk", 2}, {"ActionRefreshDisk", 1},
                           {"ActionRestoreImageFile", 1}, {"ActionRestoreImageFile", 2}}) {
        SCOPED_TRACE(std::string(c.command) + " No at " + std::to_string(c.noAt));
        if (!form->SourceDisk) {
            ASSERT_NE(writableDisk(target), nullptr);
        }
        prompt.answers.assign(static_cast<size_t>(c.noAt - 1), TPromptButton::Yes);
        prompt.answers.push_back(TPromptButton::No);
        prompt.files = {image.string()};
        prompt.questions = 0;
        form->action(c.command)->trigger();
        EXPECT_EQ(prompt.questions, c.noAt);
        EXPECT_TRUE(prompt.answers.empty());
        EXPECT_EQ(Sha256(target), hash);
        EXPECT_EQ(MTimeNs(target), mtime);
    }
}

TEST_F(DiskToolsTest, CreateRestoreCopyAndRefreshMoveEveryByte)
{
    const fs::path original = test::FixturePath("disk_tools", "fat.img");
    const std::string hash = Sha256(original);

    // Create asks nothing; the image is the disk's bytes.
    TDisk* source = writableDisk(copyOf(original, "source.img"));
    ASSERT_NE(source, nullptr);
    const fs::path created = dir / "created.img";
    prompt.files = {created.string()};
    form->action("ActionCreateImageFile")->trigger();
    EXPECT_EQ(prompt.questions, 0);
    EXPECT_EQ(prompt.dialogs.back(), Translate("other_chooseimagefile") + ": " + source->getName() + ".img");
    EXPECT_EQ(Sha256(created), hash);

    // Restore asks twice and writes the image over the disk.
    const fs::path restored = dir / "restored.img";
    test::WriteWholeFile(restored, "");
    fs::resize_file(restored, fs::file_size(original));
    ASSERT_NE(writableDisk(restored), nullptr);
    prompt.files = {created.string()};
    prompt.questions = 0;
    form->action("ActionRestoreImageFile")->trigger();
    EXPECT_EQ(prompt.questions, 2);
    EXPECT_EQ(Sha256(restored), hash);

    // Copy onto a disk of the same size.
    const fs::path copied = dir / "copied.img";
    test::WriteWholeFile(copied, "");
    fs::resize_file(copied, fs::file_size(original));
    TDisk* from = writableDisk(copyOf(original, "from.img"));
    ASSERT_NE(from, nullptr);
    auto destination = std::make_unique<test::TWritableFileDisk>(copied);
    form->DestDisk = destination.get();
    form->updateToolbar();
    prompt.questions = 0;
    form->action("ActionCopyDisk")->trigger();
    EXPECT_EQ(prompt.questions, 2);
    EXPECT_EQ(Sha256(copied), hash);

    // Refresh reads and writes back every block: the bytes stay.
    const fs::path refreshed = copyOf(original, "refreshed.img");
    auto* refreshing = dynamic_cast<test::TWritableFileDisk*>(writableDisk(refreshed));
    ASSERT_NE(refreshing, nullptr);
    prompt.questions = 0;
    form->action("ActionRefreshDisk")->trigger();
    EXPECT_EQ(prompt.questions, 1);
    EXPECT_GT(refreshing->writes, 1) << "the blocks were written back";
    EXPECT_EQ(Sha256(refreshed), hash);
    EXPECT_TRUE(prompt.errors.empty()) << prompt.errors.front();
}

TEST_F(DiskToolsTest, TargetsThatShareStorageWithTheSourceOrCannotBeWrittenAreRefused)
{
    const fs::path image = copyOf(DiagsImage(), "loaded.img");
    const std::string hash = Sha256(image);
    load(image);
    TDisk* loaded = form->SourceDisk;
    ASSERT_NE(loaded, nullptr);

    // An image of the disk onto its own file.
    prompt.files = {image.string()};
    form->action("ActionCreateImageFile")->trigger();
    ASSERT_EQ(prompt.errors.size(), 1u);
    EXPECT_EQ(prompt.errors.back(), TranslateFmt("other_imagefileondisk", image.string(),
                                                 loaded->getName() + " [" + image.string() + "]"));

    // A copy onto itself.
    form->DestDisk = loaded;
    form->updateToolbar();
    prompt.questions = 0;
    form->action("ActionCopyDisk")->trigger();
    ASSERT_EQ(prompt.errors.size(), 2u);
    EXPECT_EQ(prompt.questions, 0);

    // An image file is read only: its write test fails after the questions.
    prompt.questions = 0;
    form->action("ActionWipeDisk")->trigger();
    EXPECT_EQ(prompt.questions, 2);
    ASSERT_EQ(prompt.errors.size(), 3u);
    EXPECT_EQ(prompt.errors.back(), Translate("other_writingOnOsDrvNotPossible"));
    EXPECT_EQ(Sha256(image), hash);

    // The clean-up needs a mounted volume.
    form->action("ActionCleanupDisk")->trigger();
    ASSERT_EQ(prompt.errors.size(), 4u);
    EXPECT_EQ(prompt.errors.back(), Translate("other_cleanupErrorDiskphys"));
    EXPECT_EQ(Sha256(image), hash);
}

// A mounted loop device over a copy of an ext2 image: every writing tool
// refuses it before its first question. Needs root for the loop device.
TEST_F(DiskToolsTest, AMountedTargetIsRefusedBeforeAnyQuestion)
{
    if (geteuid() != 0 || !fs::exists("/dev/loop-control")) GTEST_SKIP() << "loop devices need root";
    const fs::path image = copyOf(test::FixturePath("disk_tools", "ext2.img"), "mounted.img");
    test::TLoopDevice loop(image);
    if (loop.device().empty()) GTEST_SKIP() << loop.error();
    fs::create_directory(dir / "mnt");
    test::TMount mount(loop.device(), dir / "mnt", {"-o", "ro"});
    if (!mount.mounted()) GTEST_SKIP() << mount.error();
    const std::string hash = Sha256(image);
    form->refreshdiskTreeSelVol();
    TDisk* disk = nullptr;
    for (int32_t i = 0; i < form->DiskManager->getDiskCount() && !disk; ++i)
        if (form->DiskManager->getDisk(i)->getDevicePath() == loop.device()) disk = form->DiskManager->getDisk(i);
    ASSERT_NE(disk, nullptr) << loop.device();
    ASSERT_TRUE(form->selectSourceDisk(disk));
    ASSERT_EQ(form->SourceDisk, disk);
    for (const char* command : {"ActionWipeDisk", "ActionRefreshDisk", "ActionRestoreImageFile"}) {
        SCOPED_TRACE(command);
        prompt.errors.clear();
        prompt.questions = 0;
        form->action(command)->trigger();
        EXPECT_EQ(prompt.questions, 0);
        ASSERT_EQ(prompt.errors.size(), 1u);
        EXPECT_NE(prompt.errors.front().find((dir / "mnt").string()), std::string::npos) << prompt.errors.front();
    }
    EXPECT_EQ(Sha256(image), hash);
}

// Under a virtual X display (disktools_x11.sh): the volume page with the
// partitioned image loaded and chosen, kept as a screenshot of the screen.
TEST_F(DiskToolsTest, ScreenshotOfTheSourceTreeWithALoadedImage)
{
    const char* shot = std::getenv("VESTREL_LOADED_SCREENSHOT");
    if (!shot || QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under disktools_x11.sh only";
    form->updateWizardNavControls();
    form->resize(1024, 768);
    form->show();
    load(copyOf(DiagsImage(), "shown.img"));
    ASSERT_NE(form->SourceDisk, nullptr);
    test::QtPumpUntil([&] { return false; }, 1000);
    const test::ToolResult taken = test::RunTool({"import", "-window", "root", shot});
    ASSERT_EQ(taken.exitCode, 0) << taken.output;
    EXPECT_TRUE(form->SourceDiskTree->isVisible());
}

}  // namespace
}  // namespace vestrel
