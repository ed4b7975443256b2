// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QTreeView>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <deque>

#include "browsers/userprompt.h"
#include "core/config.h"
#include "core/lang.h"
#include "disks/diskmanager.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "disks/raidsim.h"
#include "disks/raidtypes.h"
#include "disks/simulateddisks.h"
#include "engine/disktreemodel.h"
#include "wizard/mainwindow.h"
#include "wizard/progresswindow.h"
#include "wizard/qtmodels.h"
#include "wizard/savedisktreemodel.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

// A disk of blocks of zeros with the attributes a platform scan gives.
class TDiskTreesFakeDisk final : public TDisk {
public:
    // Sets up a 512-byte-block disk without opening anything, so 2048 blocks stand for 1 MiB. The
    // block size has to match the 512 in readBlocksImpl, which sizes the memory it clears from
    // that number. A fixed, whole disk is the default; the save-tree fixture passes dtRemovable
    // for the stick.
    TDiskTreesFakeDisk(const std::string& name, int64_t blocks, uint32_t type = dtFixed, bool whole = true)
    {
        setBlockSize(512);
        BlockCount = blocks;
        setName(name);
        setDiskType(type);
        setWholePhysicalDisk(whole);
        setDevicePath("/dev/fake_" + name);
    }

protected:
    bool openImpl(bool) override { return true; }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t) override
    {
        // The buffer must have room for count * 512 bytes. Widening count first keeps the product
        // out of 32 bits, where 8388608 blocks would wrap to 0.
        std::memset(buffer, 0, size_t{count} * 512);
        return true;
    }
    bool writeBlocksImpl(uint32_t, const void*, int64_t) override { return false; }
};

// A disk the system refuses to open with an error number (0: it opens), and
// whose reads all fail.
class TDiskTreesUnreadableDisk final : public TDisk {
public:
    // The one number decides both whether the disk opens and which error is reported, so the two
    // cannot contradict each other.
    TDiskTreesUnreadableDisk(const std::string& name, int openError) : openError_(openError)
    {
        setBlockSize(512);
        BlockCount = 2048;
        setName(name);
        setDiskType(dtFixed);
        setDevicePath("/dev/fake_" + name);
    }
    int getLastOpenError() override { return openError_; }

protected:
    // With 0 the open succeeds and the failure moves on to the first read, which is how the
    // "deadblocks" case differs from the refused ones.
    bool openImpl(bool) override { return openError_ == 0; }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t, void*, int64_t) override { return false; }
    bool writeBlocksImpl(uint32_t, const void*, int64_t) override { return false; }

private:
    int openError_;
};

// Its scan finds nothing, so the disks of the machine running the tests do not come in through it
// and the expected lists can be exact.
class TDiskTreesManager final : public TDiskManager {
public:
    void scanForPartitions() override {}
    TDisk* add(std::unique_ptr<TDisk> disk)
    {
        // Taken before addDisk gets the unique_ptr, since that call may leave it empty. A refused
        // disk gives nullptr, which the fixtures dereference unchecked, so add disks that the
        // manager accepts.
        TDisk* kept = disk.get();
        return addDisk(disk) ? kept : nullptr;
    }
};

// A mounted partition of the disk, mounted on a folder of the test.
TDisk* AddMountedPartition(TDisk& disk, const std::string& name, const std::string& mountPoint, bool lost = false)
{
    // Covers the first half of the disk: with 2048 blocks that is 0 to 1023. Calling this twice
    // for one disk gives two partitions over the same blocks, which does no harm here because
    // these tests look at names, mounts and sizes, not at volume contents.
    std::unique_ptr<TDisk> partition = std::make_unique<TPartition>(name, &disk, 0, disk.getBlockCount() / 2 - 1);
    partition->setDevicePath("/dev/fake_" + name);
    partition->setMountPoint(mountPoint);
    partition->setWholePhysicalDisk(false);
    partition->setLost(lost);
    // Read before addPartition is handed the unique_ptr. The returned pointer is for identity
    // checks and later changes such as a new mount point, and is good only as long as the
    // partition itself lives.
    TDisk* kept = partition.get();
    disk.addPartition(partition);
    return kept;
}

