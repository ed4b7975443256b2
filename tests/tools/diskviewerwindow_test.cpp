// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/diskviewerwindow.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QSpinBox>
#include <QProgressBar>
#include <QPushButton>
#include <QAction>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "core/format.h"
#include "core/hexview.h"
#include "disks/imagedisk.h"
#include "support/testsupport.h"
#include "tools/diskvieweroffsetswindow.h"
#include "tools/diskviewersearchwindow.h"
#include "tools/hexeditor.h"
#include "tools/spinedit64.h"
#include "toolstest.h"
#include "wizard/progresswindow.h"
#include "wizard/viewerprogress.h"

namespace vestrel {
namespace {

using test::FixturePath;
using test::ReadWholeFile;
using test::RunTool;
using test::ToolResult;
using test::TempDir;
using test::TWindowEnvironment;

// A progress view that records what the save shows and lets a test act at
// the first report.
class TRecordingProgress final : public ISaveProgressView {
public:
    // Keeps the three callbacks so that a test can pause, resume or cancel the save itself, as a
    // user would at the dialog. They are empty until the save calls this, so a test reaches them
    // through a lambda that runs later.
    void begin(const std::string&, const std::string&, std::function<void()> paused, std::function<void()> resumed,
               std::function<void()> cancelled) override
    {
        onPaused = std::move(paused);
        onResumed = std::move(resumed);
        onCancelled = std::move(cancelled);
        events.push_back("begin");
    }
    // Records the report first and acts afterwards, so whatever the test's action adds to events
    // stands behind the percentage that set it off.
    void setPercent(int32_t percent) override
    {
        events.push_back("percent " + std::to_string(percent));
        // The exchange empties atFirstReport before the call, so the action runs once even if it
        // leads to another report. The function taken out lives until the call returns, so its
        // captures stay valid meanwhile.
        if (atFirstReport) std::exchange(atFirstReport, nullptr)();
    }
    void addLog(const std::string&) override {}
    void end() override { events.push_back("end"); }

    std::function<void()> onPaused, onResumed, onCancelled, atFirstReport;
    std::vector<std::string> events;
};

// The viewer with its two side windows over an image file; the messages it
// shows are kept and the save dialog answers with target.
class DiskViewerTest : public ::testing::Test {
protected:
    // Builds the windows, routes their prompts into the fixture and only then shows the disk, so a
    // message raised while the disk is being opened is caught as well. A test calls it before it
    // touches the viewer or the side windows.
    void open(const std::string& file)
    {
        FormSearch = new TFormSearch;
        FormOfs = new TFormOfs;
        viewer = std::make_unique<TFormDiskViewer>();
        FormDiskViewer = viewer.get();
        // The viewer and the search window write to the same list, so a count of messages in a
        // test covers both windows.
        for (TToolPrompts* prompts : {&viewer->Prompts, &FormSearch->Prompts}) {
            prompts->message = [this](TToolMessageKind, const std::string& caption, const std::string& text) {
                messages.push_back(caption + ": " + text);
            };
            prompts->chooseSaveFile = [this](const std::string& name, const std::string&) {
                // The proposed name is kept for the tests to check; the answer is target, which
                // stays an empty optional until a test sets it.
                proposed = name;
                return target;
            };
        }
        viewer->SetProgressView(&progress);
        // The viewer gets a plain pointer while the fixture keeps the ownership, so tests can
        // still ask the disk for its locks or its block shift after the viewer has let go of it.
        disk = std::make_unique<TImageDisk>(file);
        viewer->ShowDisk(disk.get());
        FormSearch->SetEditor(viewer->Editor);
        FormOfs->SetEditor(viewer->Editor);
        QApplication::processEvents();
    }
    // The windows are taken down here and not left to the member destructors. The three checks
    // hold the windows to clearing their global pointers when they go, since nothing in this
    // destructor sets them to null.
    ~DiskViewerTest() override
    {
        // The viewer must go first: it holds a pointer to progress, which is declared after it and
        // would otherwise be destroyed before it.
        viewer.reset();
        delete FormSearch;
        delete FormOfs;
        EXPECT_EQ(FormSearch, nullptr);
        EXPECT_EQ(FormOfs, nullptr);
        EXPECT_EQ(FormDiskViewer, nullptr);
    }

