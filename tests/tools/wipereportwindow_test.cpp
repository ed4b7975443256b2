// SPDX-License-Identifier: GPL-3.0-or-later
// The wipe report window over the report of a real wipe: the deleted files
// of a FAT16 image made by mtools (mdel) are wiped on a copy, the window
// shows the engine's report line by line and saves it, a second save
// replacing the first; the name it proposes is one valid component.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/lang.h"
#include "core/streams.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "filesystems/registration.h"
#include "support/writablefiledisk.h"
#include "tools/wipereportwindow.h"
#include "toolstest.h"

namespace vestrel::test {
namespace {

// Runs the engine's wipe without a user and follows its report into the window. The listener
// stands in for the main window: it answers yes to questions, stops on a full disk and supplies
// translated texts. One memory stream links the two halves: the engine writes the report into it
// during the wipe, and only afterwards does the window load it and save it. The window's save
// dialog, folder display and error message are replaced by callbacks that record or fail. The
// second test needs no engine, as a stream written by hand is enough to check the proposed name, a
// failed save and a cancelled one.
class TTranslatingListener final : public IRecoveryEventListener {
public:
    bool RecoveryProgress(double) override { return true; }
    void RecoveryMessage(TLogLevel, const std::string&) override {}
    void RecoveryThreadFinished(TRecoveryThread*) override {}
    void RecoveryStatusText(const std::string&) override {}
    int32_t RecoveryQuestion(const std::string&) override { return answer::yes; }
    void diskListChanged() override {}
    void RecoveryItemChanged(TVolumeItem*) override {}
    // As the main window does: the engine's keys with the "core_" prefix.
    void RecoveryTranslate(const std::string& key, std::string& text) override { text = vestrel::tr("core_" + key); }
    void RecoveryInfoMsg(const std::string&, int32_t) override {}
    int32_t RecoveryDiskFull(const std::string&, uint64_t) override { return answer::diskFullStop; }
    void RecoveryStatistic(const TRecoveryStatistic&) override {}
};

// Splits at each CRLF, which belongs to no line. "a\r\n\r\nb\r\n" gives "a", "" and "b": an empty
// line inside is kept, but the last CRLF adds none, because start then equals the size. Text after
// the last CRLF still counts as a line, and empty text gives no lines.
std::vector<std::string> ReportLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

TEST(WipeReportTest, ShowsAndSavesTheReportOfARealWipe)
{
    TWindowEnvironment environment;
    RegisterFileSystems();
    TempDir dir;
    const std::filesystem::path image = dir / "wipe.img";
    std::filesystem::copy_file(FixturePath("item_windows", "wipe.img"), image);
    TTranslatingListener listener;
    TRecovery engine;
    engine.setListener(&listener);
    TWritableFileDisk disk(image);
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.openDiskAsVolume(true);
    ASSERT_TRUE(engine.AnalyseVolume && engine.getRootItem());
    TVolumeItem* root = engine.getRootItem();
    // The children are loaded only if the analysis left none, since the loop below can find
    // deleted items only among children that exist.
    if (root->getChildCount(true) == 0) root->addChildren(nullptr);
    TVolumeItemList list(4);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < root->getChildCount(true); ++i)
        if (TVolumeItem* item = root->getChild(i, true); item->isDeleted()) {
            list.PushBack(item);
            // The names are copied before the wipe, so the later searches in the report do not
            // depend on what the wipe does to the items.
            names.push_back(item->name);
        }
    // fls lists the two files mdel deleted.
    const ToolResult fls = RunTool({"fls", "-d", image.string()});
    ASSERT_EQ(fls.exitCode, 0) << fls.output;
    // The exact count keeps the name checks from passing emptily: with no deleted item found, the
    // loops over names would run zero times.
    ASSERT_EQ(list.Count(), 2u) << fls.output;
    for (const std::string& name : names) EXPECT_NE(fls.output.find(name), std::string::npos) << name;