// The names of the tree, a disk's volumes indented below it.
std::vector<std::string> TreeNames(TTreeModelInterface& model)
{
    // One flat list checks order and nesting together, because the two leading spaces mark a
    // volume. Only two levels are walked, so anything below a volume would not show up here.
    std::vector<std::string> names;
    TBaseObject* root = model.getRoot();
    for (int32_t i = 0; i < model.getChildCount(root); ++i) {
        TBaseObject* disk = model.getChild(root, i);
        std::string text;
        model.getText(disk, text);
        names.push_back(text);
        for (int32_t j = 0; j < model.getChildCount(disk); ++j) {
            model.getText(model.getChild(disk, j), text);
            names.push_back("  " + text);
        }
    }
    return names;
}

// Every kind of disk a manager can list, each with a mounted volume where it
// can have one.
class DiskTreesSaveModelTest : public ::testing::Test {
protected:
    DiskTreesSaveModelTest()
    {
        TDisk* usable = manager.add(std::make_unique<TDiskTreesFakeDisk>("usable", 2048));
        AddMountedPartition(*usable, "usable1", dir.path().string());
        // Mounted like its neighbour, but its path holds the word that the policy's check below
        // refuses, so only that check can keep it out of the tree.
        AddMountedPartition(*usable, "onsource", dir.path().string() + "/onsource");
        // No mount point, no device: nothing to write to.
        std::unique_ptr<TDisk> bare = std::make_unique<TPartition>("bare", usable, 1024, 2047);
        // Takes the second half of the disk, blocks 1024 to 2047, behind the partitions made by
        // AddMountedPartition.
        usable->addPartition(bare);

        TDisk* source = manager.add(std::make_unique<TDiskTreesFakeDisk>("source", 2048));
        AddMountedPartition(*source, "source1", dir.path().string());
        TDisk* lost = manager.add(std::make_unique<TDiskTreesFakeDisk>("lostdisk", 2048));
        // Only the disk is marked lost and its volume is not, while "lostvolumes" below has it the
        // other way round. Neither may appear: a lost disk takes its volumes with it, and a disk
        // left without a usable volume is dropped too.
        lost->setLost(true);
        AddMountedPartition(*lost, "lost1", dir.path().string());
        TDisk* lostOnly = manager.add(std::make_unique<TDiskTreesFakeDisk>("lostvolumes", 2048));
        AddMountedPartition(*lostOnly, "lostvol", dir.path().string(), true);
        TDisk* stick = manager.add(std::make_unique<TDiskTreesFakeDisk>("stick", 2048, dtRemovable));
        AddMountedPartition(*stick, "stick1", dir.path().string());

        {
            // The inner block closes the stream, so all 65536 bytes are in the file before
            // TImageDisk is given its path.
            std::ofstream image(dir / "disk.img", std::ios::binary);
            image << std::string(1 << 16, '\0');
        }
        TDisk* image = manager.add(std::make_unique<TImageDisk>((dir / "disk.img").string()));
        // The image and the RAID set get mounted volumes on purpose. Their absence from the
        // expected lists then comes from the kind of disk and not from a lack of volumes.
        AddMountedPartition(*image, "image1", dir.path().string());
        TDisk* raid = manager.add(std::make_unique<TRAIDDisk>("set"));
        AddMountedPartition(*raid, "raid1", dir.path().string());
        manager.add(std::make_unique<TFileSystemSimDisk>());
        simulator = std::make_unique<TRAIDSimulator>(&manager, source,
                                                     std::make_unique<TRAIDParameters>(rtRAID0, 2, 0, 16, prForward));
        // Matches the disk added as "source" by its name; renaming one without the other would let
        // its volume into the first expected list.
        policy.openDiskName = "source";
        // Refuses by a plain substring search, so the path of the temporary folder must not
        // contain "onsource" itself.
        policy.pathSafe = [this](const std::string& folder) { return folder.find("onsource") == std::string::npos; };
    }

    // Members go in reverse order: the simulator, which was given the manager and the source disk,
    // is destroyed before the manager, and the folder with the image file goes last.
    test::TempDir dir;
    TDiskTreesManager manager;
    std::unique_ptr<TRAIDSimulator> simulator;
    TSaveTargetPolicy policy;
};

