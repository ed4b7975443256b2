// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <filesystem>
#include <memory>
#include <vector>

#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "tools/diskvieweroffsetswindow.h"
#include "tools/diskviewersearchwindow.h"
#include "tools/diskviewerwindow.h"
#include "tools/hexeditor.h"
#include "wizard/mainwindow.h"
#include "wizard/progresswindow.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

using test::FixturePath;

// Triggers the command first without and then with a source disk, checks bytes in the viewer, and
// then uses the recovery engine's disk to show that resetting the viewer's offset drops cached
// blocks.
TEST(ViewDiskCommand, OpensTheViewerOnTheSourceDisk)
{
    test::TWindowEnvironment environment;
    TForm1 form;
    form.setProgressForm(new TProgressForm(&form));
    form.FormActivate();
    FormSearch = new TFormSearch(&form);
    FormOfs = new TFormOfs(&form);
    FormDiskViewer = new TFormDiskViewer(&form);
    test::TempDir dir;
    const auto copy = dir / "fat.img";
    // The test patches a byte later, so it works on a copy and leaves the fixture as it is.
    std::filesystem::copy_file(FixturePath("hexview_images", "fat.img"), copy);
    TImageDisk disk(copy.string());

    QAction* command = form.action("ActionViewDisk");
    command->setEnabled(true);
    command->trigger();
    EXPECT_FALSE(FormDiskViewer->isVisible()) << "no source disk, nothing to view";

    form.SourceDisk = &disk;
    command->trigger();
    ASSERT_TRUE(FormDiskViewer->isVisible());
    EXPECT_TRUE(FormDiskViewer->isWindow()) << "a window of its own";
    EXPECT_EQ(FormDiskViewer->Disk, &disk);
    EXPECT_TRUE(FormDiskViewer->Panel3->text().startsWith(QString::fromStdString(disk.getName())));
    // The boot sector's signature at 510.
    FormDiskViewer->Editor->GotoOffset(510);
    const int row = FormDiskViewer->Editor->CursorRow();
    // Two columns stand before the bytes, sixteen to a row: 510 % 16 is 14, so the cells are 16
    // and 17. Both offsets fall in row 31 of the image, so one cursor row serves for both.
    EXPECT_EQ(FormDiskViewer->Editor->CellText(2 + 510 % 16, row), QStringLiteral("55"));
    EXPECT_EQ(FormDiskViewer->Editor->CellText(2 + 511 % 16, row), QStringLiteral("AA"));

    // A new block shift drops what the engine's cache read before: the
    // byte patched in the image under the cache is read anew.
    ASSERT_TRUE(form.Recovery->setDisk(&disk));
    std::vector<uint8_t> block(512);
    ASSERT_TRUE(form.Recovery->getDisk()->readBlocks(1, block.data(), 0));
    const uint8_t original = block[3];
    // Flipping all bits gives a different value whatever the byte was. The write goes to the file
    // directly, past the engine's cache.
    test::PatchBytes(copy, 3, {static_cast<uint8_t>(original ^ 0xFF)});
    ASSERT_TRUE(form.Recovery->getDisk()->readBlocks(1, block.data(), 0));
    EXPECT_EQ(block[3], original) << "the cache still holds the block";
    FormDiskViewer->PMenuItemResetDiskOfsClick();
    ASSERT_TRUE(form.Recovery->getDisk()->readBlocks(1, block.data(), 0));
    EXPECT_EQ(block[3], original ^ 0xFF);
    // The disk is declared after the form and so is destroyed before it; the engine, the viewer
    // and SourceDisk must all let go of it first.
    form.Recovery->setDisk(nullptr);

    FormDiskViewer->close();
    delete FormDiskViewer;
    delete FormSearch;
    delete FormOfs;
    form.SourceDisk = nullptr;
}

}  // namespace
}  // namespace vestrel
