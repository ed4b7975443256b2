// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPixmap>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <sstream>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <set>

#include "disks/diskmanager.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "disks/raidtypes.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "tools/raidwindow.h"
#include "toolstest.h"

namespace vestrel::test {
namespace {

// Drives the RAID dialog with disk images and checks both what its widgets show and what it writes
// into the set. The usual path is addMembers to fill the manager's list, openNewSet or
// openThreeMemberSet to load a set, then widget changes followed by direct calls of the form's
// handlers. UpdateRAIDParams carries the fields into the TRAIDDisk when they are valid. A probe
// started by ButtonStartScanClick finishes through the Qt event loop, so the tests pump events or
// call waitForProbe before they read results. The form works on raw pointers to the set and its
// disks, so it has to let go of them before they are destroyed.
class TMemberDiskManager final : public TDiskManager {
public:
    void scanForPartitions() override {}
    // The raw pointer is taken first, because addDisk gets the unique_ptr by reference and may
    // empty it. A nullptr result means that addDisk refused the disk.
    TDisk* add(std::unique_ptr<TDisk> disk)
    {
        TDisk* kept = disk.get();
        return addDisk(disk) ? kept : nullptr;
    }
};

class RaidFormTest : public ::testing::Test {
protected:
    // The catalogue is read from the source tree before the form exists, since the form is handed
    // its address and looks products up in it.
    RaidFormTest() : products(std::string(VESTREL_SOURCE_DIR) + "/resources/raidproducts.ini")
    {
        form = std::make_unique<TRAIDForm>(nullptr, &products);
        form->setDiskManager(&manager);
    }
    // The members of the striped FAT set, in slots 0..2 of the disk list.
    bool addMembers()
    {
        for (int slot = 0; slot < 3; ++slot) {
            const auto path = FixturePath("disk_info", "raidfat_" + std::to_string(slot) + ".img");
            // The first missing image ends the loop with false, which the tests turn into a skip
            // rather than a failure.
            if (!std::filesystem::exists(path)) return false;
            members.push_back(manager.add(std::make_unique<TImageDisk>(path.string())));
        }
        return true;
    }
    // A new set as the main window makes it, loaded into the dialog.
    void openNewSet(const std::string& product)
    {
        raid = std::make_unique<TRAIDDisk>("hwraid0");
        // The set starts as a two-member RAID 0 whatever product is asked for. The 128 is its
        // stripe size in sectors, which a later test expects to find untouched after refused
        // input.
        raid->setRAIDParameters(TRAIDParameters(rtRAID0, 2, 63, 128, prNone));
        form->SetRaidDisk(raid.get(), true);
        form->prepareShow(true);
        form->ComboBoxType->setCurrentIndex(products.findProduct(product));
        // setCurrentIndex emits no signal when the index is already the current one, so the
        // handler is called here to apply the product's layout in that case too.
        form->ComboBoxTypeChange();
    }
    // A generic RAID 5 of the three members, each in its own row.
    void openThreeMemberSet()
    {
        openNewSet("generic5");
        // The count comes first: with two members the third row is disabled and hidden, and a disk
        // could not sensibly be chosen in it.
        form->SpinEditComponentCount->setValue(3);
        // Entry 0 of each row stands for no disk, so disk i sits at entry i + 1: row 0 gets entry
        // 1 and row 2 gets entry 3.
        for (int i = 0; i < 3; ++i) form->DiskCombos[i]->setCurrentIndex(i + 1);
    }
    // A probe of one start sector given twice and one stripe size, in the
    // members' order: the best layout comes twice, with equal scores.
    void probeOneLayoutTwice()
    {
        form->EditProbeStartSectors->setText("63 63");
        form->EditProbeStripeSizes->setText("64");
        form->CheckBoxProbeDiskOrder->setChecked(false);
        form->ButtonStartScanClick();
        // A failed ASSERT leaves just this helper, not the test that called it. Callers therefore
        // wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(QtPumpUntil([&] { return !form->Scanning; }, 120000));
    }
    // The entry is the index in the row's list, where 0 is no disk and 1 the first disk. Calling
    // UpdateRAIDParams writes the choice into the set and requires the fields to be valid as a
    // whole.
    void chooseMember(int row, int entry)
    {
        form->DiskCombos[row]->setCurrentIndex(entry);
        ASSERT_TRUE(form->UpdateRAIDParams());
    }