TEST_F(DiskTreesSaveModelTest, ListsOnlyMountedVolumesOffTheSourceOfRealDisks)
{
    TSaveDiskTreeModel model(&manager);
    model.fill(policy);
    // "usable" stays for the sake of one volume out of three: "onsource" fails the path check and
    // "bare" has no mount point. Disks come in the order in which the fixture added them.
    EXPECT_EQ(TreeNames(model), (std::vector<std::string>{"usable", "  usable1", "stick", "  stick1"}));
    TBaseObject* root = model.getRoot();
    EXPECT_EQ(model.getImageIndex(model.getChild(root, 0), false), TSaveDiskTreeModel::ImageHardDisk);
    EXPECT_EQ(model.getImageIndex(model.getChild(root, 1), false), TSaveDiskTreeModel::ImageRemovable);
    EXPECT_EQ(model.getImageIndex(model.getChild(model.getChild(root, 0), 0), false), TSaveDiskTreeModel::ImageVolume);
    // Two disks are listed, so 2 is the first index past the end; it and a negative index must
    // give nullptr.
    EXPECT_EQ(model.getChild(root, 2), nullptr);
    EXPECT_EQ(model.getChild(root, -1), nullptr);

    // Without a disk open nothing needs protecting: the source's volume and
    // the one the check would refuse come back.
    model.fill({});
    // The same model is filled again, so rows from the earlier fill must be gone. The lost, image,
    // RAID and simulated disks stay out even with a default policy, so leaving them out does not
    // depend on an open disk.
    EXPECT_EQ(TreeNames(model), (std::vector<std::string>{"usable", "  usable1", "  onsource", "source", "  source1",
                                                          "stick", "  stick1"}));
    // Just the removable stick is left once fixed disks are turned off.
    policy.showFixed = false;
    model.fill(policy);
    EXPECT_EQ(TreeNames(model), (std::vector<std::string>{"stick", "  stick1"}));
    model.clear();
    // The root must still answer after clear, with no children.
    EXPECT_EQ(model.getChildCount(model.getRoot()), 0);
}

// Answers with OK and records what was asked; save dialogs answer from a list.
class TDiskTreesPrompt final : public IUserPrompt {
public:
    TPromptButton ask(TPromptKind, const std::string& caption, const std::string& text,
                      const std::vector<TPromptButton>&) override
    {
        asked.push_back(caption + ": " + text);
        return TPromptButton::OK;
    }
    std::optional<std::string> chooseFolder(const std::string&, const std::string&) override { return std::nullopt; }
    std::optional<std::string> chooseSaveFile(const std::string&, const std::string& folder, const std::string& name,
                                              const std::string&) override
    {
        // Recorded before the answer is chosen, so a cancelled dialog leaves its start folder and
        // name here as well.
        starts.push_back(folder + "|" + name);
        // A used-up list acts as cancel, and so does a queued nullopt.
        if (files.empty()) return std::nullopt;
        std::optional<std::string> file = files.front();
        files.pop_front();
        return file;
    }
    std::vector<std::string> asked;
    std::vector<std::string> starts;
    std::deque<std::optional<std::string>> files;
};

// The window over a manager of fake disks, swapped in for both trees.
class DiskTreesWindowTest : public ::testing::Test {
protected:
    DiskTreesWindowTest() : environment("en"), tree(&manager, false, false)
    {
        previousLogger_ = globalLogger;
        // Swapped before the window is built and put back after it is destroyed, so the window's
        // whole life runs with this fixture's logger.
        globalLogger = &logger_;
        form = std::make_unique<TForm1>();
        form->setProgressForm(new TProgressForm(form.get()));
        form->setUserPrompt(&prompt);
        form->FormActivate();
        // The fakes go in after FormActivate, so they replace whatever that call set up for the
        // two trees.
        form->SourceDiskModel->setSource(&tree);
        form->SaveDiskTreeModel = std::make_unique<TSaveDiskTreeModel>(&manager);
    }
    ~DiskTreesWindowTest() override
    {
        // The window is taken apart by hand: first the Qt models let go of their trees, then the
        // pointers to fake disks are cleared, and only then is the window destroyed. The manager
        // that owns those disks outlives all of this, being a member.
        form->SourceDiskModel->setSource(nullptr);
        form->SaveDiskModel->setSource(nullptr);
        form->SaveDiskTreeModel.reset();
        form->Recovery->setDisk(nullptr);
        form->SourceDisk = form->DestDisk = nullptr;
        form.reset();
        globalLogger = previousLogger_;
    }

