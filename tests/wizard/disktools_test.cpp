// SPDX-License-Identifier: GPL-3.0-or-later
// The window's disk commands with scripted answers: image files loaded from
// the File menu (an sfdisk-partitioned FAT image and a monolithic-sparse VMDK
// that qemu-img makes of it) and a deleted-files scan of the loaded image
// through the wizard, files that are no image, and the writing disk
// tools on copies of real images: their bytes checked with cmp and sha256 after each tool,
// and left alone on No, on a refused target and on a failed write test.
#include <gtest/gtest.h>

#include <cctype>

#include <QCheckBox>
#include <QCryptographicHash>
#include <QFile>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "browsers/tablebrowser.h"
#include "browsers/texts.h"
#include "browsers/userprompt.h"
#include "core/config.h"
#include "core/format.h"
#include "core/texts.h"
#include "disks/diskmanager.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "disks/raidtypes.h"
#include "disks/vmdkdisk.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "support/loopdevice.h"
#include "support/openwatch.h"
#include "support/writablefiledisk.h"
#include "tools/raidwindow.h"
#include "tools/wipereportwindow.h"
#include "wizard/chooser.h"
#include "wizard/mainwindow.h"
#include "wizard/progresswindow.h"
#include "wizard/qtmodels.h"
#include "wizard/resulttreemodel.h"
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
    // shipped: the window reads the configuration that the build places
    // beside the program, checked as the program checks it.
    explicit DiskToolsTest(bool shipped = false)
    {
        environment.config().SetValue("main", "enableVMDKsupport", "true");
        if (shipped) {
            TConfigSources sources;
            sources.programFolder = (fs::path(VESTREL_BINARY_DIR) / "bin").string();
            sources.programName = "vestrel";
            sources.userConfigFolder = (dir / "user").string();
            shippedConfig = std::make_unique<TConfig>(sources);
            globalConfig = shippedConfig.get();
        }
        form = std::make_unique<TForm1>();
        form->setProgressForm(new TProgressForm(form.get()));
        form->setUserPrompt(&prompt);
        form->FormActivate();
        form->PageControlWizardContent->setCurrentWidget(form->TabSheetWizardSelectVolume);
        form->updateToolbar();
    }

    // The disk of the list that reads the device, or null.
    TDisk* listedDisk(const std::string& device) const
    {
        for (int32_t i = 0; i < form->DiskManager->getDiskCount(); ++i)
            if (form->DiskManager->getDisk(i)->getDevicePath() == device) return form->DiskManager->getDisk(i);
        return nullptr;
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

    ~DiskToolsTest() override
    {
        form.reset();
        globalConfig = &environment.config();
    }

    test::TWindowEnvironment environment;
    test::TempDir dir;
    std::unique_ptr<TConfig> shippedConfig;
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
        // The partition by its volume's label and FAT type, as blkid reads them.
        const auto blkid = [&](const char* tag) {
            std::string value = test::RunTool({"blkid", "-p", "-O", std::to_string(2048 * 512), "-s", tag, "-o",
                                               "value", raw.string()})
                                    .output;
            while (!value.empty() && value.back() == '\n') value.pop_back();
            return value;
        };
        ASSERT_FALSE(blkid("LABEL").empty());
        EXPECT_EQ(*(shown + 1), "  " + blkid("LABEL") + " (" + blkid("VERSION") + ")") << "with its partition below it";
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

// VMDK files made by qemu-img and hand-written descriptors that name files
// outside their folder, a pipe, or parents that loop: each is refused with
// its message, the tree stays, and the file named outside is never opened.
TEST_F(DiskToolsTest, AVmdkThatNamesFilesOutsideItsFolderOrLoopsGivesItsMessageAndIsNotListed)
{
    const auto qemuImg = [](const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"qemu-img"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const test::ToolResult made = test::RunTool(argv);
        EXPECT_EQ(made.exitCode, 0) << made.output;
    };
    const fs::path outside = dir / "outside";
    const fs::path disks = dir / "disks";
    fs::create_directories(outside);
    fs::create_directories(disks / "sub");
    const fs::path decoy = copyOf(DiagsImage(), "outside/decoy.img");
    const int64_t sectors = static_cast<int64_t>(fs::file_size(decoy) / 512);
    const auto descriptor = [&](const std::string& name, const std::string& extent) {
        test::WriteWholeFile(disks / name, "# Disk DescriptorFile\nversion=1\nCID=1\nparentCID=ffffffff\n"
                                           "createType=\"monolithicFlat\"\n" +
                                               Format("RW %d FLAT \"%s\" 0\n", sectors, extent));
        return disks / name;
    };
    const fs::path absolute = descriptor("absolute.vmdk", decoy.string());
    const fs::path up = descriptor("up.vmdk", "../outside/decoy.img");
    ASSERT_EQ(::mkfifo((disks / "pipe").c_str(), 0600), 0);
    const fs::path pipe = descriptor("pipe.vmdk", "pipe");
    // A child qemu-img writes with its parent one folder up, and a loop
    // out of qemu-img's children: base.vmdk replaced by a child of a.vmdk.
    qemuImg({"convert", "-f", "raw", "-O", "vmdk", DiagsImage().string(), (disks / "base.vmdk").string()});
    qemuImg({"create", "-q", "-f", "vmdk", "-b", "../base.vmdk", "-F", "vmdk", (disks / "sub" / "child.vmdk").string()});
    qemuImg({"create", "-q", "-f", "vmdk", "-b", "base.vmdk", "-F", "vmdk", (disks / "a.vmdk").string()});
    qemuImg({"create", "-q", "-f", "vmdk", "-b", "a.vmdk", "-F", "vmdk", (disks / "b.vmdk").string()});
    fs::copy_file(disks / "b.vmdk", disks / "base.vmdk", fs::copy_options::overwrite_existing);

    struct TCase {
        fs::path file;
        const char* key;
        std::string named;
    };
    for (const TCase& c : {TCase{absolute, "other_vmdk_outsidefolder", decoy.string()},
                           TCase{up, "other_vmdk_outsidefolder", "../outside/decoy.img"},
                           TCase{disks / "sub" / "child.vmdk", "other_vmdk_outsidefolder", "../base.vmdk"},
                           TCase{pipe, "other_vmdk_notregular", "pipe"},
                           TCase{disks / "a.vmdk", "other_vmdk_parentloop", "a.vmdk"}}) {
        SCOPED_TRACE(c.file.string());
        const std::vector<std::string> rows = treeRows();
        const int32_t before = form->DiskManager->getDiskCount();
        test::TOpenWatch watch;
        ASSERT_TRUE(watch.watch(decoy)) << watch.error();
        prompt.errors.clear();
        load(c.file);
        ASSERT_EQ(prompt.errors.size(), 1u);
        EXPECT_EQ(prompt.errors.front(), TranslateFmt(c.key, c.file.string(), c.named));
        EXPECT_NE(Translate(c.key), c.key) << "the message has its text";
        EXPECT_EQ(form->DiskManager->getDiskCount(), before);
        EXPECT_EQ(treeRows(), rows);
        EXPECT_EQ(watch.opened(), std::vector<fs::path>{});
    }
}

// The wipe writes the method the options page shows (the pattern unless
// changed); its first question and its end message name it, and with
// "Create a wipe report" ticked the report window shows the disk, the
// method and that every block was written.
TEST_F(DiskToolsTest, WipeAsksTwiceTestsTheDiskAndWritesTheChosenMethod)
{
    const fs::path target = copyOf(test::FixturePath("disk_tools", "fat.img"), "wipe.img");
    TDisk* disk = writableDisk(target);
    ASSERT_NE(disk, nullptr);
    const std::string title = disk->getName();
    form->Recovery->FWipeParams->createWipeReport = true;
    std::vector<std::string> report;
    std::function<void()> closeReport = [&] {
        if (form->FormWipeReport && form->FormWipeReport->isVisible()) {
            report = form->FormWipeReport->lines();
            form->FormWipeReport->ButtonCloseClick();
            return;
        }
        QTimer::singleShot(20, form.get(), closeReport);
    };
    QTimer::singleShot(20, form.get(), closeReport);
    form->action("ActionWipeDisk")->trigger();
    const std::string method = TranslateFmt("core_wipe_method", Translate("core_wipe_methodtogglebits"));
    const auto holds = [&](const std::string& text) {
        return std::any_of(report.begin(), report.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(holds(title)) << "the report names the disk";
    EXPECT_TRUE(holds(method));
    EXPECT_TRUE(holds(Translate("core_wipe_diskcomplete")));
    ASSERT_EQ(prompt.questions, 2);
    EXPECT_NE(prompt.asked[0].find(title), std::string::npos) << prompt.asked[0];
    EXPECT_NE(prompt.asked[0].find(method), std::string::npos) << "the question names the method";
    EXPECT_NE(prompt.asked[0].find(SizeToText(8u << 20)), std::string::npos) << "the question names the size";
    EXPECT_EQ(prompt.asked[0].rfind(Translate("other_question") + ": ", 0), 0u);
    EXPECT_EQ(prompt.asked[1], Translate("other_question") + ": " +
                                   TranslateFmt("other_closeAllApps", title, SizeToText(8u << 20)));
    EXPECT_TRUE(prompt.errors.empty());
    ASSERT_EQ(form->Recovery->FWipeParams->wipeMethod, TWipeParams::wipePattern);
    const fs::path pattern = dir / "pattern.bin";
    std::ofstream(pattern, std::ios::binary) << std::string(fs::file_size(target), '\xAA');
    EXPECT_EQ(test::RunTool({"cmp", target.string(), pattern.string()}).exitCode, 0);
    ASSERT_FALSE(prompt.asked.empty());
    EXPECT_NE(prompt.asked.back().find(TranslateFmt("core_wipe_method", Translate("core_wipe_methodtogglebits"))),
              std::string::npos)
        << prompt.asked.back();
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
    TDisk* restoring = writableDisk(restored);
    ASSERT_NE(restoring, nullptr);
    // The disk list is made anew when the restore ends.
    const std::string restoringName = restoring->getName();
    // The file comes first: a cancelled choice asks nothing.
    prompt.files.clear();
    prompt.questions = 0;
    form->action("ActionRestoreImageFile")->trigger();
    EXPECT_EQ(prompt.questions, 0);
    prompt.files = {created.string()};
    const size_t askedBefore = prompt.asked.size();
    form->action("ActionRestoreImageFile")->trigger();
    EXPECT_EQ(prompt.questions, 2);
    EXPECT_EQ(Sha256(restored), hash);
    ASSERT_GT(prompt.asked.size(), askedBefore);
    const std::string& overwrite = prompt.asked[askedBefore];
    EXPECT_NE(overwrite.find(restoringName), std::string::npos) << overwrite;
    EXPECT_NE(overwrite.find(created.string()), std::string::npos) << "the question names the file: " << overwrite;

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
    // The sentence, then the reason found.
    EXPECT_EQ(prompt.errors.back(), TranslateFmt("other_imagefileondisk", image.string(),
                                                 loaded->getName() + " [" + image.string() + "]") +
                                        "\n\n" + image.string() + " is the image file " + image.string() + " itself");

    // A copy onto itself (the menu greys it; the command refuses it too).
    form->DestDisk = loaded;
    form->updateToolbar();
    EXPECT_FALSE(form->action("ActionCopyDisk")->isEnabled());
    prompt.questions = 0;
    form->ActionCopyDiskExecute();
    ASSERT_EQ(prompt.errors.size(), 2u);
    EXPECT_EQ(prompt.questions, 0);

    // An image file is only read: the wipe says so before any question,
    // not that the system holds the disk.
    const std::string readOnly =
        TranslateFmt("other_diskreadonly_image", loaded->getName() + " [" + image.string() + "]");
    prompt.questions = 0;
    form->ActionWipeDiskExecute();
    EXPECT_EQ(prompt.questions, 0);
    ASSERT_EQ(prompt.errors.size(), 3u);
    EXPECT_EQ(prompt.errors.back(), readOnly);
    EXPECT_EQ(Sha256(image), hash);

    // So does the clean-up.
    form->action("ActionCleanupDisk")->trigger();
    ASSERT_EQ(prompt.errors.size(), 4u);
    EXPECT_EQ(prompt.errors.back(), readOnly);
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
    TDisk* const disk = listedDisk(loop.device());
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

// On the sample disks (DVTESTROOT set) a loop device of another program is
// only looked at: every writing tool refuses it before any question, and
// the same device can be written once the program runs on the machine's
// disks. Needs root for the loop device.
TEST_F(DiskToolsTest, OnTheSampleDisksNoToolWritesAnotherProgramsDevice)
{
    if (geteuid() != 0 || !fs::exists("/dev/loop-control")) GTEST_SKIP() << "loop devices need root";
    const fs::path image = copyOf(test::FixturePath("disk_tools", "fat.img"), "other.img");
    test::TLoopDevice loop(image);
    if (loop.device().empty()) GTEST_SKIP() << loop.error();
    const std::string hash = Sha256(image);
    form->refreshdiskTreeSelVol();
    TDisk* const disk = listedDisk(loop.device());
    ASSERT_NE(disk, nullptr) << loop.device();
    ASSERT_TRUE(form->selectSourceDisk(disk));
    EXPECT_EQ(TForm1::readOnlyDiskKey(disk), "") << "the machine's disks are written when asked";
    const test::TSampleDisksRoot sampleRoot(dir.path().string());
    EXPECT_EQ(TForm1::readOnlyDiskKey(disk), "other_diskreadonly_samplemode");
    for (auto command : {&TForm1::ActionWipeDiskExecute, &TForm1::ActionRefreshDiskExecute,
                         &TForm1::ActionRestoreImageFileExecute, &TForm1::ActionCleanupDiskExecute}) {
        prompt.errors.clear();
        prompt.questions = 0;
        (form.get()->*command)();
        EXPECT_EQ(prompt.questions, 0);
        ASSERT_EQ(prompt.errors.size(), 1u);
        EXPECT_TRUE(prompt.errors.front().ends_with(TranslateFmt("other_diskreadonly_samplemode", "")))
            << prompt.errors.front();
        EXPECT_NE(prompt.errors.front().find(disk->getName()), std::string::npos) << prompt.errors.front();
    }
    EXPECT_EQ(Sha256(image), hash);
}

// On the sample disks (DVTESTROOT set) the disk list and the RAID dialog's
// members are the sample images only: a loop device of another program,
// which both offer outside that mode, is in neither, nor is any other
// device of the machine. Needs root for the loop device.
TEST_F(DiskToolsTest, OnTheSampleDisksTheListsOfferTheSampleImagesOnly)
{
    if (geteuid() != 0 || !fs::exists("/dev/loop-control")) GTEST_SKIP() << "loop devices need root";
    const fs::path image = copyOf(test::FixturePath("disk_tools", "fat.img"), "other.img");
    test::TLoopDevice loop(image);
    if (loop.device().empty()) GTEST_SKIP() << loop.error();
    const std::string loopName = fs::path(loop.device()).filename().string();
    const TRAIDProductsFile products(std::string(VESTREL_SOURCE_DIR) + "/resources/raidproducts.ini");
    TRAIDForm raidForm(form.get(), &products);
    raidForm.setDiskManager(form->DiskManager.get());
    // Each list's entries that name the device, and all of its entries.
    const auto offered = [&](const std::string& name) {
        std::vector<std::string> rows = treeRows();
        raidForm.updateAvailableComponents();
        for (int entry = 0; entry < raidForm.DiskCombos[0]->count(); ++entry)
            rows.push_back(raidForm.DiskCombos[0]->itemText(entry).trimmed().toStdString());
        // "loop1" must not count "loop12", which another test may hold.
        return std::count_if(rows.begin(), rows.end(), [&](const std::string& row) {
            return row.starts_with(name) && (row.size() == name.size() || !std::isdigit(uint8_t(row[name.size()])));
        });
    };
    form->refreshdiskTreeSelVol();
    EXPECT_EQ(offered(loopName), 2) << "outside the sample disks the device is in the list and the RAID dialog";

    const fs::path samples = dir / "samples";
    fs::create_directories(samples / TDiskManager::TestImagesFolder);
    fs::copy_file(test::FixturePath("disk_tools", "fat.img"), samples / TDiskManager::TestImagesFolder / "sample.img");
    const test::TSampleDisksRoot sampleRoot(samples.string());
    form->refreshdiskTreeSelVol();
    EXPECT_EQ(offered(loopName), 0) << "another program's loop device is offered on the sample disks";
    const std::vector<std::string> rows = treeRows();
    ASSERT_FALSE(rows.empty());
    for (const std::string& row : rows)
        if (!row.starts_with("  ")) EXPECT_NE(row.find("sample.img"), std::string::npos) << "listed: " << row;
    EXPECT_GT(offered("Image file (sample.img)"), 1) << "the sample image is in both";
}

// The window over the configuration that ships beside the program.
class ShippedSettingsTest : public DiskToolsTest {
protected:
    ShippedSettingsTest() : DiskToolsTest(true) {}

    // The scenario chooser's tags for the source disk, as the scenario page
    // fills it.
    std::vector<int32_t> offeredScenarios()
    {
        form->updateScenarioChooserItem();
        std::vector<int32_t> tags;
        for (int32_t i = 0; i < form->ChooserScenario->itemCount(); ++i)
            if (form->ChooserScenario->GetItem(i)->Enabled) tags.push_back(form->ChooserScenario->GetItem(i)->Tag);
        return tags;
    }
    TChooserItem* itemWithTag(TChooser& chooser, int32_t tag)
    {
        for (int32_t i = 0; i < chooser.itemCount(); ++i)
            if (chooser.GetItem(i)->Tag == tag) return chooser.GetItem(i);
        return nullptr;
    }
    void toPage(QWidget* page)
    {
        form->PageControlWizardContent->setCurrentWidget(page);
        form->updateWizardPageContents();
        form->updateToolbar();
    }
};

// Every window and medium that is built is reached with the shipped
// settings: the RAID medium and its dialog, the diagnostics and disk-tools
// scenarios, EXT2/EXT3, a VMDK that qemu-img makes (its virtual size, not its
// file's), and an ISO image loaded while the medium is "Hard drive".
TEST_F(ShippedSettingsTest, EveryBuiltWindowAndMediumIsReached)
{
    ASSERT_TRUE(fs::exists(fs::path(VESTREL_BINARY_DIR) / "bin" / "vestrel.ini"));
    ASSERT_TRUE(globalConfig->GetBool("main", "useCheckBoxes", false)) << "the shipped file is the one read";
    TRAIDProductsFile products(std::string(VESTREL_SOURCE_DIR) + "/resources/raidproducts.ini");
    form->setRAIDForm(new TRAIDForm(form.get(), &products));
    form->show();

    // RAID: the medium is taken and its tool bar button opens the dialog.
    form->PageControlWizardContent->setCurrentWidget(form->TabSheetWizardChooseMediaType);
    form->ChooserMediaType->SetSelected(itemWithTag(*form->ChooserMediaType, 4));
    EXPECT_TRUE(prompt.asked.empty()) << prompt.asked.front();
    EXPECT_EQ(form->selectedMedia(), 4);
    toPage(form->TabSheetWizardSelectVolume);
    QToolButton* raidButton = form->ToolButtons["ToolButtonRAID"].button;
    ASSERT_TRUE(raidButton->isVisibleTo(form.get()));
    bool dialogShown = false;
    QTimer::singleShot(0, form.get(), [&] {
        dialogShown = test::QtPumpUntil([&] { return form->RAIDForm->isVisible(); });
        form->RAIDForm->reject();
    });
    QTest::mouseClick(raidButton, Qt::LeftButton);
    EXPECT_TRUE(dialogShown) << "the RAID dialog opened";
    form->ChooserMediaType->SetSelected(itemWithTag(*form->ChooserMediaType, 0));

    // Diagnostics and disk tools for a partition of a loaded image.
    load(copyOf(DiagsImage(), "diags.img"));
    ASSERT_NE(form->SourceDisk, nullptr);
    ASSERT_TRUE(form->selectSourceDisk(form->SourceDisk->getPartition(0)));
    const std::vector<int32_t> scenarios = offeredScenarios();
    for (int32_t tag : {scenario::explore, scenario::deletedFiles, scenario::diskDiags, scenario::diskTools})
        EXPECT_NE(std::find(scenarios.begin(), scenarios.end(), tag), scenarios.end()) << "scenario " << tag;

    // EXT2/EXT3 stays ticked.
    prompt.asked.clear();
    form->CheckBoxScenarioEXT2->setChecked(true);
    EXPECT_TRUE(form->CheckBoxScenarioEXT2->isChecked());
    EXPECT_TRUE(prompt.asked.empty()) << prompt.asked.front();

    // A VMDK lists with the virtual size qemu-img gives it.
    const fs::path vmdk = dir / "made.vmdk";
    ASSERT_EQ(test::RunTool({"qemu-img", "create", "-q", "-f", "vmdk", vmdk.string(), "40M"}).exitCode, 0);
    const test::ToolResult info = test::RunTool({"qemu-img", "info", "--output=json", vmdk.string()});
    const size_t at = info.output.find("\"virtual-size\":");
    ASSERT_NE(at, std::string::npos) << info.output;
    const int64_t virtualSize = std::stoll(info.output.substr(at + 15));
    ASSERT_GT(virtualSize, static_cast<int64_t>(fs::file_size(vmdk)));
    load(vmdk);
    ASSERT_NE(dynamic_cast<TVmdkDisk*>(form->SourceDisk), nullptr);
    EXPECT_EQ(form->SourceDisk->getSize(), virtualSize);

    // An ISO loaded under "Hard drive" is listed and chosen; the medium
    // becomes optical.
    ASSERT_EQ(form->selectedMedia(), 0);
    fs::create_directory(dir / "iso");
    test::WriteWholeFile(dir / "iso" / "readme.txt", "on the disc\n");
    const fs::path iso = dir / "disc.iso";
    ASSERT_EQ(test::RunTool({"genisoimage", "-quiet", "-o", iso.string(), (dir / "iso").string()}).exitCode, 0);
    prompt.errors.clear();
    load(iso);
    ASSERT_NE(dynamic_cast<TImageDisk*>(form->SourceDisk), nullptr);
    EXPECT_EQ(dynamic_cast<TImageDisk*>(form->SourceDisk)->getFileName(), iso.string());
    EXPECT_EQ(form->SourceDisk->getDiskType(), static_cast<uint32_t>(dtCD_DVD));
    EXPECT_EQ(form->SourceDisk->getSize(), static_cast<int64_t>(fs::file_size(iso)));
    EXPECT_EQ(form->selectedMedia(), 2);
    EXPECT_TRUE(prompt.errors.empty()) << prompt.errors.front();
}

// Image files, VMDK files and RAID sets are only read: the writing tools
// are greyed in the menu with the reason as their tip, faded among the disk
// tools with the reason as their hint, and a call says why before it asks
// anything; reading tools stay. A disk that can be written keeps them all.
TEST_F(ShippedSettingsTest, DisksThatAreOnlyReadAreOfferedNoWritingTool)
{
    const fs::path image = copyOf(test::FixturePath("disk_tools", "fat.img"), "only_read.img");
    const fs::path vmdk = dir / "only_read.vmdk";
    ASSERT_EQ(test::RunTool({"qemu-img", "convert", "-f", "raw", "-O", "vmdk", image.string(), vmdk.string()}).exitCode,
              0);
    const std::string imageHash = Sha256(image);
    const std::string vmdkHash = Sha256(vmdk);
    TRAIDDisk raid("hwraid0");
    EXPECT_EQ(TForm1::readOnlyDiskKey(&raid), "other_diskreadonly_raid");

    struct TCase {
        fs::path file;
        const char* key;
    };
    for (const TCase& c : {TCase{image, "other_diskreadonly_image"}, {vmdk, "other_diskreadonly_vmdk"}}) {
        SCOPED_TRACE(c.file.string());
        toPage(form->TabSheetWizardSelectVolume);
        prompt.errors.clear();
        load(c.file);
        ASSERT_TRUE(prompt.errors.empty()) << prompt.errors.front();
        TDisk* disk = form->SourceDisk;
        ASSERT_NE(disk, nullptr);
        ASSERT_EQ(disk->getName(), form->DiskManager->getDisk(form->DiskManager->getDiskCount() - 1)->getName());
        EXPECT_EQ(TForm1::readOnlyDiskKey(disk), c.key);
        const std::string reason = TranslateFmt(c.key, disk->getName());
        for (const char* name : {"ActionRestoreImageFile", "ActionWipeDisk", "ActionRefreshDisk"}) {
            EXPECT_FALSE(form->action(name)->isEnabled()) << name;
            EXPECT_EQ(form->action(name)->toolTip().toStdString(), reason) << name;
        }
        for (const char* name : {"ActionCreateImageFile", "ActionViewDisk", "ActionDiskInfo"})
            EXPECT_TRUE(form->action(name)->isEnabled()) << name;

        toPage(form->TabSheetWizardDiskTools);
        std::vector<int32_t> offered;
        for (int32_t i = 0; i < form->ChooserDiskTools->itemCount(); ++i)
            if (form->ChooserDiskTools->GetItem(i)->Enabled) offered.push_back(form->ChooserDiskTools->GetItem(i)->Tag);
        EXPECT_EQ(offered, (std::vector<int32_t>{disktool::createImage, disktool::copyDisk, disktool::viewDisk}));
        form->ChooserDiskTools->HotItem = itemWithTag(*form->ChooserDiskTools, disktool::wipeDisk);
        form->ChooserDiskToolsChange();
        EXPECT_NE(form->LabelWizardDiskTools->text().toStdString().find(reason), std::string::npos)
            << form->LabelWizardDiskTools->text().toStdString();
        form->ChooserDiskTools->HotItem = nullptr;

        // Reached all the same, each says why and asks nothing; a partition
        // of the image is refused like the image.
        TDisk* partition = disk->getPartitionCount() > 0 ? disk->getPartition(0) : nullptr;
        for (TDisk* target : {disk, partition}) {
            if (!target) continue;
            ASSERT_TRUE(form->selectSourceDisk(target));
            for (auto command : {&TForm1::ActionWipeDiskExecute, &TForm1::ActionRefreshDiskExecute,
                                 &TForm1::ActionRestoreImageFileExecute, &TForm1::ActionCleanupDiskExecute}) {
                prompt.errors.clear();
                prompt.questions = 0;
                (form.get()->*command)();
                EXPECT_EQ(prompt.questions, 0);
                ASSERT_EQ(prompt.errors.size(), 1u);
                EXPECT_EQ(prompt.errors.front(), TranslateFmt(c.key, target->getName() + " [" + c.file.string() + "]"))
                    << prompt.errors.front();
            }
        }
    }
    EXPECT_EQ(Sha256(image), imageHash);
    EXPECT_EQ(Sha256(vmdk), vmdkHash);

    TDisk* writable = writableDisk(copyOf(image, "writable.img"));
    ASSERT_NE(writable, nullptr);
    EXPECT_EQ(TForm1::readOnlyDiskKey(writable), "");
    form->PageControlWizardContent->setCurrentWidget(form->TabSheetWizardSelectVolume);
    form->updateToolbar();
    for (const char* name : {"ActionRestoreImageFile", "ActionWipeDisk", "ActionRefreshDisk"}) {
        EXPECT_TRUE(form->action(name)->isEnabled()) << name;
        EXPECT_TRUE(form->action(name)->toolTip().isEmpty() ||
                    form->action(name)->toolTip() == form->action(name)->text()) << name;
    }
    toPage(form->TabSheetWizardDiskTools);
    for (int32_t i = 0; i < form->ChooserDiskTools->itemCount(); ++i)
        EXPECT_TRUE(form->ChooserDiskTools->GetItem(i)->Enabled) << form->ChooserDiskTools->GetItem(i)->Caption;
}

// Copy disk is reached as a user reaches it: the disk-tools scenario, the
// copy tool, a destination on the volume page (an image file there is
// refused with the reason), the check page, and the copy itself.
TEST_F(ShippedSettingsTest, CopyDiskRunsThroughTheDiskToolsRoad)
{
    form->show();
    const fs::path original = test::FixturePath("disk_tools", "fat.img");
    const fs::path target = dir / "target.img";
    test::WriteWholeFile(target, "");
    fs::resize_file(target, fs::file_size(original));
    load(copyOf(original, "image_target.img"));
    TDisk* imageTarget = form->SourceDisk;
    auto ownedTarget = std::make_unique<test::TWritableFileDisk>(target);
    TDisk* destination = ownedTarget.get();
    std::unique_ptr<TDisk> listed = std::move(ownedTarget);
    ASSERT_TRUE(form->DiskManager->addDisk(listed));
    TDisk* source = writableDisk(copyOf(original, "copy_source.img"));
    ASSERT_NE(source, nullptr);
    EXPECT_FALSE(form->action("ActionCopyDisk")->isEnabled()) << "no destination yet";

    QTest::mouseClick(form->BitBtnWizardContinue, Qt::LeftButton);
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardScenario);
    form->ChooserScenario->SetSelected(itemWithTag(*form->ChooserScenario, scenario::diskTools));
    QTest::mouseClick(form->BitBtnWizardContinue, Qt::LeftButton);
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardDiskTools);
    form->ChooserDiskTools->SetSelected(itemWithTag(*form->ChooserDiskTools, disktool::copyDisk));
    QTest::mouseClick(form->BitBtnWizardContinue, Qt::LeftButton);
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume);

    ASSERT_TRUE(form->selectSourceDisk(imageTarget));
    EXPECT_FALSE(form->BitBtnWizardContinue->isEnabled());
    EXPECT_EQ(form->LabelWizardSelectVolumeImportant->text().toStdString(),
              TranslateFmt("other_diskreadonly_image", imageTarget->getName()));
    ASSERT_TRUE(form->selectSourceDisk(destination));
    ASSERT_TRUE(form->BitBtnWizardContinue->isEnabled());
    EXPECT_TRUE(form->action("ActionCopyDisk")->isEnabled());
    QTest::mouseClick(form->BitBtnWizardContinue, Qt::LeftButton);
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardCheck);
    EXPECT_NE(form->LabelWizardCheckVolume->text().toStdString().find(destination->getName()), std::string::npos);
    prompt.questions = 0;
    QTest::mouseClick(form->BitBtnWizardContinue, Qt::LeftButton);
    EXPECT_EQ(prompt.questions, 2);
    EXPECT_TRUE(prompt.errors.empty()) << prompt.errors.front();
    EXPECT_EQ(Sha256(target), Sha256(original));
}

