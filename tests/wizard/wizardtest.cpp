// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizardtest.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "browsers/tablebrowser.h"
#include "disks/diskmanager.h"
#include "engine/volumemodel.h"
#include "wizard/mainwindow.h"
#include "wizard/qtmodels.h"

#include "filesystems/registration.h"
#include "signatures/registration.h"

namespace vestrel::test {

namespace {

// One application for the whole program, made before the first test.
class TQtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Qt picks its platform plugin when the application object is built, so this must come
        // first. A value already in the environment is kept, which lets the tests run on a real
        // display.
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
        RegisterFileSystems();
        RegisterSignatureScan();
    }
    // Ends the application while the test program is still running, not during the destruction of
    // static objects, when things Qt relies on may be gone.
    void TearDown() override { app_.reset(); }

private:
    // QApplication holds on to the argc reference and the argv array, so both are members that
    // outlive app_ and not locals of SetUp.
    int argc_ = 1;
    char name_[16] = "wizard_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// Registered during static initialisation, before the tests start. GoogleTest takes ownership of
// the environment and deletes it, so nothing here may do so.
[[maybe_unused]] ::testing::Environment* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment);

}  // namespace

bool EditInPlace(TForm1& form, TVolumeItem* item, Qt::Key openKey, const QString& text, Qt::Key closeKey,
                 QString* opened)
{
    TRecoveryDrawGrid& grid = *form.NewFileListGrid;
    // Row 0 doubles as "not found", since table row i is grid row i + 1: an item at index 2 is
    // looked for in grid row 3.
    int32_t row = 0;
    for (int32_t i = 0; form.TableModel && i < form.TableModel->getRowCount() && row == 0; ++i)
        if (form.tableItem(i) == item) row = i + 1;
    if (row == 0) return false;
    form.show();
    form.activateWindow();
    // Key focus needs an active window; without this wait the focus check below could time out.
    if (!QTest::qWaitForWindowActive(&form)) return false;
    form.NewfileListGridSelectCell(1, row, Qt::NoModifier);
    grid.setFocus();
    if (!QtPumpUntil([&] { return grid.hasFocus(); })) return false;
    QTest::keyClick(&grid, openKey);
    QLineEdit* editor = grid.cellEditor();
    if (!editor) return false;
    // Read before typing, because the keys that follow change the text.
    if (opened) *opened = editor->text();
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, closeKey);
    return !grid.editorOpen();
}

// The match is case-sensitive and may be anywhere in the name; an empty part matches the first
// disk.
TDisk* DiskNamed(TForm1& form, const std::string& part)
{
    for (int32_t i = 0; i < form.DiskManager->getDiskCount(); ++i)
        if (form.DiskManager->getDisk(i)->getName().find(part) != std::string::npos) return form.DiskManager->getDisk(i);
    return nullptr;
}

bool ChooseSource(TForm1& form, TDisk* disk)
{
    if (!disk) return false;
    TQtTreeModel& model = *form.SourceDiskModel;
    // Searches depth first, each row before its children. It is a std::function because a lambda
    // held in auto can't call itself by name. An invalid index means the root when passed in and
    // "no match" when returned.
    std::function<QModelIndex(const QModelIndex&)> find = [&](const QModelIndex& parent) -> QModelIndex {
        for (int row = 0; row < model.rowCount(parent); ++row) {
            const QModelIndex index = model.index(row, 0, parent);
            if (model.objectAt(index) == disk) return index;
            if (QModelIndex below = find(index); below.isValid()) return below;
        }
        return {};
    };
    const QModelIndex row = find({});
    if (!row.isValid()) return false;
    form.SourceDiskTree->setCurrentIndex(row);
    return true;
}

void ClickContinue(TForm1& form)
{
    // Waits up to two minutes instead of the default ten seconds. A failed ASSERT leaves just this
    // function, so the calling test goes on unless it checks for a fatal failure.
    ASSERT_TRUE(QtPumpUntil([&] { return form.BitBtnWizardContinue->isEnabled(); }, 120000));
    QTest::mouseClick(form.BitBtnWizardContinue, Qt::LeftButton);
}

void BackTo(TForm1& form, QWidget* page)
{
    // No click is made when the page is already shown. The loop also ends after four steps, so the
    // check after it decides whether the page was reached.
    for (int step = 0; step < 4 && form.currentPage() != page; ++step) {
        ASSERT_TRUE(QtPumpUntil([&] { return form.BitBtnWizardBack->isEnabled(); }, 120000));
        QTest::mouseClick(form.BitBtnWizardBack, Qt::LeftButton);
    }
    ASSERT_EQ(form.currentPage(), page);
}

std::vector<std::string> EnglishKeys()
{
    std::vector<std::string> keys;
    std::ifstream file(std::string(VESTREL_SOURCE_DIR) + "/resources/lang/en.lif");
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == ';' || line[0] == '[') continue;
        // The key ends at the first equals sign, so "a=b=c" gives "a". Keys are neither trimmed
        // nor deduplicated, and a file that can't be opened gives an empty list.
        const size_t equals = line.find('=');
        if (equals != std::string::npos) keys.push_back(line.substr(0, equals));
    }
    return keys;
}

}  // namespace vestrel::test