    // Searches depth first and compares object addresses, checking a row before the rows below it,
    // so it finds partitions as well as disks. A disk that is not in the model gives an invalid
    // index.
    QModelIndex rowOf(TDisk* disk, const QModelIndex& parent = {})
    {
        TQtTreeModel& model = *form->SourceDiskModel;
        for (int row = 0; row < model.rowCount(parent); ++row) {
            const QModelIndex index = model.index(row, 0, parent);
            if (model.objectAt(index) == disk) return index;
            if (const QModelIndex below = rowOf(disk, index); below.isValid()) return below;
        }
        return {};
    }

    // Order matters: sampleRoot_ is built from the environment's folder and the tree points to the
    // manager, so each must come after what it uses.
    test::TWindowEnvironment environment;
    test::TSampleDisksRoot sampleRoot_{environment.dir().path().string()};
    TDiskTreesManager manager;
    TDiskManagerTreeModel tree;
    TDiskTreesPrompt prompt;
    std::unique_ptr<TForm1> form;

private:
    // Destroyed before the members above, which is why the destructor resets the window and
    // restores the global logger in its body.
    TLogger logger_;
    TLogger* previousLogger_ = nullptr;
};

TEST_F(DiskTreesWindowTest, CopyDestinationMustHoldTheSourceAndLieOffIt)
{
    // The sizes sit on the boundary: 4095 blocks is one too few for a source of 4096, and 4096 is
    // just enough.
    TDisk* source = manager.add(std::make_unique<TDiskTreesFakeDisk>("src", 4096));
    TDisk* smaller = manager.add(std::make_unique<TDiskTreesFakeDisk>("smaller", 4095));
    TDisk* equal = manager.add(std::make_unique<TDiskTreesFakeDisk>("equal", 4096));
    // Spans 2048 of the disk's 4096 blocks. Copying "equal" to it would fail on size too, yet the
    // same-disk message is expected, so that check has to win over the size check.
    TDisk* part = AddMountedPartition(*equal, "equal1", "");
    // Set again now that the disks exist; the fixture set it while the manager was still empty.
    form->SourceDiskModel->setSource(&tree);
    struct Case {
        TDisk* source;
        TDisk* destination;
        const char* label;
        bool accepted;
    };
    const std::vector<Case> cases{
        {source, smaller, "wiz_destdisk_tosmall", false},
        {source, source, "wiz_destdisk_sameDiskError", false},
        {source, equal, "wiz_destdisk_suitable", true},
        // A partition copied onto the disk that holds it, and back.
        {part, equal, "wiz_destdisk_sameDiskError", false},
        {equal, part, "wiz_destdisk_sameDiskError", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination->getName() + " <- " + c.source->getName());
        form->SourceDisk = c.source;
        // Cleared for each case, so a destination accepted earlier cannot pass for the result of
        // this click. The copy flag makes the click choose a destination instead of a source.
        form->Recovery->setDestDisk(nullptr);
        form->fCopyDiskSelected = true;
        form->SelectVolumeTreeListViewClick(rowOf(c.destination));
        EXPECT_EQ(form->LabelWizardSelectVolumeImportant->text().toStdString(), tr(c.label));
        EXPECT_EQ(form->ActionContinue->isEnabled(), c.accepted);
        EXPECT_EQ(form->Recovery->getDestDisk(), c.accepted ? c.destination : nullptr);
    }
    // A device change still pending keeps Continue off for a fitting disk.
    form->SourceDisk = source;
    // The same pair was accepted in the table above, so the countdown alone makes the difference.
    form->DeviceRefreshCountdown = 2;
    form->SelectVolumeTreeListViewClick(rowOf(equal));
    EXPECT_FALSE(form->ActionContinue->isEnabled());
    EXPECT_EQ(form->LabelWizardSelectVolumeImportant->text().toStdString(), tr("wiz_destdisk_tosmall"));
    form->DeviceRefreshCountdown = 0;
}

