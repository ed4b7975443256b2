#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <memory>

#include "disks/imagedisk.h"
#include "tools/HexEditor.h"
#include "tools/diskviewer.h"
#include "tools/diskviewerofsfrm.h"
#include "tools/diskviewersearchfrm.h"
#include "wizard/main.h"
#include "wizard/progressfrm.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

using test::FixturePath;

TEST(ViewDiskCommand, OpensTheViewerOnTheSourceDisk)
{
    test::TWindowEnvironment environment;
    TForm1 form;
    form.setProgressForm(new TProgressForm(&form));
    form.FormActivate();
    FormSearch = new TFormSearch(&form);
    FormOfs = new TFormOfs(&form);
    FormDiskViewer = new TFormDiskViewer(&form);
    TImageDisk disk(FixturePath("hexview_images", "fat.img").string());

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
    EXPECT_EQ(FormDiskViewer->Editor->CellText(2 + 510 % 16, row), QStringLiteral("55"));
    EXPECT_EQ(FormDiskViewer->Editor->CellText(2 + 511 % 16, row), QStringLiteral("AA"));

    FormDiskViewer->close();
    delete FormDiskViewer;
    delete FormSearch;
    delete FormOfs;
    form.SourceDisk = nullptr;
}

}  // namespace
}  // namespace vestrel