    // Declared first, so it is set up before the form and its widgets are made and is torn down
    // after them.
    TWindowEnvironment environment;
    TRAIDProductsFile products;
    TMemberDiskManager manager;
    // Borrowed pointers, indexed by slot; they dangle once the manager's list is cleared.
    std::vector<TDisk*> members;
    // The form gets this set as a raw pointer. The mounting test moves it into the manager, after
    // which this is null while the form still points at the same disk.
    std::unique_ptr<TRAIDDisk> raid;
    // Declared last and so destroyed first, while the set, the manager and the catalogue it points
    // to still exist.
    std::unique_ptr<TRAIDForm> form;
};

// Runs three kinds of product through one form. A JBOD has no stripes, so its stripe and parity
// fields are hidden and no probe is offered. RAID 0 allows a probe with no parity, and RAID 5
// allows one over the parity rotations but not without parity.
TEST_F(RaidFormTest, ControlsFollowTheProductType)
{
    if (!addMembers()) GTEST_SKIP() << "fixture disk_info missing";
    struct Case {
        const char* product;
        bool stripeShown;
        bool scanEnabled;
        bool noneEnabled;
        bool rotationsEnabled;
    };
    for (const Case& c : {Case{"genericjbod", false, false, false, false}, Case{"generic0", true, true, true, false},
                          Case{"generic5", true, true, false, true}}) {
        SCOPED_TRACE(c.product);
        openNewSet(c.product);
        // Nothing chosen yet: neither OK nor a probe.
        EXPECT_FALSE(form->ButtonOK->isEnabled());
        EXPECT_FALSE(form->ButtonStartScan->isEnabled());
        // One chosen member of two is enough for both.
        chooseMember(0, 1);
        EXPECT_TRUE(form->ButtonOK->isEnabled());
        EXPECT_EQ(form->ButtonStartScan->isEnabled(), c.scanEnabled);
        // isHidden is asked rather than isVisible: the form itself is never shown here, so
        // isVisible would be false for every child.
        EXPECT_EQ(!form->EditStripeSize->isHidden(), c.stripeShown);
        EXPECT_EQ(!form->ComboBoxParity->isHidden(), c.stripeShown);
        EXPECT_EQ(form->ParityChecks[prNone]->isEnabled(), c.noneEnabled);
        // The entries 1 to 6 are the six rotations; the entry for no parity is checked by itself
        // above.
        for (int r = 1; r < 7; ++r) EXPECT_EQ(form->ParityChecks[r]->isEnabled(), c.rotationsEnabled);
        EXPECT_EQ(form->DiskCombos[1]->currentIndex(), 0) << "an unchosen row shows no disk";
        EXPECT_FALSE(form->DiskCombos[2]->isEnabled());
        EXPECT_TRUE(form->DiskCombos[2]->isHidden()) << "only the members' rows show";
    }
    // Without Cancel, the end text goes too.
    form->prepareShow(false);
    // The argument of prepareShow decides whether the dialog has a Cancel button; the earlier
    // calls passed true.
    EXPECT_TRUE(form->ButtonCancel->isHidden());
    EXPECT_TRUE(form->LabelEndInfo->isHidden());
}

// Checks that values survive the way into the set and back, and that UpdateRAIDParams writes all
// fields or none.
TEST_F(RaidFormTest, StartSectorsAre64BitAndABadTextWritesNothing)
{
    if (!addMembers()) GTEST_SKIP() << "fixture disk_info missing";
    openThreeMemberSet();
    // 3000000000 is above 2147483647, the largest signed 32-bit number, so it would turn negative
    // if any step narrowed it.
    form->StartSectorEdits[1]->setText("3000000000");
    form->EditDiskOrder->setText("3-1-2");
    ASSERT_TRUE(form->UpdateRAIDParams());
    EXPECT_EQ(raid->getParameters().getFirstSector(1), 3000000000LL);
    // The order text is kept beside the members and does not move them: with "3-1-2" entered,
    // member 2 is still the disk chosen in row 2.
    EXPECT_EQ(raid->getMemberDisk(2, false), members[2]);
    EXPECT_EQ(raid->productID, "generic5");
    EXPECT_EQ(raid->getParameters().raidType, rtRAID5);
    // Loaded again, the dialog shows what the disk holds.
    form->SetRaidDisk(raid.get(), false);
    EXPECT_EQ(form->StartSectorEdits[1]->text(), "3000000000");
    EXPECT_EQ(form->EditDiskOrder->text(), "3-1-2");
    EXPECT_EQ(form->DiskCombos[2]->currentIndex(), 3);

    // A number with a letter behind it, a negative number and an empty text are each refused.
    for (const char* bad : {"12x", "-5", ""}) {
        SCOPED_TRACE(bad);
        form->StartSectorEdits[0]->setText(bad);
        // 32 is a good stripe size by itself. It is entered with the bad start sector to show that
        // one bad field holds back the good ones too: the set keeps 128.
        form->EditStripeSize->setText("32");
        EXPECT_FALSE(form->UpdateRAIDParams());
        EXPECT_FALSE(form->LabelErrorText->isHidden());
        EXPECT_EQ(raid->getParameters().stripeSectors, 128) << "nothing written";
    }
    form->StartSectorEdits[0]->setText("0");
    // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number holds; cut to 32
    // bits it would become 0. Start sectors may be that large, stripe sizes may not.
    form->EditStripeSize->setText("4294967296");
    EXPECT_FALSE(form->UpdateRAIDParams());
    form->EditStripeSize->setText("64");
    EXPECT_TRUE(form->UpdateRAIDParams());
    EXPECT_TRUE(form->LabelErrorText->isHidden());
}

// Follows one set the whole way: probe, sort, choose the best row, accept, then mount the set and
// compare its root directory with a listing made by another tool.
TEST_F(RaidFormTest, ProbeRanksTheTrueLayoutFirstAndTheSetMountsAsItsSource)
{
    if (!addMembers()) GTEST_SKIP() << "fixture disk_info missing";
    openThreeMemberSet();
    // Two start sectors, three stripe sizes, the six orders of three disks and at most six
    // rotations make up to 2 x 3 x 6 x 6 = 216 layouts to score.
    form->EditProbeStartSectors->setText("0 63");
    form->EditProbeStripeSizes->setText("32 64 128");
    form->CheckBoxProbeDiskOrder->setChecked(true);
    form->ButtonStartScanClick();
    // Checked before any events are pumped: the click returns while the probe still runs, and the
    // buttons must already be switched over.
    EXPECT_TRUE(form->Scanning);
    EXPECT_FALSE(form->ButtonOK->isEnabled());
    EXPECT_TRUE(form->ButtonCancelScan->isEnabled());
    EXPECT_FALSE(form->ProgressBar1->isHidden());
    ASSERT_TRUE(QtPumpUntil([&] { return !form->Scanning; }, 120000));
    EXPECT_TRUE(form->ProbeDone);
    EXPECT_TRUE(form->ProgressBar1->isHidden());
    ASSERT_GT(form->ListViewCombinations->topLevelItemCount(), 10);
    // The rows come sorted with the best score on top. The columns read below are order, start
    // sector, stripe size and parity; column 5 holds the score.
    QTreeWidgetItem* best = form->ListViewCombinations->topLevelItem(0);
    EXPECT_EQ(best->text(1), "3-1-2");
    EXPECT_EQ(best->text(2), "63");
    EXPECT_EQ(best->text(3), "64");
    EXPECT_EQ(best->text(4), "backward dynamic") << "the user's words, not the catalogue's key";
    EXPECT_TRUE(form->LabelScoresAlike->isHidden()) << "the true layout stands out";

    // The handler toggles the panel, so a second call hides it again.
    form->ButtonProbeOptionsClick();
    EXPECT_FALSE(form->PanelProbeOptions->isHidden());
    // QPixmap::save does not create directories, so the folder has to exist first.
    std::filesystem::create_directories(std::string(VESTREL_BINARY_DIR) + "/screenshots");
    EXPECT_TRUE(form->grab().save(QString(VESTREL_BINARY_DIR) + "/screenshots/raid_after_probe.png"));
    form->ButtonProbeOptionsClick();
    EXPECT_TRUE(form->PanelProbeOptions->isHidden());

    // Sorting: score highest first, again lowest first; order as text.
    const int count = form->ListViewCombinations->topLevelItemCount();
    form->ListViewCombinationsColumnClick(5);
    EXPECT_EQ(form->ListViewCombinations->topLevelItem(0)->text(1), "3-1-2");
    form->ListViewCombinationsColumnClick(5);
    // The scores are compared as numbers, because as text "10" would sort before "9". Equal scores
    // are allowed.
    EXPECT_LE(form->ListViewCombinations->topLevelItem(0)->text(5).toDouble(),
              form->ListViewCombinations->topLevelItem(count - 1)->text(5).toDouble());
    // A first click on the order column sorts ascending, unlike the score column, which starts
    // with the highest.
    form->ListViewCombinationsColumnClick(1);
    EXPECT_LE(form->ListViewCombinations->topLevelItem(0)->text(1), form->ListViewCombinations->topLevelItem(count - 1)->text(1));
    // Coming from another column, the clicks give highest, lowest and highest first again. An odd
    // number is needed so that the best layout is back in row 0 for the selection below.
    form->ListViewCombinationsColumnClick(5);
    form->ListViewCombinationsColumnClick(5);
    form->ListViewCombinationsColumnClick(5);

    // Choosing the best row fills the fields; OK writes them into the set.
    form->EditStripeSize->setText("16");
    form->ListViewCombinations->topLevelItem(0)->setSelected(true);
    EXPECT_EQ(form->EditStripeSize->text(), "64");
    EXPECT_EQ(form->StartSectorEdits[2]->text(), "63");
    EXPECT_EQ(form->EditDiskOrder->text(), "3-1-2");
    EXPECT_EQ(form->ComboBoxParity->currentText(), "backward dynamic");
    // Edits made after choosing a row must survive when the selection handler runs again for that
    // row; otherwise 16 would be replaced by 64.
    form->EditStripeSize->setText("16");
    form->ListViewCombinationsSelectItem();
    EXPECT_EQ(form->EditStripeSize->text(), "16") << "the same row again changes nothing";
    form->EditStripeSize->setText("64");
    form->ButtonOKClick();
    EXPECT_EQ(form->result(), QDialog::Accepted);

    // The manager takes the set from a unique_ptr passed by reference. From here the test works
    // with the listed pointer, and the fixture's raid is null.
    std::unique_ptr<TRAIDDisk> owned = std::move(raid);
    TRAIDDisk* listed = manager.addRAIDDisk(owned, true);
    ASSERT_NE(listed, nullptr);
    TRecoveryMounter mounter(nullptr);
    TFileSystemType type = TFileSystemType::None;
    std::unique_ptr<TVolume> volume;
    ASSERT_TRUE(mounter.automount(listed, true, type, volume));
    EXPECT_EQ(type, TFileSystemType::FAT);
    TVolumeItem* root = volume->rootItem;
    ASSERT_NE(root, nullptr);
    // The root's children are read in just when automount has not already done so.
    if (root->getChildCount(true) == 0) root->addChildren(nullptr);
    std::set<std::string> ours;
    for (uint32_t i = 0; i < root->getChildCount(true); ++i) ours.insert(root->getChild(i, true)->name);
    // The root of the source volume as The Sleuth Kit lists it.
    std::set<std::string> theirs;
    std::istringstream fls(ReadWholeFile(FixturePath("disk_info", "raidfat.fls")));
    for (std::string line; std::getline(fls, line);) {
        const auto tab = line.find('\t');
        // A kept line has the form "r/r 5:", a tab and the name, so text after the tab is the file
        // name. Other entry types and the volume label, which is no file, are left out.
        if (line.rfind("r/r", 0) != 0 || tab == std::string::npos || line.find("(Volume Label Entry)") != std::string::npos)
            continue;
        theirs.insert(line.substr(tab + 1));
    }
    // Guards the comparison: two empty sets would be equal and prove nothing.
    ASSERT_GT(theirs.size(), 100u);
    EXPECT_EQ(ours, theirs);
    volume.reset();
}

// With the same layout listed twice there is no single best, and the label must say so by naming
// both rows.
TEST_F(RaidFormTest, TwoLayoutsScoringAlikeAreNamedAfterTheProbe)
{
    if (!addMembers()) GTEST_SKIP() << "fixture disk_info missing";
    openThreeMemberSet();
    ASSERT_NO_FATAL_FAILURE(probeOneLayoutTwice());
    ASSERT_GE(form->ListViewCombinations->topLevelItemCount(), 2);
    EXPECT_FALSE(form->LabelScoresAlike->isHidden());
    // The label names layouts by the number in column 0, not by their place in the list, so the
    // expected text is built from the rows themselves.
    const QString first = "#" + form->ListViewCombinations->topLevelItem(0)->text(0);
    const QString second = "#" + form->ListViewCombinations->topLevelItem(1)->text(0);
    EXPECT_TRUE(form->LabelScoresAlike->text().contains(first)) << form->LabelScoresAlike->text().toStdString();
    EXPECT_TRUE(form->LabelScoresAlike->text().contains(second));
    EXPECT_TRUE(form->LabelScoresAlike->text().contains("alike"));
    std::filesystem::create_directories(std::string(VESTREL_BINARY_DIR) + "/screenshots");
    EXPECT_TRUE(form->grab().save(QString(VESTREL_BINARY_DIR) + "/screenshots/raid_scores_alike.png"));
    // A new probe clears it until it ends.
    form->EditProbeStartSectors->setText("63");
    form->ButtonStartScanClick();
    // Read before the event loop runs again, so this is the state that the click itself leaves.
    EXPECT_TRUE(form->LabelScoresAlike->isHidden());
    // The probe is let finish before the fixture destroys the form and the set it works on.
    form->waitForProbe();
}

// Two ways for a probe to end early. A list that cannot be read leaves ProbeDone false and an
// error shown; a cancelled probe counts as done and keeps what it has scored.
TEST_F(RaidFormTest, ABadProbeListEndsTheProbingStateAndCancelStopsAProbe)
{
    if (!addMembers()) GTEST_SKIP() << "fixture disk_info missing";
    openThreeMemberSet();
    // The first size is valid, yet one bad word refuses the whole list.
    form->EditProbeStripeSizes->setText("64 sixteen");
    form->ButtonStartScanClick();
    form->waitForProbe();
    EXPECT_FALSE(form->Scanning);
    EXPECT_FALSE(form->ProbeDone);
    EXPECT_FALSE(form->LabelErrorText->isHidden());
    EXPECT_TRUE(form->ButtonStartScan->isEnabled());

    // Five start sectors, six stripe sizes, six orders and six rotations give 1080 layouts, enough
    // work for the cancel to come in the middle.
    form->EditProbeStripeSizes->setText("16 32 64 128 256 512");
    form->EditProbeStartSectors->setText("0 10 63 1024 1088");
    form->CheckBoxProbeDiskOrder->setChecked(true);
    form->ButtonStartScanClick();
    // Waiting for some progress makes sure that layouts have been scored before the cancel;
    // otherwise the check for more than zero could fail.
    ASSERT_TRUE(QtPumpUntil([&] { return form->ProgressBar1->value() > 0; }, 120000));
    form->ButtonCancelScanClick();
    EXPECT_TRUE(form->ProgressBar1->isHidden());
    EXPECT_TRUE(form->ProbeDone);
    form->waitForProbe();
    // The list shows only layouts with evidence for them; the disk keeps every one scored.
    const auto scored = static_cast<int>(raid->getProbeCombinations().size());
    EXPECT_GT(scored, 0);
    EXPECT_LT(scored, 5 * 6 * 6 * 6) << "the probe stopped early";
    EXPECT_LE(form->ListViewCombinations->topLevelItemCount(), scored);
}

// Reopened for a new set, the dialog shows nothing of the last probe and
// lays the set out as the chosen product does.
TEST_F(RaidFormTest, AReopenedDialogStartsFreshWithTheProductsLayout)
{
    if (!addMembers()) GTEST_SKIP() << "fixture disk_info missing";
    openThreeMemberSet();
    ASSERT_NO_FATAL_FAILURE(probeOneLayoutTwice());
    ASSERT_FALSE(form->LabelScoresAlike->isHidden());
    // The form lets go of the old set, as the loop below brings its own.
    form->SetRaidDisk(nullptr, false);

    for (const auto& [product, firstSector] : {std::pair{"mdraid5ls", 2048}, std::pair{"generic0", 0}}) {
        SCOPED_TRACE(product);
        // The product is chosen before the set is loaded, so the new set must take its layout from
        // the choice already standing in the box.
        form->ComboBoxType->setCurrentIndex(products.findProduct(product));
        auto fresh = std::make_unique<TRAIDDisk>("hwraid0");
        // Start sector and stripe size are zero here, so a 2048 in the fields can come from the
        // product alone.
        fresh->setRAIDParameters(TRAIDParameters(rtRAID0, 2, 0, 0, prNone));
        form->SetRaidDisk(fresh.get(), true);
        form->prepareShow(true);
        EXPECT_TRUE(form->ListViewCombinations->isHidden());
        EXPECT_EQ(form->ListViewCombinations->topLevelItemCount(), 0);
        EXPECT_TRUE(form->LabelScoresAlike->isHidden());
        EXPECT_FALSE(form->ProbeDone);
        EXPECT_EQ(form->StartSectorEdits[0]->text(), QString::number(firstSector));
        EXPECT_EQ(form->StartSectorEdits[1]->text(), QString::number(firstSector));
        // The product's values are already in the set, without OK having been pressed.
        EXPECT_EQ(fresh->getParameters().getFirstSector(0), firstSector);
        EXPECT_EQ(fresh->productID, product);
        // The set dies at the end of this round, and the form outlives it.
        form->SetRaidDisk(nullptr, false);
    }
}

// A disk chosen as two members makes no set: OK and probing are greyed
// until another disk is chosen.
TEST_F(RaidFormTest, OneDiskChosenAsTwoMembersGreysOKAndProbing)
{
    if (!addMembers()) GTEST_SKIP() << "fixture disk_info missing";
    openThreeMemberSet();
    // Entry 1 is the disk that row 0 already has.
    form->DiskCombos[2]->setCurrentIndex(1);
    EXPECT_FALSE(form->UpdateRAIDParams());
    EXPECT_FALSE(form->ButtonOK->isEnabled());
    EXPECT_FALSE(form->ButtonStartScan->isEnabled());
    EXPECT_FALSE(form->LabelErrorText->isHidden());
    // Entry 3 is the third disk again, so the rows are distinct and the error clears.
    form->DiskCombos[2]->setCurrentIndex(3);
    EXPECT_TRUE(form->UpdateRAIDParams());
    EXPECT_TRUE(form->ButtonOK->isEnabled());
    EXPECT_TRUE(form->ButtonStartScan->isEnabled());
    EXPECT_TRUE(form->LabelErrorText->isHidden());
}

// The disk list made anew while the dialog is open: the set's members and
// the rows are the disks of the same IDs in the new list, a member that is
// gone is shown missing, and the start sectors stay as typed.
TEST_F(RaidFormTest, TheMembersAreTakenBackFromTheNewListAfterARescan)
{
    if (!addMembers()) GTEST_SKIP() << "fixture disk_info missing";
    openThreeMemberSet();
    form->StartSectorEdits[1]->setText("77");
    ASSERT_TRUE(form->UpdateRAIDParams());
    // The file names are copied out now, because clearing the list destroys the disks they are
    // read from.
    std::vector<std::string> paths;
    for (TDisk* member : members) paths.push_back(dynamic_cast<TImageDisk&>(*member).getFileName());

    // The order matters: the form lets go while the old disks still exist, then the list is
    // cleared and refilled, and TakeDisksBack looks the members up in the new list.
    form->LetGoOfDisks();
    manager.clearDiskList();
    members.clear();
    // The third member's device went away with the rescan.
    for (int slot = 0; slot < 2; ++slot) members.push_back(manager.add(std::make_unique<TImageDisk>(paths[slot])));
    form->TakeDisksBack();

    for (int slot = 0; slot < 2; ++slot) {
        EXPECT_EQ(raid->getMemberDisk(static_cast<uint8_t>(slot), false), members[slot]);
        // entryDisk counts disks without the empty entry: entryDisk(0) is the first disk, which a
        // row shows at index 1.
        EXPECT_EQ(form->entryDisk(slot), members[slot]);
    }
    EXPECT_EQ(raid->getMemberDisk(2, false), nullptr);
    EXPECT_EQ(form->DiskCombos[2]->currentIndex(), 0) << "the member that is gone";
    EXPECT_EQ(form->StartSectorEdits[1]->text(), "77");
    // Choosing a member again works on the new list.
    form->DiskCombos[0]->setCurrentIndex(2);
    form->DiskCombos[1]->setCurrentIndex(1);
    EXPECT_TRUE(form->UpdateRAIDParams());
    EXPECT_EQ(raid->getMemberDisk(0, false), members[1]);
}

// Every layout that scores alike with the best is named, not only the
// runner-up.
TEST(RaidFormAlikeTest, EveryLayoutScoringAlikeWithTheBestIsNamed)
{
    using Row = TRAIDForm::TResultRow;
    // Builds a row with just the number and the score; the other fields keep their defaults.
    const auto row = [](int64_t number, long double score) {
        Row r;
        r.number = number;
        r.score = score;
        return r;
    };
    struct Case {
        std::vector<Row> rows;
        std::vector<int64_t> named;
    };
    // In the first case 0.05894 is about 1.3 percent below the best 0.05972 and still counts as
    // alike, while 0.04 does not. A best row without rivals is returned alone, and an empty list
    // gives an empty result. The last case shows that rows of equal score need not be neighbours.
    for (const Case& c : {Case{{row(4, 0.05972L), row(9, 0.05948L), row(2, 0.05894L), row(7, 0.04L)}, {4, 9, 2}},
                          Case{{row(1, 0.2L), row(3, 0.1L)}, {1}}, Case{{}, {}},
                          Case{{row(5, 0.5L), row(6, 0.499L), row(8, 0.5L)}, {5, 6, 8}}})
        EXPECT_EQ(TRAIDForm::LayoutsScoringAlike(c.rows), c.named);
}

// The dialog opens at a height of its own: its word-wrapped texts must get
// the lines they wrap to, narrow and with the probe options shown.
TEST_F(RaidFormTest, TheWrappedTextsAreShownWhole)
{
    openNewSet("generic5");
    // The form is really shown, since the labels get their final sizes from a layout pass.
    form->show();
    const auto whole = [&](const char* when) {
        // Pending layout events are handled first; without that the heights would be those from
        // before the last change.
        QApplication::processEvents();
        for (QLabel* label : {form->LabelIntro, form->LabelScanIntro, form->LabelEndInfo}) {
            SCOPED_TRACE(label->text().toStdString());
            // heightForWidth gives the height the wrapped text needs at the label's present width;
            // a smaller label would cut off lines.
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << when;
        }
    };
    whole("narrow");
    form->ButtonProbeOptionsClick();
    whole("with the probe options");
    form->ButtonProbeOptionsClick();
    whole("narrow again");
    form->hide();
}

}  // namespace
}  // namespace vestrel::test