// Create image proposes the image's own name with ".img" and ends with a
// message that names the file and its size.
TEST_F(ShippedSettingsTest, CreateImageProposesTheDisksNameAndEndsNamingTheFileAndItsSize)
{
    const fs::path original = test::FixturePath("disk_tools", "fat.img");
    load(copyOf(original, "sample_fat16.img"));
    ASSERT_NE(form->SourceDisk, nullptr);
    const fs::path created = dir / "created.img";
    prompt.files = {created.string()};
    form->action("ActionCreateImageFile")->trigger();
    EXPECT_EQ(prompt.dialogs.back(), Translate("other_chooseimagefile") + ": sample_fat16.img");
    ASSERT_TRUE(fs::exists(created));
    EXPECT_EQ(Sha256(created), Sha256(original));
    const std::string message = Translate("gui_Information") + ": " +
                                TranslateFmt("other_CreateImageThread_finishedmsg_success", created.string(),
                                             SizeToText(fs::file_size(original)));
    EXPECT_NE(std::find(prompt.asked.begin(), prompt.asked.end(), message), prompt.asked.end())
        << (prompt.asked.empty() ? std::string("no message") : prompt.asked.back());

    // A name the file system cannot hold as one component is made one.
    test::WriteWholeFile(dir / "odd:name.img", test::ReadWholeFile(original));
    load(dir / "odd:name.img");
    prompt.files.clear();
    form->action("ActionCreateImageFile")->trigger();
    EXPECT_EQ(prompt.dialogs.back(), Translate("other_chooseimagefile") + ": odd_name.img");
}