    // Both offsets belong to the selection, so 16 and 31 select 16 bytes. They may come in either
    // order: the save test passes 1999 and 1000.
    void select(int64_t start, int64_t end)
    {
        viewer->Editor->SetSelStart(start);
        viewer->Editor->SetSelEnd(end);
    }

    // What dd copies of the same bytes.
    std::string ddBytes(const std::string& file, int64_t skip, int64_t count)
    {
        // With bs=1 both skip and count are in bytes. The copy has the same name at each call; dd
        // truncates its output, so nothing of an earlier, longer copy remains.
        const std::string copy = (dir / "dd.bin").string();
        const auto result = RunTool({"dd", "if=" + file, "of=" + copy, "bs=1", "skip=" + std::to_string(skip),
                                     "count=" + std::to_string(count), "status=none"});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return ReadWholeFile(copy);
    }

    // Declared first, so it is set up before the windows and the disk and is destroyed after them.
    TWindowEnvironment environment;
    TempDir dir;
    std::unique_ptr<TImageDisk> disk;
    std::unique_ptr<TFormDiskViewer> viewer;
    TRecordingProgress progress;
    std::vector<std::string> messages;
    std::optional<std::string> target;
    std::string proposed;
    // The image has 3145728 bytes, which is 3 MiB or 6144 blocks of 512 bytes; its last offset is
    // 3145727.
    const std::string image = FixturePath("hexview_images", "random.img").string();
};

TEST_F(DiskViewerTest, ShowsTheDiskLineAndTheCursorInBytesBlocksAndHexadecimal)
{
    open(image);
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_NE(viewer->Panel3->text().toStdString().find(" / 3145728 Bytes"), std::string::npos);
    EXPECT_EQ(FormOfs->DiskName, viewer->Panel3->text().toStdString());
    EXPECT_EQ(viewer->Editor->BlockSize(), 512);

    // 5000 is 9 * 512 + 392, so the panel has to show block 9, offset 392 within it and 1388 in
    // hexadecimal. The edit field also moves the editor's cursor and the start of the selection.
    viewer->SpinEditCursorOfs->SetValue(5000);
    EXPECT_EQ(viewer->LabelBlkOfsVal->text(), QStringLiteral("392"));
    EXPECT_EQ(viewer->SpinEditCursorBlk->Value(), 9);
    EXPECT_EQ(viewer->LabelHexOfs->text(), QStringLiteral("0x1388h"));
    EXPECT_EQ(viewer->Editor->CursorOffset(), 5000);
    EXPECT_EQ(viewer->Editor->SelStart(), 5000);

    // The way back: choosing a block puts the cursor on its first byte, 3 * 512 = 1536, and the
    // byte field follows.
    viewer->SpinEditCursorBlk->SetValue(3);
    EXPECT_EQ(viewer->Editor->CursorOffset(), 1536);
    EXPECT_EQ(viewer->SpinEditCursorOfs->Value(), 1536);

    // A start without an end counts as one byte.
    viewer->Editor->SetSelStart(1000);
    // With no end set, the label repeats the start as the end.
    EXPECT_NE(viewer->LabelSelInfo->text().toStdString().find("1000 => 1000"), std::string::npos);
    EXPECT_NE(viewer->LabelSelInfo->text().toStdString().find("1 byte(s)"), std::string::npos);

    // A second disk while one is shown is refused.
    const uint32_t locksBefore = viewer->Disk->getLockCount();
    TImageDisk other(FixturePath("hexview_images", "fat.img").string());
    // The refusal leaves the first disk in place, which the pointer comparison shows.
    viewer->ShowDisk(&other);
    EXPECT_EQ(viewer->Disk, disk.get());
    viewer->close();
    // Closing drops the viewer's pointer to the disk, but the disk itself belongs to the fixture
    // and can still be asked for its lock count.
    EXPECT_EQ(viewer->Disk, nullptr);
    EXPECT_EQ(disk->getLockCount(), locksBefore - 2) << "closing gives back the viewer's and its stream's open";
}

TEST_F(DiskViewerTest, SavesASelectionByteForByteAsDdCopiesIt)
{
    open(image);
    // The ends are given in reverse. The file must still hold bytes 1000 to 1999 in ascending
    // order, and the proposed name must give the smaller offset first.
    select(1999, 1000);
    target = (dir / "part.img").string();
    // The call returns only when the save is over, so the file and the messages can be checked
    // straight after it.
    viewer->PMenuItemSaveSelToFileClick();
    EXPECT_EQ(ReadWholeFile(*target), ddBytes(image, 1000, 1000));
    EXPECT_TRUE(proposed.ends_with("_offset_1000_to_1999.img")) << proposed;
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("successfully"), std::string::npos) << messages[0];
    EXPECT_EQ(progress.events.front(), "begin");
    EXPECT_EQ(progress.events.back(), "end");

