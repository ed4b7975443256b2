// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>

#include "core/lang.h"
#include "core/logging.h"
#include "disks/diskmanager.h"
#include "disks/raiddisk.h"
#include "disks/raidtypes.h"
#include "tools/raidwindow.h"
#include "wizard/mainwindow.h"
#include "wizard/progresswindow.h"
#include "wizard/qtmodels.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

// The main window in the test-image mode over an empty folder, with the
// members of a striped FAT set added as image files.
class RaidCommandsTest : public ::testing::Test {
protected:
    RaidCommandsTest()
        : environment("en"), products(std::string(VESTREL_SOURCE_DIR) + "/resources/raidproducts.ini")
    {
        // The logger is swapped before the window is built, so that whatever the window logs from
        // its constructor on reaches the fixture's own logger.
        previousLogger_ = globalLogger;
        globalLogger = &logger_;
        form = std::make_unique<TForm1>();
        form->setProgressForm(new TProgressForm(form.get()));
        form->setRAIDForm(new TRAIDForm(form.get(), &products));
        // Comes last, once both dialogs are set, so the activation finds them in place.
        form->FormActivate();
    }
    ~RaidCommandsTest() override
    {
        // The engine lets go of its disk while the window and its disk manager still exist.
        form->Recovery->setDisk(nullptr);
        // Reset by hand because logger_ is declared after form and would otherwise be destroyed
        // first, with globalLogger still pointing at it while the window shuts down.
        form.reset();
        globalLogger = previousLogger_;
    }
    // members[i] is the image of slot i, an order the tests rely on. The vector holds plain
    // pointers and frees nothing. False means that a fixture image is missing, and the tests then
    // skip.
    bool addMembers()
    {
        for (int slot = 0; slot < 3; ++slot) {
            const auto path = test::FixturePath("disk_info", "raidfat_" + std::to_string(slot) + ".img");
            if (!std::filesystem::exists(path)) return false;
            members.push_back(form->DiskManager->addImageDisk(path.string(), false));
        }
        return true;
    }
    // Runs the command; once its dialog is shown, answer is called with it.
    template <typename Answer>
    void whenShown(Answer answer)
    {
        // The zero timer fires when an event loop next runs, which is the modal dialog's own. So
        // whenShown has to be called before the command that opens the dialog. Answers may capture
        // the test's locals by reference, because the command returns only after the dialog has
        // ended.
        QTimer::singleShot(0, form.get(), [this, answer] {
            ASSERT_TRUE(test::QtPumpUntil([&] { return form->RAIDForm->isVisible(); }));
            answer(*form->RAIDForm);
            // A failed check must not leave the modal dialog open.
            if (form->RAIDForm->isVisible()) form->RAIDForm->reject();
        });
    }

    test::TWindowEnvironment environment;
    // Takes its folder from environment, so it has to stay declared after it.
    test::TSampleDisksRoot sampleRoot_{environment.dir().path().string()};
    // The RAID dialog is given a pointer to this, so it stands ahead of form and outlives the
    // window.
    TRAIDProductsFile products;
    std::unique_ptr<TForm1> form;
    std::vector<TDisk*> members;

private:
    TLogger logger_;
    TLogger* previousLogger_ = nullptr;
};

