// The result browser over a deleted-files scan of a FAT image made by
// mkfs.fat and mcopy: the table of the folder chosen in the tree, its
// selection rules and the list of selected items the commands act on.
#include <gtest/gtest.h>

#include <QStackedWidget>
#include <QTreeView>

#include "browsers/tablebrowser.h"
#include "disks/diskmanager.h"
#include "engine/recoverythreads.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "wizard/main.h"
#include "wizard/progressfrm.h"
#include "wizard/resulttreemodel.h"
#include "wizard/userprompt.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

class TResultsQuietPrompt final : public IUserPrompt {
public:
    TPromptButton ask(TPromptKind, const std::string&, const std::string&, const std::vector<TPromptButton>&) override
    {
        return TPromptButton::OK;
    }
    std::optional<std::string> chooseFolder(const std::string&, const std::string&) override { return std::nullopt; }
};

// The window after a deleted-files scan of the image.
class ResultsTest : public ::testing::Test {
protected:
    void scan(const std::string& image)
    {
        form = std::make_unique<TForm1>();
        form->setProgressForm(new TProgressForm(form.get()));
        form->setUserPrompt(&prompt);
        form->FormActivate();
        TDisk* disk = form->DiskManager->addImageDisk(image, false);
        ASSERT_NE(disk, nullptr) << image;
        form->SourceDisk = disk;
        ASSERT_TRUE(form->Recovery->setDisk(disk));
        form->Recovery->scanType = TScanType::scanDeletedFiles;
        form->Recovery->fileSystems = FileSystemBit(TFileSystemType::FAT);
        form->runLongCommand("op_deletedscan", "gui_progress", [&] { return form->Recovery->startScan(); });
        form->setTreeModel(std::make_unique<TVolumeTreeModel>(form->Recovery.get()));
        form->PageControlWizardContent->setCurrentWidget(form->TabSheetWizardRecover);
    }

    // Makes the tree node of the folder at the path below the result root
    // current, opening the nodes on the way.
    TVolumeItem* openFolder(const std::vector<std::string>& path)
    {
        TResultTreeModel& tree = *form->FolderTreeModel;
        QModelIndex node = tree.index(0, 0);
        for (const std::string& name : path) {
            if (tree.canFetchMore(node)) tree.fetchMore(node);
            form->refreshFolderTree();
            QModelIndex next;
            for (int row = 0; row < tree.rowCount(node) && !next.isValid(); ++row) {
                auto* item = dynamic_cast<TVolumeItem*>(tree.objectAt(tree.index(row, 0, node)));
                if (item && item->name == name) next = tree.index(row, 0, node);
            }
            if (!next.isValid()) return nullptr;
            node = next;
        }
        form->FolderTree->setCurrentIndex(node);
        return dynamic_cast<TVolumeItem*>(tree.objectAt(node));
    }

    // The names from below the root down to the folder that holds a child
    // of the name; empty when none does.
    static std::vector<std::string> pathToFolderHolding(TVolumeItem* folder, const std::string& child, int depth = 0)
    {
        if (depth > 8) return {};
        for (uint32_t i = 0; i < folder->getChildCount(true); ++i)
            if (folder->getChild(i, true)->name == child) return {""};
        for (uint32_t i = 0; i < folder->getChildCount(false); ++i) {
            TVolumeItem* sub = folder->getChild(i, false);
            std::vector<std::string> below = pathToFolderHolding(sub, child, depth + 1);
            if (below.empty()) continue;
            if (below.back().empty()) below.pop_back();
            below.insert(below.begin(), sub->name);
            return below;
        }
        return {};
    }

    std::vector<std::string> selectionNames()
    {
        TVolumeItemList list(16);
        form->GetSelectionItemList(list);
        std::vector<std::string> names;
        for (uint32_t i = 0; i < list.Count(); ++i) names.push_back(list.Get(i)->name);
        return names;
    }

    // The row of the item named so in the table.
    int32_t rowOf(const std::string& name)
    {
        for (int32_t i = 0; i < form->TableModel->getRowCount(); ++i)
            if (form->tableItem(i)->name == name) return i + 1;
        return 0;
    }

    test::TWindowEnvironment environment;
    TResultsQuietPrompt prompt;
    std::unique_ptr<TForm1> form;
};

std::string RoadImage() { return test::FixturePath("wizard_road", "road/images/road_fat.img").string(); }

TEST_F(ResultsTest, TheSelectionIsTheTablesRowsElseTheFolder)
{
    scan(RoadImage());
    TVolumeItem* root = form->Recovery->getRootItem();
    ASSERT_NE(root, nullptr);
    // The scan rebuilds Docs (NOTES.TXT and the deleted OLD.TXT, whose first
    // letter mdel took) and Pics from their directory clusters.
    const std::vector<std::string> docsPath = pathToFolderHolding(root, "NOTES.TXT");
    const std::vector<std::string> picsPath = pathToFolderHolding(root, "B.JPG");
    ASSERT_FALSE(docsPath.empty());
    ASSERT_FALSE(picsPath.empty());
    TVolumeItem* docs = openFolder(docsPath);
    ASSERT_NE(docs, nullptr);
    ASSERT_NE(form->TableModel, nullptr) << "a tree change installs the folder's table";
    EXPECT_EQ(form->NewFileListGrid->itemCount(), 2);
    EXPECT_EQ(form->CurrentItem, docs);
    EXPECT_EQ(selectionNames(), (std::vector<std::string>{docs->name})) << "nothing selected: the folder itself";

    const int32_t notes = rowOf("NOTES.TXT"), old = rowOf("_LD.TXT");
    ASSERT_GT(notes, 0);
    ASSERT_GT(old, 0);
    form->NewfileListGridSelectCell(1, old, Qt::NoModifier);
    EXPECT_EQ(selectionNames(), (std::vector<std::string>{"_LD.TXT"}));
    EXPECT_EQ(form->CurrentItem->name, "_LD.TXT");
    form->NewfileListGridSelectCell(1, notes, Qt::ControlModifier);
    const std::vector<std::string> both = notes < old ? std::vector<std::string>{"NOTES.TXT", "_LD.TXT"}
                                                      : std::vector<std::string>{"_LD.TXT", "NOTES.TXT"};
    EXPECT_EQ(selectionNames(), both) << "in row order";
    form->NewfileListGridSelectCell(1, old, Qt::ControlModifier);
    EXPECT_EQ(selectionNames(), (std::vector<std::string>{"NOTES.TXT"}));
    form->NewfileListGridSelectCell(1, notes, Qt::ControlModifier);
    EXPECT_EQ(selectionNames(), (std::vector<std::string>{docs->name})) << "the last row toggled off";
    EXPECT_EQ(form->CurrentItem, nullptr);

    // Another folder starts with nothing selected.
    form->NewfileListGridSelectCell(1, notes, Qt::NoModifier);
    TVolumeItem* pics = openFolder(picsPath);
    ASSERT_NE(pics, nullptr);
    EXPECT_EQ(form->NewFileListGrid->getSelectedCount(), 0);
    EXPECT_EQ(selectionNames(), (std::vector<std::string>{pics->name}));
}

}  // namespace
}  // namespace vestrel