    // A one-byte selection: the start alone.
    viewer->Editor->SetSelStart(77);
    // An end of -1 means that there is no end, which leaves only the byte at the start: the file
    // gets the single byte at 77.
    viewer->Editor->SetSelEnd(-1);
    target = (dir / "one.img").string();
    viewer->PMenuItemSaveSelToFileClick();
    EXPECT_EQ(ReadWholeFile(*target), ddBytes(image, 77, 1));
}

TEST_F(DiskViewerTest, ACancelledSaveKeepsThePartAlreadyWrittenAndSaysItFailed)
{
    open(image);
    // The whole image is selected, so the save takes three chunks of 1 MiB and there is still work
    // left after the first report.
    select(0, 3145727);
    target = (dir / "all.img").string();
    // The first report comes when the first chunk has been written. The lambda looks up
    // onCancelled only then, because begin fills it in after the save has started.
    progress.atFirstReport = [this] { progress.onCancelled(); };
    viewer->PMenuItemSaveSelToFileClick();
    EXPECT_EQ(ReadWholeFile(*target), ddBytes(image, 0, 1048576)) << "the first 1 MiB chunk";
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("failed"), std::string::npos) << messages[0];
}

// Pauses the save from inside its first report, tries to close the viewer and lets a timer resume
// it. The order of the recorded events then proves that no chunk was written in between.
TEST_F(DiskViewerTest, APausedSaveWaitsForResumeAndCannotBeClosed)
{
    open(image);
    select(0, 3145727);
    target = (dir / "all.img").string();
    progress.atFirstReport = [this] {
        progress.onPaused();
        progress.events.push_back("paused");
        // The close request arrives in the middle of the save and has to be turned down, or the
        // window would vanish under the running loop.
        viewer->close();
        EXPECT_TRUE(viewer->isVisible()) << "closing waits for the save";
        // The timer can fire only if the paused save goes on processing events while it waits. A
        // wait that blocked the thread would never see the resume.
        QTimer::singleShot(100, [this] {
            progress.events.push_back("resumed");
            progress.onResumed();
        });
    };
    viewer->PMenuItemSaveSelToFileClick();
    EXPECT_EQ(ReadWholeFile(*target), ReadWholeFile(image));
    const auto resumed = std::find(progress.events.begin(), progress.events.end(), "resumed");
    ASSERT_NE(resumed, progress.events.end());
    // Two of three chunks are 66.7 percent, rounded to 67. Had the save gone on during the pause,
    // this report would stand before "resumed" in the list.
    EXPECT_EQ(*(resumed + 1), "percent 67") << "the next chunk comes after the resume";
    EXPECT_NE(messages.back().find("successfully"), std::string::npos);
    // Once the save is over, the same close that was turned down before goes through.
    viewer->close();
    EXPECT_FALSE(viewer->isVisible());
}

TEST_F(DiskViewerTest, RefusesToSaveOntoTheViewedImage)
{
    // The test works on a copy because the target is the viewed file itself; a save that was not
    // refused would otherwise overwrite the fixture used by the other tests.
    const std::string copy = (dir / "copy.img").string();
    std::filesystem::copy_file(image, copy);
    const std::string before = ReadWholeFile(copy);
    open(copy);
    select(0, 511);
    target = copy;
    viewer->PMenuItemSaveSelToFileClick();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("disk being viewed"), std::string::npos) << messages[0];
    EXPECT_EQ(ReadWholeFile(copy), before);
    // No "begin" was recorded, so the refusal comes before the progress view is opened, and the
    // unchanged bytes show that the target was not truncated either.
    EXPECT_TRUE(progress.events.empty());
}