TEST_F(RaidCommandsTest, AReassembledSetIsListedChosenAndItsDetailsReopenTheDialog)
{
    if (!addMembers()) GTEST_SKIP() << "fixture disk_info missing";
    // Counted after the members are added, so a later count of one more means the set alone.
    const int32_t disksBefore = form->DiskManager->getDiskCount();
    whenShown([this](TRAIDForm& dialog) {
        EXPECT_FALSE(dialog.ButtonCancel->isHidden());
        dialog.ComboBoxType->setCurrentIndex(dialog.ComboBoxType->findText("Other parity set", Qt::MatchContains));
        // findText gives -1 when no entry matches; stopping here keeps the rest from running on a
        // wrong type.
        ASSERT_GE(dialog.ComboBoxType->currentIndex(), 0);
        dialog.ComboBoxTypeChange();
        dialog.SpinEditComponentCount->setValue(3);
        for (int i = 0; i < 3; ++i) {
            // The entry is looked up by the disk's ID in the item data, so the test does not
            // depend on how the list words or sorts the disks.
            dialog.DiskCombos[i]->setCurrentIndex(
                dialog.DiskCombos[i]->findData(QString::fromStdString(members[static_cast<size_t>(i)]->getID())));
            dialog.StartSectorEdits[i]->setText("63");
        }
        dialog.EditStripeSize->setText("64");
        // The enum value serves as the combo's index, so the entries have to stand in the order of
        // the enum.
        dialog.ComboBoxParity->setCurrentIndex(prBackwardDyn);
        dialog.EditDiskOrder->setText("3-1-2");
        dialog.ButtonOKClick();
    });
    form->ActionReconstructRAIDExecute();
    ASSERT_EQ(form->DiskManager->getDiskCount(), disksBefore + 1);
    auto* raid = dynamic_cast<TRAIDDisk*>(form->SourceDisk);
    ASSERT_NE(raid, nullptr) << "the new set becomes the source";
    EXPECT_EQ(raid->productID, "generic5");
    EXPECT_EQ(raid->getParameters().getDiskOrderText(), "3-1-2");
    // The order text does not rearrange the members: with "3-1-2" slot 0 still holds the disk
    // chosen in the first row.
    EXPECT_EQ(raid->getMemberDisk(0, false), members[0]);
    EXPECT_FALSE(form->WizardSelectVolumeDetails->isHidden());
    // The set holds the FAT volume of its source, byte for byte, over
    // several rows of stripes.
    std::vector<uint8_t> blocks(512 * 600);
    ASSERT_TRUE(raid->open(false));
    // 600 blocks of 512 bytes are 307,200 bytes from the start of the set. The buffer begins
    // zeroed, so a failed read has to stop the test before the comparison.
    ASSERT_TRUE(raid->readBlocks(600, blocks.data(), 0));
    raid->close();
    EXPECT_TRUE(blocks == test::ReadBytes(test::FixturePath("disk_info", "raidfat.img"), 0, blocks.size()));

    // Details: the dialog without Cancel, on the listed set.
    whenShown([](TRAIDForm& dialog) {
        EXPECT_TRUE(dialog.ButtonCancel->isHidden());
        EXPECT_TRUE(dialog.LabelEndInfo->isHidden());
        EXPECT_EQ(dialog.EditDiskOrder->text(), "3-1-2");
        EXPECT_EQ(dialog.StartSectorEdits[1]->text(), "63");
        dialog.ButtonOKClick();
    });
    form->WizardSelectVolumeDetailsClick();
    // OK in the details dialog keeps the same disk object as the source and does not make a second
    // set.
    EXPECT_EQ(form->SourceDisk, raid);

    // A cancelled dialog lists nothing.
    whenShown([](TRAIDForm& dialog) { dialog.reject(); });
    form->ActionReconstructRAIDExecute();
    // Still one more than before the first dialog, not two.
    EXPECT_EQ(form->DiskManager->getDiskCount(), disksBefore + 1);
    // Another disk as the source hides the details.
    form->SourceDiskTree->setCurrentIndex(form->SourceDiskModel->index(0, 0, {}));
    EXPECT_NE(form->SourceDisk, raid);
    EXPECT_TRUE(form->WizardSelectVolumeDetails->isHidden());
}