namespace vestrel::test {
namespace {

// In either language the dialog shows the user's words: products, parity
// rotations and the row of a missing member, never a catalogue key.
TEST(RaidFormLanguageTest, ProductsParityAndMissingMembersAreInTheUsersWords)
{
    struct Case {
        const char* locale;
        const char* none;
        const char* backwardDynamic;
        const char* otherParitySet;
    };
    for (const Case& c : {Case{"en", "none", "backward dynamic", "RAID5 - Other parity set"},
                          Case{"de", "keine", "rückwärts dynamisch", "RAID5 - Anderer Verbund mit Parität"}}) {
        SCOPED_TRACE(c.locale);
        // Each round sets up its language before the form is made, so the widgets are filled with
        // texts of that language.
        TWindowEnvironment environment(c.locale);
        const TRAIDProductsFile products(std::string(VESTREL_SOURCE_DIR) + "/resources/raidproducts.ini");
        TRAIDForm form(nullptr, &products);
        TRAIDDisk raid("hwraid0");
        form.SetRaidDisk(&raid, true);
        form.prepareShow(true);
        // The parity values serve as indices into the box and the check boxes alike, so their
        // entries must stand in the order of the enumeration.
        EXPECT_EQ(form.ComboBoxParity->itemText(prNone).toStdString(), c.none);
        EXPECT_EQ(form.ComboBoxParity->itemText(prBackwardDyn).toStdString(), c.backwardDynamic);
        EXPECT_EQ(form.ParityChecks[prBackwardDyn]->text().toStdString(), c.backwardDynamic);
        EXPECT_EQ(form.ComboBoxType->itemText(products.findProduct("generic5")).toStdString(), c.otherParitySet);
        std::vector<QString> shown;
        for (int i = 0; i < form.ComboBoxParity->count(); ++i) shown.push_back(form.ComboBoxParity->itemText(i));
        for (int i = 0; i < form.ComboBoxType->count(); ++i) shown.push_back(form.ComboBoxType->itemText(i));
        // Entry 0 of a member row is the text for a missing disk.
        shown.push_back(form.DiskCombos[0]->itemText(0));
        for (const QString& text : shown) {
            // An underscore or an angle bracket in a visible text points to a catalogue key or an
            // unfilled marker.
            EXPECT_FALSE(text.contains('<') || text.contains('_')) << text.toStdString();
            // The catalogue's run-together keys are no words in either language.
            for (const char* key : {"forwarddyn", "backwarddyn", "forwarddelay", "backwarddelay"})
                EXPECT_NE(text.toStdString(), key);
        }
        // The set is declared after the form and so destroyed before it; the form has to drop its
        // pointer first.
        form.SetRaidDisk(nullptr, false);
    }
}

TEST(RaidFormCatalogueTest, WithoutProductsNoProbeRunsAndTheDialogLeavesItsProbingState)
{
    TWindowEnvironment environment;
    // A file that does not exist gives an empty catalogue, not an error.
    TRAIDProductsFile none((environment.dir() / "absent.ini").string());
    ASSERT_EQ(none.getCount(), 0);
    TRAIDForm form(nullptr, &none);
    TRAIDDisk raid("hwraid0");
    raid.setRAIDParameters(TRAIDParameters(rtRAID0, 2, 63, 128, prNone));
    form.SetRaidDisk(&raid, true);
    form.prepareShow(true);
    form.ButtonStartScanClick();
    // No events are pumped here: the refused probe must have left the probing state by the time
    // the click returns.
    EXPECT_FALSE(form.Scanning);
    EXPECT_FALSE(form.ProbeDone);
    EXPECT_FALSE(form.LabelErrorText->isHidden());
    // What the dialog wrote is a RAID 0 set, as without a product.
    EXPECT_EQ(raid.getParameters().raidType, rtRAID0);
}

}  // namespace
}  // namespace vestrel::test