// Uses the real dialog in place of the recording view. The save borrows the dialog's cancel
// notification, and afterwards the handler that was there before must be back.
TEST_F(DiskViewerTest, TheRealProgressDialogGetsItsNotificationsBackAfterASave)
{
    TProgressForm form;
    int mainWindowCancels = 0;
    form.OnCancelled = [&] { ++mainWindowCancels; };
    TProgressFormSaveView view(&form);
    open(image);
    // This has to come after open, which installs the recording view.
    viewer->SetProgressView(&view);
    select(0, 3145727);
    target = (dir / "all.img").string();
    // The user's click on Cancel while the first chunk is reported.
    viewer->OnSaveProgress = nullptr;
    // The click is queued before the save starts and is delivered when the save processes events,
    // so it reaches the dialog while the save is running.
    QTimer::singleShot(0, &form, [&] { form.BitBtnCancel->click(); });
    viewer->PMenuItemSaveSelToFileClick();
    EXPECT_LT(std::filesystem::file_size(*target), 3145728u) << "cancelled";
    // During the save the click must reach the save's own handler and not the one set above, so
    // the counter is still 0.
    EXPECT_EQ(mainWindowCancels, 0) << "the save's cancel was the save's";
    EXPECT_FALSE(form.isVisible());
    ASSERT_TRUE(form.OnCancelled);
    // Calling the handler by hand shows that it is the original one and not merely some function:
    // the counter goes from 0 to 1.
    form.OnCancelled();
    EXPECT_EQ(mainWindowCancels, 1) << "the main window's handler is back";
}

TEST_F(DiskViewerTest, DumpsTheSelectionWithAHeaderAndRefusesTooMuch)
{
    open(image);
    select(16, 31);
    const std::string dump = viewer->DumpSelection();
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the dump begins with this text.
    EXPECT_EQ(dump.rfind("\r\nHexdump of \"" + viewer->DiskLine + "\", selection area=16 to 31 (16 bytes / ", 0), 0u);
    EXPECT_NE(dump.find("10h"), std::string::npos);
    EXPECT_TRUE(messages.empty());
    // The end is part of the selection, so this asks for HexDumpLimit + 1 bytes, one more than the
    // limit. The refusal is an empty string together with a message.
    select(0, HexDumpLimit);
    EXPECT_EQ(viewer->DumpSelection(), "");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("1.00M"), std::string::npos) << messages[0];
}

TEST_F(DiskViewerTest, ABlockShiftIsTakenAtTheCursorAndReset)
{
    open(image);
    viewer->SpinEditCursorOfs->SetValue(1000);
    viewer->PMenuItemSetDiskOfsClick();
    // The shift is the cursor's offset within its block: 1000 - 512 = 488.
    EXPECT_EQ(disk->getPhysicalBlockOfs(), 488);
    EXPECT_EQ(viewer->Editor->SelStart(), 488);
    EXPECT_EQ(viewer->Editor->SelEnd(), 488);
    EXPECT_EQ(viewer->Editor->TopOffset(), 0);
    viewer->PMenuItemResetDiskOfsClick();
    EXPECT_EQ(disk->getPhysicalBlockOfs(), 0);
    // Column 2 of row 1 is the first byte on view. With the shift gone it must again be the first
    // byte of the image file.
    EXPECT_EQ(viewer->Editor->CellText(2, 1).toStdString(), HexPairText(static_cast<uint8_t>(ReadWholeFile(image)[0])))
        << "the view is read again with the shift undone";
}

// ---- The search window and the offset list ---------------------------------------------

struct TPatternCase {
    // What is typed into the search field, as UTF-8; hex selects the radio button that decides how
    // it is read.
    const char* text;
    bool hex;
    // The bytes to be searched for, while label is the form in which the window shows them to the
    // user.
    std::string bytes;
    QString label;
};

// Inherits the fixture, so each case gets its own windows and its own message list.
class SearchPatternTest : public DiskViewerTest, public ::testing::WithParamInterface<TPatternCase> {};

TEST_P(SearchPatternTest, InterpretsWhatTheUserTypes)
{
    const TPatternCase& c = GetParam();
    open(image);
    (c.hex ? FormSearch->RadioButtonHex : FormSearch->RadioButtonString)->setChecked(true);
    // Setting the text is enough to have it interpreted; no button is pressed. The type has to be
    // chosen before, since it decides how the text is read.
    FormSearch->EditSearch->setText(QString::fromUtf8(c.text));
    EXPECT_EQ(FormSearch->SearchBytes, c.bytes);
    EXPECT_EQ(FormSearch->LabelSearchStr->text(), c.label);
    EXPECT_TRUE(messages.empty());
}