TEST_F(RaidCommandsTest, AMemberChosenTwiceIsRefusedWithItsMessageAndNothingIsListed)
{
    if (!addMembers()) GTEST_SKIP() << "fixture disk_info missing";
    const int32_t disksBefore = form->DiskManager->getDiskCount();
    auto entryOf = [this](const TRAIDForm& dialog, int row, size_t member) {
        // Searched in the combo of the row itself, as each row has its own list of entries.
        return dialog.DiskCombos[row]->findData(QString::fromStdString(members[member]->getID()));
    };
    whenShown([&](TRAIDForm& dialog) {
        dialog.ComboBoxType->setCurrentIndex(dialog.ComboBoxType->findText("Other parity set", Qt::MatchContains));
        dialog.ComboBoxTypeChange();
        dialog.SpinEditComponentCount->setValue(3);
        // Chosen as a user chooses: the message comes with the choice.
        auto choose = [&](int row, size_t member) {
            const int entry = entryOf(dialog, row, member);
            dialog.DiskCombos[row]->setCurrentIndex(entry);
            // setCurrentIndex does not emit activated, which Qt keeps for a user's choice, so the
            // signal is sent by hand.
            emit dialog.DiskCombos[row]->activated(entry);
        };
        // Rows 0, 1 and 2 get members 0, 1 and 0. The message counts rows from 1, hence the 1 and
        // 3 expected in it.
        for (int row = 0; row < 3; ++row) choose(row, row == 2 ? 0 : static_cast<size_t>(row));
        const std::string said = trFmt("raid_error_samemember", members[0]->getName(), 1, 3);
        // tr gives back the key itself for an unknown text; without this check the comparison
        // after it could pass with the key on both sides.
        EXPECT_NE(tr("raid_error_samemember"), "raid_error_samemember") << "the message has its text";
        EXPECT_EQ(dialog.LabelErrorText->text().toStdString(), said);
        // Neither a probe nor OK takes the set: both are greyed, and a click
        // that reaches them anyway changes nothing.
        for (QPushButton* button : {dialog.ButtonStartScan, dialog.ButtonOK}) {
            SCOPED_TRACE(button->text().toStdString());
            EXPECT_FALSE(button->isEnabled());
            // The handler is called directly because click() on a greyed button never reaches it,
            // and the handler's own refusal is what is tested here.
            if (button == dialog.ButtonOK) dialog.ButtonOKClick();
            else dialog.ButtonStartScanClick();
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_FALSE(dialog.LabelErrorText->isHidden());
            EXPECT_EQ(dialog.LabelErrorText->text().toStdString(), said);
            EXPECT_TRUE(dialog.ListViewCombinations->isHidden()) << "no probe ran";
            EXPECT_EQ(dialog.RaidDisk->getMemberDisk(2, false), nullptr) << "nothing written to the set";
        }
        // Another disk in the row: the set is taken.
        choose(2, 2);
        EXPECT_TRUE(dialog.LabelErrorText->isHidden());
        EXPECT_TRUE(dialog.ButtonOK->isEnabled());
        EXPECT_TRUE(dialog.ButtonStartScan->isEnabled());
        // A real click this time: it takes the set only if the button was enabled again.
        dialog.ButtonOK->click();
    });
    form->ActionReconstructRAIDExecute();
    ASSERT_EQ(form->DiskManager->getDiskCount(), disksBefore + 1);
    auto* raid = dynamic_cast<TRAIDDisk*>(form->SourceDisk);
    ASSERT_NE(raid, nullptr);
    // Slot 2 has to hold the disk chosen last, not the duplicate that was refused before.
    EXPECT_EQ(raid->getMemberDisk(2, false), members[2]);
}

// One image under two names (a hard link, as a loop device over the file
// would be) is one disk: chosen as two members, the set is refused.
TEST_F(RaidCommandsTest, OneImageUnderTwoNamesIsRefusedAsTwoMembers)
{
    if (!addMembers()) GTEST_SKIP() << "fixture disk_info missing";
    test::TempDir dir;
    const auto linked = dir / "another name.img";
    // A hard link needs both names on one file system; this overload throws when the link cannot
    // be made.
    std::filesystem::create_hard_link(test::FixturePath("disk_info", "raidfat_0.img"), linked);
    TDisk* second = form->DiskManager->addImageDisk(linked.string(), false);
    ASSERT_NE(second, nullptr);
    // The manager lists the link as a disk object of its own, so comparing pointers would not
    // reveal that both are one image.
    ASSERT_NE(second, members[0]);
    const int32_t disksBefore = form->DiskManager->getDiskCount();
    whenShown([&](TRAIDForm& dialog) {
        dialog.ComboBoxType->setCurrentIndex(dialog.ComboBoxType->findText("Other parity set", Qt::MatchContains));
        dialog.ComboBoxTypeChange();
        dialog.SpinEditComponentCount->setValue(3);
        // The first two rows are the same image, so the message is expected to name rows 1 and 2
        // and the disk of the later one.
        TDisk* chosen[] = {members[0], second, members[2]};
        for (int row = 0; row < 3; ++row) {
            const int entry = dialog.DiskCombos[row]->findData(QString::fromStdString(chosen[row]->getID()));
            ASSERT_GE(entry, 0);
            dialog.DiskCombos[row]->setCurrentIndex(entry);
            emit dialog.DiskCombos[row]->activated(entry);
        }
        EXPECT_EQ(dialog.LabelErrorText->text().toStdString(),
                  trFmt("raid_error_samemember", second->getName(), 1, 2));
        dialog.ButtonOK->click();
        // The dialog is still open when this answer returns; whenShown then rejects it, which lets
        // the command below come back.
        EXPECT_TRUE(dialog.isVisible()) << "OK does not take the set";
    });
    form->ActionReconstructRAIDExecute();
    EXPECT_EQ(form->DiskManager->getDiskCount(), disksBefore);
}

}  // namespace
}  // namespace vestrel