// A disk chosen as the source that gives nothing says why where the hint
// was, and the wizard does not go on to an empty result.
TEST_F(DiskTreesWindowTest, AnUnreadableSourceSaysWhyAndKeepsContinueOff)
{
    // A real FAT image of 1024 blocks of 1024 bytes, 1 MiB, gives the table one disk that can be
    // read. The test stops if mkfs.fat fails, as the last row depends on it.
    const auto made = test::RunTool({"mkfs.fat", "-C", (environment.dir() / "readable.img").string(), "1024"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    TDisk* readable = manager.add(std::make_unique<TImageDisk>((environment.dir() / "readable.img").string()));
    struct Case {
        TDisk* disk;
        std::string label;
    };
    // Builds the expected text from the same language keys as the window, so new wording does not
    // break the test.
    const auto reason = [](const char* name, const std::string& why) { return trFmt("vol_unreadable", name, why); };
    // EACCES and EPERM share one text, while EBUSY has none of its own and falls back to the
    // system's description. Building the table also adds the disks to the manager, so the model's
    // source must be set afterwards.
    const std::vector<Case> cases{
        {manager.add(std::make_unique<TDiskTreesUnreadableDisk>("norights", EACCES)),
         reason("norights", tr("vol_unreadable_norights"))},
        {manager.add(std::make_unique<TDiskTreesUnreadableDisk>("perm", EPERM)),
         reason("perm", tr("vol_unreadable_norights"))},
        {manager.add(std::make_unique<TDiskTreesUnreadableDisk>("nomedium", ENOMEDIUM)),
         reason("nomedium", tr("vol_unreadable_nomedium"))},
        {manager.add(std::make_unique<TDiskTreesUnreadableDisk>("unplugged", ENXIO)),
         reason("unplugged", tr("vol_unreadable_gone"))},
        {manager.add(std::make_unique<TDiskTreesUnreadableDisk>("busy", EBUSY)),
         reason("busy", trFmt("vol_unreadable_other", std::string(std::strerror(EBUSY))))},
        // Opens, and refuses every block.
        {manager.add(std::make_unique<TDiskTreesUnreadableDisk>("deadblocks", 0)),
         reason("deadblocks", tr("vol_unreadable_ioerror"))},
        {readable, tr("wiz_volume_hintdisk")},
    };
    form->SourceDiskModel->setSource(&tree);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disk->getName());
        // The readable disk comes last, so its click has to bring back the hint and Continue after
        // six refusals.
        form->SelectVolumeTreeListViewClick(rowOf(c.disk));
        // An unreadable disk still becomes the source; what is withheld is Continue.
        EXPECT_EQ(form->SourceDisk, c.disk);
        EXPECT_EQ(form->LabelWizardSelectVolumeImportant->text().toStdString(), c.label);
        EXPECT_EQ(form->ActionContinue->isEnabled(), c.disk == readable);
    }
    // Chosen while a device countdown runs: Continue stays off when it ends.
    form->SelectVolumeTreeListViewClick(rowOf(readable));
    form->DeviceRefreshCountdown = 3;
    // The timer's start and stop handlers are called directly, so the test does not wait for the
    // countdown. The readable disk was chosen first, which means a stop that merely restored the
    // earlier state would turn Continue on wrongly.
    form->TimerUSBUpdateStartTimer();
    form->SelectVolumeTreeListViewClick(rowOf(cases.front().disk));
    form->TimerUSBUpdateStopTimer();
    EXPECT_FALSE(form->ActionContinue->isEnabled());
    EXPECT_NE(tr("vol_unreadable_norights").find("rights"), std::string::npos);
}