// Hexadecimal digits pair up across spaces, so "4 14 2" gives 41 42. Reading stops quietly at the
// colon, and the odd last digit of "41424" is dropped. Bytes that cannot be shown become question
// marks. Plain text is turned to upper case, and a label longer than 15 characters is cut there
// and gets three dots.
INSTANTIATE_TEST_SUITE_P(
    Patterns, SearchPatternTest,
    ::testing::Values(TPatternCase{"55 aa", true, "\x55\xAA", QString::fromLatin1("U\xAA")},
                      TPatternCase{"4 14 2", true, "AB", QStringLiteral("AB")},
                      TPatternCase{"4142:zz", true, "AB", QStringLiteral("AB")},
                      TPatternCase{"41424", true, "AB", QStringLiteral("AB")},
                      TPatternCase{"0d0a", true, "\r\n", QStringLiteral("??")},
                      TPatternCase{"abc", false, "ABC", QStringLiteral("ABC")},
                      TPatternCase{"a text of twenty chars", false, "A TEXT OF TWENTY CHARS",
                                   QStringLiteral("A TEXT OF TWENT...")}));

TEST_F(DiskViewerTest, AWrongHexadecimalCharacterIsNamedAndIgnoreCaseFollowsTheType)
{
    open(image);
    FormSearch->RadioButtonHex->setChecked(true);
    EXPECT_FALSE(FormSearch->CheckBoxIgnoreCase->isChecked()) << "hexadecimal patterns compare exactly";
    EXPECT_FALSE(FormSearch->CheckBoxIgnoreCase->isEnabled());
    // 41 is read as "A"; the G then ends the reading and is named in the message, so the 2 behind
    // it is not used.
    FormSearch->EditSearch->setText(QStringLiteral("41G2"));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("\"G\""), std::string::npos) << messages[0];
    EXPECT_EQ(FormSearch->SearchBytes, "A") << "the bytes before the character stay";

    FormSearch->CheckBoxSearchAtBlkOfs->setChecked(true);
    // Offsets within a block of 512 bytes run from 0 to 511, so 600 is held at 511, and the
    // searcher gets the held value.
    FormSearch->SpinEditBlkOfs->setValue(600);
    EXPECT_EQ(FormSearch->SpinEditBlkOfs->value(), 511);
    EXPECT_EQ(viewer->Editor->Searcher.BlockOffset, 511);
}