    TMemoryStream report;
    TWipeParams& params = *engine.FWipeParams;
    params.createWipeReport = true;
    params.reportHeader = "vestrel, wipe report";
    params.reportStream = &report;
    engine.doWipe(list);
    // The report was declared after the engine and is destroyed before it, so the engine must not
    // keep a pointer to it.
    params.reportStream = nullptr;
    const std::vector<std::string> written = ReportLines(report.DataAsString());
    // Guards the comparison with form.lines() below, which two empty lists would also pass.
    ASSERT_GE(written.size(), 10u);

    TFormWipeReport form;
    std::vector<std::string> chosenAt;
    std::vector<std::string> shown;
    const std::string target = (dir / "saved.txt").string();
    // Both saves get the same path, so the second one meets the file of the first.
    form.ChooseSaveFile = [&](const std::string&, const std::string&, const std::string& name) {
        chosenAt.push_back(name);
        return std::optional<std::string>(target);
    };
    form.ShowInFolder = [&](const std::string& path) { shown.push_back(path); };
    form.ShowError = [](const std::string& text) { ADD_FAILURE() << text; };
    form.loadReport(&report, "2026-12-16 01:02:03");
    EXPECT_EQ(form.lines(), written);
    for (const std::string& name : names) {
        const bool listed =
            std::any_of(written.begin(), written.end(), [&](const std::string& l) { return l.find(name) != l.npos; });
        EXPECT_TRUE(listed) << name;
    }

    // A second save of another report replaces the first file whole.
    WriteWholeFile(target, std::string(100000, 'x'));
    // The target already holds 100000 bytes of 'x'. A save that wrote over the start without
    // truncating could leave some of them behind the report.
    form.ButtonSaveReportClick();
    EXPECT_EQ(ReadWholeFile(target), report.DataAsString());
    TMemoryStream shorter;
    // Seven bytes: five letters, CR and LF.
    shorter.Write("short\r\n", 7);
    form.loadReport(&shorter, "later");
    form.ButtonSaveReportClick();
    EXPECT_EQ(ReadWholeFile(target), "short\r\n");
    // The folder is shown once for each successful save, hence twice.
    EXPECT_EQ(shown, (std::vector<std::string>{target, target}));
    // Only the colons of the time become underscores; the space and the hyphens stay.
    EXPECT_EQ(chosenAt.front(), "wipe_report_2026-12-16 01_02_03.txt");
    // The disk is a local declared after the engine and goes first, so it is detached while it
    // still exists.
    engine.setDisk(nullptr);
}

TEST(WipeReportTest, ProposedNameIsOneComponentAndAFailedSaveSaysSo)
{
    TWindowEnvironment environment;
    TFormWipeReport form;
    TMemoryStream report;
    report.Write("line\r\n", 6);
    form.loadReport(&report, "16/12/2026 01:02:03");
    // A slash would make folders out of the date, so it is replaced just as the colons are.
    EXPECT_EQ(form.proposedFileName(), "wipe_report_16_12_2026 01_02_03.txt");
    std::vector<std::string> errors;
    form.ShowError = [&](const std::string& text) { errors.push_back(text); };
    form.ShowInFolder = [](const std::string& path) { ADD_FAILURE() << path; };
    // The folder does not exist, so opening the file fails. The save must then report one error
    // with the path and must not show a folder.
    form.ChooseSaveFile = [](const std::string&, const std::string&, const std::string&) {
        return std::optional<std::string>("/nonexistent-folder/report.txt");
    };
    form.ButtonSaveReportClick();
    EXPECT_EQ(errors, (std::vector<std::string>{"The report cannot be written to /nonexistent-folder/report.txt."}));
    // Cancel writes nothing and says nothing.
    form.ChooseSaveFile = [](const std::string&, const std::string&, const std::string&) { return std::nullopt; };
    // The failed save above left its message here; without clearing it the check for a silent
    // cancel would fail.
    errors.clear();
    form.ButtonSaveReportClick();
    EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace vestrel::test