// A name typed without an extension is given ".img"; one typed with any
// extension is kept.
TEST_F(DiskToolsTest, CreateImageAddsTheExtensionOnlyWhenNoneWasTyped)
{
    const fs::path original = test::FixturePath("disk_tools", "fat.img");
    ASSERT_NE(writableDisk(copyOf(original, "source.img")), nullptr);
    struct TCase {
        const char* typed;
        const char* written;
    };
    for (const TCase& c : {TCase{"plain", "plain.img"}, {"raw.dd", "raw.dd"}, {"dotted.name.bin", "dotted.name.bin"}}) {
        SCOPED_TRACE(c.typed);
        prompt.files = {(dir / c.typed).string()};
        form->action("ActionCreateImageFile")->trigger();
        EXPECT_EQ(Sha256(dir / c.written), Sha256(original));
        if (std::string(c.typed) != c.written) EXPECT_FALSE(fs::exists(dir / c.typed));
    }
    // The longer name was never shown by the dialog, so it is asked about;
    // No leaves the file as it was.
    test::WriteWholeFile(dir / "taken.img", "keep");
    prompt.files = {(dir / "taken").string()};
    prompt.answers = {TPromptButton::No};
    prompt.questions = 0;
    form->action("ActionCreateImageFile")->trigger();
    EXPECT_EQ(prompt.questions, 1);
    EXPECT_EQ(test::ReadWholeFile(dir / "taken.img"), "keep");
}