TEST_F(DiskViewerTest, HitsGoToTheOffsetListAndSelectTheirBytes)
{
    open(image);
    FormSearch->RadioButtonHex->setChecked(true);
    FormSearch->EditSearch->setText(QStringLiteral("51 37 23 7a"));
    FormSearch->ButtonSearch->click();
    // State 2 stands for a search that looked through to the end; a stopped or limited one ends in
    // state 0, as the blank disk test shows.
    EXPECT_EQ(FormSearch->SearchState, 2);
    ASSERT_EQ(FormOfs->ListBoxOffsets->count(), 3);
    EXPECT_EQ(FormOfs->ListBoxOffsets->item(0)->text(), QStringLiteral("40000"));
    EXPECT_EQ(FormOfs->ListBoxOffsets->item(1)->text(), QStringLiteral("1048576"));
    // The pattern's four bytes at 3145724 are the last four of the image, so a hit that ends on
    // the final byte must not be missed.
    EXPECT_EQ(FormOfs->ListBoxOffsets->item(2)->text(), QStringLiteral("3145724"));
    EXPECT_TRUE(FormOfs->LabelOffsets->text().endsWith(QStringLiteral(" 3")));

    FormOfs->ListBoxOffsets->setCurrentRow(1);
    FormOfs->ListBoxOffsetsSelectionChange();
    EXPECT_EQ(viewer->Editor->SelStart(), 1048576);
    // The entry remembers the length of the pattern: 1048576 + 4 - 1 = 1048579.
    EXPECT_EQ(viewer->Editor->SelEnd(), 1048579) << "four bytes";
    EXPECT_EQ(FormOfs->SpinEditOfs->Value(), 1048576);

    FormOfs->SpinEditOfs->SetValue(4096);
    EXPECT_EQ(FormOfs->LabelHexOfs->text(), QStringLiteral("0x1000h"));
    FormOfs->ButtonAddToList->click();
    EXPECT_TRUE(FormOfs->LabelOffsets->text().endsWith(QStringLiteral(" 4")));
    FormOfs->ListBoxOffsets->setCurrentRow(3);
    FormOfs->ListBoxOffsetsSelectionChange();
    EXPECT_EQ(viewer->Editor->SelStart(), 4096);
    EXPECT_EQ(viewer->Editor->SelEnd(), 4096) << "an entry by hand is one byte";
    // Removing the first entry, 40000, moves the others up, so the dump below numbers 1048576 as
    // entry 1 and the one added by hand as entry 3.
    FormOfs->ListBoxOffsets->setCurrentRow(0);
    FormOfs->ButtonDeleteEntry->click();
    EXPECT_TRUE(FormOfs->LabelOffsets->text().endsWith(QStringLiteral(" 3")));

    const std::vector<std::string> lines = FormOfs->DumpLines();
    // Four heading lines come before the three entries, so the first entry is at index 4.
    ASSERT_EQ(lines.size(), 4u + 3u);
    EXPECT_NE(lines[0].find(viewer->DiskLine), std::string::npos);
    EXPECT_EQ(lines[3], "Entries: 3");
    EXPECT_EQ(lines[4], "1: offset 1048576, length 4");
    EXPECT_EQ(lines[6], "3: offset 4096, length 1");

    // Each search replaces the list: the same search lists the same three,
    // and one from the cursor on only the hits from there.
    FormSearch->ButtonSearch->click();
    EXPECT_EQ(FormOfs->ListBoxOffsets->count(), 3);
    viewer->SpinEditCursorOfs->SetValue(1048576);
    viewer->PMenuItemSetSearchStartClick();
    EXPECT_EQ(FormSearch->SearchOfs(), 1048576);
    FormSearch->ButtonSearch->click();
    // The start offset itself counts: the hit at 1048576 is still found, and only the one at 40000
    // is left out.
    ASSERT_EQ(FormOfs->ListBoxOffsets->count(), 2) << "from the cursor on";
    EXPECT_EQ(FormOfs->ListBoxOffsets->item(0)->text(), QStringLiteral("1048576"));
    EXPECT_TRUE(messages.empty());
}

TEST_F(DiskViewerTest, ASearchGoesToItsFirstHitAndF3ToTheNextWithThePanelFollowing)
{
    open(image);
    // Where grep finds the pattern in the image, independently of the viewer.
    const ToolResult grep = RunTool({"bash", "-c", "LC_ALL=C grep -obUaP '\\x51\\x37\\x23\\x7a' " + image + " | cut -d: -f1"});
    ASSERT_EQ(grep.exitCode, 0) << grep.output;
    std::vector<int64_t> expected;
    std::stringstream lines(grep.output);
    for (std::string line; std::getline(lines, line);) expected.push_back(std::stoll(line));
    // The exit code checked above is that of cut, the last command in the pipe, so this is what
    // shows that grep found something. Two hits are the least that lets F3 go from one to the
    // next.
    ASSERT_GE(expected.size(), 2u);

    FormSearch->RadioButtonHex->setChecked(true);
    FormSearch->EditSearch->setText(QStringLiteral("51 37 23 7a"));
    FormSearch->ButtonSearch->click();
    EXPECT_EQ(FormSearch->ProgressBarSearch->value(), FormSearch->ProgressBarSearch->maximum())
        << "after its hits the bar says the search looked through to the end";
    // The search has already selected the first hit, so each pass checks the current one and then
    // asks for the next. The request in the last pass finds none left and causes the single
    // message checked after the loop.
    for (size_t hit = 0; hit < expected.size(); ++hit) {
        SCOPED_TRACE(hit);
        const int64_t offset = expected[hit];
        EXPECT_EQ(viewer->Editor->SelStart(), offset);
        EXPECT_EQ(viewer->Editor->SelEnd(), offset + 3);
        EXPECT_EQ(viewer->Editor->CursorOffset(), offset);
        EXPECT_EQ(FormOfs->ListBoxOffsets->currentRow(), static_cast<int>(hit));
        // The side panel shows the cursor's byte, block and hexadecimal offset.
        EXPECT_EQ(viewer->SpinEditCursorOfs->Value(), offset);
        EXPECT_EQ(viewer->SpinEditCursorBlk->Value(), offset / 512);
        EXPECT_EQ(viewer->LabelHexOfs->text().toStdString(), Format("0x%Xh", offset));
        viewer->PMenuItemSearch->trigger();
    }
    ASSERT_EQ(messages.size(), 1u) << "after the last hit, F3 says so";
    EXPECT_NE(messages[0].find("no further"), std::string::npos) << messages[0];

    // A pattern that is nowhere on the disk is said to be not found.
    messages.clear();
    FormSearch->RadioButtonString->setChecked(true);
    FormSearch->EditSearch->setText(QStringLiteral("no such text on this disk"));
    EXPECT_EQ(viewer->PMenuItemSearch->shortcut(), QKeySequence(Qt::Key_F3));
    // With a new pattern the same action starts a search instead of stepping on. Finding nothing
    // gives a message and also empties the list of the earlier hits.
    viewer->PMenuItemSearch->trigger();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("not found"), std::string::npos) << messages[0];
    EXPECT_EQ(FormOfs->ListBoxOffsets->count(), 0);
}