// Back on the disk list, the disk chosen before is still the choice: a click
// on it gives Continue back, unless it cannot be read. A medium the pointer
// leaves while the list shows does not turn Continue on.
TEST_F(DiskTreesWindowTest, TheDiskChosenBeforeIsStillTheChoiceAndAHiddenMediumLeavesContinueAlone)
{
    const auto made = test::RunTool({"mkfs.fat", "-C", (environment.dir() / "again.img").string(), "1024"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    TDisk* readable = manager.add(std::make_unique<TImageDisk>((environment.dir() / "again.img").string()));
    TDisk* unreadable = manager.add(std::make_unique<TDiskTreesUnreadableDisk>("norights", EACCES));
    form->SourceDiskModel->setSource(&tree);
    form->show();
    form->PageControlWizardContent->setCurrentWidget(form->TabSheetWizardSelectVolume);
    // The unreadable disk comes second so that it is still the choice in the media check after the
    // loop.
    for (TDisk* disk : {readable, unreadable}) {
        SCOPED_TRACE(disk->getName());
        form->SelectVolumeTreeListViewClick(rowOf(disk));
        // Turned off by hand to stand for the return to the list. The second click lands on the
        // disk already chosen, so a handler that ignored an unchanged choice would fail here.
        form->ActionContinue->setEnabled(false);
        form->SelectVolumeTreeListViewClick(rowOf(disk));
        EXPECT_EQ(form->SourceDisk, disk);
        EXPECT_EQ(form->ActionContinue->isEnabled(), disk == readable);
    }
    // Both conditions must hold for the next call to prove anything: the chooser is hidden within
    // the window but does have a selected medium.
    ASSERT_FALSE(form->ChooserMediaType->isVisibleTo(form.get()));
    ASSERT_NE(form->ChooserMediaType->SelectedItem, nullptr);
    form->ChooseMediaTypeChange();
    EXPECT_FALSE(form->ActionContinue->isEnabled()) << "the unreadable disk is the choice";
    form->hide();
}

TEST_F(DiskTreesWindowTest, DestinationTreeLeavesOutTheOpenDiskAndProposesAFolder)
{
    const std::string mount = environment.dir().path().string() + "/volume";
    std::filesystem::create_directories(mount);
    TDisk* source = manager.add(std::make_unique<TDiskTreesFakeDisk>("opened", 2048));
    // Mounted on the same folder as the target's volume, so the open disk is the only reason for
    // this one to be missing.
    AddMountedPartition(*source, "opened1", mount);
    TDisk* target = manager.add(std::make_unique<TDiskTreesFakeDisk>("target", 2048));
    TDisk* volume = AddMountedPartition(*target, "target1", mount);
    form->Recovery->setDisk(source);
    form->updateDiskTreeSaveVol();
    TQtTreeModel& model = *form->SaveDiskModel;
    // Stops here on a wrong count, because the indexes below need that row.
    ASSERT_EQ(model.rowCount(), 1);
    const QModelIndex disk = model.index(0, 0);
    EXPECT_EQ(model.objectAt(disk), target);
    EXPECT_EQ(model.data(model.index(0, 1)).toString().toStdString(), tr("vol_disk"));

    // A whole disk is no destination; its volume gets "recovered" below the
    // profile folder when that lies on the volume's device, else below the
    // mount point, whatever the texts ("/" begins every path).
    const char* home = std::getenv("HOME");
    // Copied into a string because the pointer from getenv may not survive the setenv calls below.
    const std::string previousHome = home ? home : "";
    form->SaveVolTreeListViewClick(disk);
    EXPECT_TRUE(form->EditSaveVolPath->text().isEmpty());
    std::filesystem::create_directories(mount + "/me");
    // This folder lies inside the mount point and thus on the same device, so the proposal goes
    // below HOME and not directly below the mount.
    setenv("HOME", (mount + "/me").c_str(), 1);
    form->SaveVolTreeListViewClick(model.index(0, 0, disk));
    EXPECT_EQ(form->SaveVolume, volume);
    EXPECT_EQ(form->EditSaveVolPath->text().toStdString(), mount + "/me/recovered");
    // /proc is a file system of its own, so it is on another device than "/" although its path
    // starts with it. Comparing paths would give "/proc/recovered"; comparing devices gives
    // "/recovered".
    setenv("HOME", "/proc", 1);
    volume->setMountPoint("/");
    form->SaveVolTreeListViewClick(model.index(0, 0, disk));
    EXPECT_EQ(form->EditSaveVolPath->text().toStdString(), "/recovered");
    volume->setMountPoint(mount);
    setenv("HOME", previousHome.c_str(), 1);

    environment.config().SetValue("save", "addDateTimeToSavePath", true);
    environment.config().SetValue("save", "dateTimeStringFormat", "YYYY");
    const std::string proposed = form->getDefaultSavePath(mount);
    // The text "/recovered/ " has 12 characters, the space included. Four for the year and the
    // closing slash make 17 beyond the mount path.
    EXPECT_EQ(proposed.substr(0, mount.size() + 12), mount + "/recovered/ ");
    EXPECT_EQ(proposed.size(), mount.size() + 17);
    EXPECT_EQ(proposed.back(), '/');
}

TEST_F(DiskTreesWindowTest, FolderIsCheckedForSpaceAtItsNearestFolderAndMadeOnlyOffTheSource)
{
    const std::string missing = environment.dir().path().string() + "/a/b/c";
    form->EditSaveVolPath->setText(QString::fromStdString(missing));
    // The two limits, 1 and 2 to the power of 62, are so far apart that the outcome does not hang
    // on how full the test machine is.
    environment.config().SetInt64("save", "minFreeSpaceInSavingPath", 1);
    form->CheckFreeSpaceForSavingPath();
    // The folder does not exist yet: its volume has room all the same.
    EXPECT_TRUE(prompt.asked.empty());
    EXPECT_EQ(form->EditSaveVolPath->text().toStdString(), missing);
    // The shift is done in 64 bits, since moving a plain int by 62 is undefined.
    environment.config().SetInt64("save", "minFreeSpaceInSavingPath", int64_t{1} << 62);
    form->CheckFreeSpaceForSavingPath();
    ASSERT_EQ(prompt.asked.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // message begins with the error caption.
    EXPECT_EQ(prompt.asked[0].rfind(tr("gui_Error"), 0), 0u);
    EXPECT_TRUE(form->EditSaveVolPath->text().isEmpty());

    form->EditSaveVolPath->setText(QString::fromStdString(missing));
    // The path is set again because the refusal emptied it. All three missing levels must be made,
    // and the huge limit is still in force, so this step does not depend on the space check.
    form->ForcePathesAndApplyToEngine(true);
    EXPECT_TRUE(std::filesystem::is_directory(missing));
    EXPECT_EQ(form->Recovery->SavePath, missing);

    // A file where a folder should be: nothing reaches the engine.
    const std::string blocked = environment.dir().path().string() + "/file";
    // The unnamed stream closes at the end of the statement, leaving a file on which no subfolder
    // can be made.
    std::ofstream(blocked) << "x";
    form->EditSaveVolPath->setText(QString::fromStdString(blocked + "/sub"));
    form->ForcePathesAndApplyToEngine(true);
    EXPECT_TRUE(form->EditSaveVolPath->text().isEmpty());
    // The engine keeps the last good folder instead of an empty or half-made one.
    EXPECT_EQ(form->Recovery->SavePath, missing);
}

TEST_F(DiskTreesWindowTest, FolderDialogTakesTheFolderOfTheNamedFile)
{
    const std::string folder = environment.dir().path().string();
    form->EditSaveVolPath->clear();
    // One answer for two dialogs: the second finds the list empty and counts as cancelled.
    prompt.files = {folder + "/sample_file.txt"};
    EXPECT_TRUE(form->ButtonUserDefinedSavePathClick());
    EXPECT_EQ(form->EditSaveVolPath->text().toStdString(), folder);
    ASSERT_EQ(prompt.starts.size(), 1u);
    // Nothing stands before the bar because the path field was cleared, so the dialog gets no
    // start folder.
    EXPECT_EQ(prompt.starts[0], "|sample_file.txt");
    // The next dialog starts in the chosen folder; cancel changes nothing.
    EXPECT_FALSE(form->ButtonUserDefinedSavePathClick());
    EXPECT_EQ(prompt.starts[1], folder + "|sample_file.txt");
    EXPECT_EQ(form->EditSaveVolPath->text().toStdString(), folder);
}

}  // namespace
}  // namespace vestrel