// The wipe scenario is offered for a mounted volume, but not for the one the
// system runs from. Needs root for the loop device.
TEST_F(ShippedSettingsTest, TheWipeScenarioIsNotOfferedForTheSystemsOwnVolume)
{
    if (geteuid() != 0 || !fs::exists("/dev/loop-control")) GTEST_SKIP() << "loop devices need root";
    // An ext2 partition (sfdisk + mke2fs) of a loop device, mounted.
    const fs::path image = dir / "mounted.img";
    test::WriteWholeFile(image, "");
    fs::resize_file(image, 8u << 20);
    ASSERT_EQ(test::RunToolWithInput({"sfdisk", "-q", image.string()}, "2048,,83\n").exitCode, 0);
    ASSERT_EQ(test::RunTool({"mke2fs", "-q", "-F", "-t", "ext2", "-E", "offset=1048576", image.string(), "7M"}).exitCode,
              0);
    test::TLoopDevice loop(image);
    if (loop.device().empty()) GTEST_SKIP() << loop.error();
    fs::create_directory(dir / "mnt");
    test::QtPumpUntil([&] { return fs::exists(loop.device() + "p1"); }, 5000);
    test::TMount mount(loop.device() + "p1", dir / "mnt", {"-o", "ro"});
    if (!mount.mounted()) GTEST_SKIP() << mount.error();
    form->refreshdiskTreeSelVol();
    const auto diskOf = [&](const std::string& device, const std::string& mountPoint) -> TDisk* {
        for (int32_t i = 0; i < form->DiskManager->getDiskCount(); ++i) {
            TDisk* disk = form->DiskManager->getDisk(i);
            if (disk->getDevicePath() == device || disk->getMountPoint() == mountPoint) return disk;
            for (uint32_t p = 0; p < disk->getPartitionCount(); ++p)
                if (disk->getPartition(p)->getDevicePath() == device ||
                    disk->getPartition(p)->getMountPoint() == mountPoint)
                    return disk->getPartition(p);
        }
        return nullptr;
    };
    TDisk* mounted = diskOf(loop.device() + "p1", (dir / "mnt").string());
    ASSERT_NE(mounted, nullptr);
    ASSERT_TRUE(form->selectSourceDisk(mounted));
    ASSERT_TRUE(form->Recovery->offeredScanTypes & (1u << scenario::wipe)) << "the engine offers the wipe";
    std::vector<int32_t> tags = offeredScenarios();
    EXPECT_NE(std::find(tags.begin(), tags.end(), scenario::wipe), tags.end()) << "a mounted volume may be wiped";
    EXPECT_FALSE(TForm1::holdsRootFileSystem(mounted));

    // The root file system's device, as findmnt names it.
    const test::ToolResult root = test::RunTool({"findmnt", "-n", "-o", "SOURCE", "/"});
    std::string device = root.output.substr(0, root.output.find_first_of("\n["));
    TDisk* system = device.rfind("/dev/", 0) == 0 ? diskOf(device, "/") : nullptr;
    if (!system) GTEST_SKIP() << "the root file system's device is not listed: " << root.output;
    EXPECT_TRUE(TForm1::holdsRootFileSystem(system));
    ASSERT_TRUE(form->selectSourceDisk(system));
    tags = offeredScenarios();
    EXPECT_EQ(std::find(tags.begin(), tags.end(), scenario::wipe), tags.end());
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