// The search window opens over the centre of the viewer it searches, as
// the tool windows open over the window they come from.
TEST_F(DiskViewerTest, TheSearchWindowOpensOverTheViewer)
{
    open(image);
    viewer->setGeometry(40, 60, 700, 500);
    viewer->show();
    // The window has to be on screen before positions are compared, as its frame is known only
    // then.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer.get()));
    ASSERT_EQ(FormSearch->DiskViewer, viewer.get());
    viewer->MenuItemSettingsClick();
    ASSERT_TRUE(FormSearch->isVisible());
    const QPoint offset = FormSearch->frameGeometry().center() - viewer->frameGeometry().center();
    // The distance is the sum of the horizontal and the vertical one; up to 4 pixels are allowed
    // for rounding and window frames.
    EXPECT_LE(offset.manhattanLength(), 4) << offset.x() << "," << offset.y();
    FormSearch->close();
    viewer->close();
}

TEST_F(DiskViewerTest, StopEndsARunningSearchAndABlankDiskStopsAtTheHitLimit)
{
    const std::string blank = (dir / "blank.img").string();
    // The new file reads as zeros throughout, so the pattern 00 00 matches from the first byte on
    // and gives far more hits than one run may list.
    ASSERT_EQ(RunTool({"truncate", "-s", "1M", blank}).exitCode, 0);
    open(blank);
    FormSearch->RadioButtonHex->setChecked(true);
    FormSearch->EditSearch->setText(QStringLiteral("00 00"));
    // The click arrives through the message processing of the search.
    QTimer::singleShot(0, FormSearch, [] { FormSearch->ButtonSearch->click(); });
    // This click starts the search and returns only when it is over. The queued click on the same
    // button comes in meanwhile and stops it.
    FormSearch->ButtonSearch->click();
    EXPECT_EQ(FormSearch->SearchState, 0);
    EXPECT_EQ(FormSearch->ButtonSearch->text(), QStringLiteral("Search"));
    const int stoppedAt = FormOfs->ListBoxOffsets->count();
    EXPECT_GE(stoppedAt, 1);
    // The exact count depends on when the queued click is handled; it only has to be small
    // compared with the limit.
    EXPECT_LT(stoppedAt, 100);

    FormOfs->ButtonDeleteList->click();
    // The second run must begin at the start of the disk again, whatever offset the stopped one
    // left behind.
    FormSearch->SetSearchOfs(0);
    FormSearch->ButtonSearch->click();
    EXPECT_EQ(FormSearch->SearchState, 0) << "the limit is no end of the disk";
    // One row more than the hits: the last holds the note about the limit, and since rows count
    // from 0 its index is MaxHitsPerRun.
    ASSERT_EQ(FormOfs->ListBoxOffsets->count(), THexSearch::MaxHitsPerRun + 1);
    const QString note = FormOfs->ListBoxOffsets->item(THexSearch::MaxHitsPerRun)->text();
    EXPECT_TRUE(note.contains(QStringLiteral("10000"))) << note.toStdString();
    FormOfs->ListBoxOffsets->setCurrentRow(THexSearch::MaxHitsPerRun);
    const int64_t selected = viewer->Editor->SelStart();
    FormOfs->ListBoxOffsetsSelectionChange();
    EXPECT_EQ(viewer->Editor->SelStart(), selected) << "the note selects nothing";
}

}  // namespace
}  // namespace vestrel
