// SPDX-License-Identifier: GPL-3.0-or-later
// The options dialog over a real engine: every setting loaded from the
// configuration reaches the engine, OK writes what a fresh program reads
// back, the scan-region, size-menu, bad-block and file-type pages behave as
// a user works them, and the two pages a user looks at most are kept as
// screenshots under a virtual X display.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "browsers/texts.h"
#include "browsers/userprompt.h"
#include "core/config.h"
#include "core/lang.h"
#include "core/logging.h"
#include "disks/badblocks.h"
#include "disks/imagedisk.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "signatures/mimetypes.h"
#include "signatures/rawanalyser.h"
#include "browsers/sysimagelists.h"
#include "tools/optionswindow.h"
#include "wizard/wizardtest.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

// Answers the dialog's questions and file choices from a script and keeps
// every message it was shown.
class TOptionsPrompt final : public IUserPrompt {
public:
    // Each question is answered with OK, so a test recognises a refusal by the text kept in
    // messages and not by the answer.
    TPromptButton ask(TPromptKind, const std::string&, const std::string& text,
                      const std::vector<TPromptButton>&) override
    {
        messages.push_back(text);
        return TPromptButton::OK;
    }
    std::optional<std::string> chooseFolder(const std::string&, const std::string&) override { return next(); }
    std::optional<std::string> chooseSaveFile(const std::string&, const std::string&, const std::string& fileName,
                                              const std::string&) override
    {
        // Noted before the scripted answer is taken, so the proposed name can be checked even when
        // the choice is cancelled.
        proposedNames.push_back(fileName);
        return next();
    }
    std::optional<std::string> chooseOpenFile(const std::string&, const std::string&, const std::string&,
                                              const std::vector<std::string>&) override
    {
        return next();
    }

    // The scripted answers, used up from the front, one for each file or folder choice; an entry
    // without a value stands for a cancelled choice. Tests fill it just before the click that
    // asks.
    std::deque<std::optional<std::string>> files;
    std::vector<std::string> messages;
    std::vector<std::string> proposedNames;

private:
    std::optional<std::string> next()
    {
        // An exhausted script answers like a cancelled dialog; front() on an empty deque would be
        // undefined behaviour.
        if (files.empty()) return std::nullopt;
        auto file = files.front();
        files.pop_front();
        return file;
    }
};

// Holds one engine and one dialog wired to it, with a scripted prompt and a configuration from the
// window environment. Tests write settings through env.config() or the controls, call the load,
// apply, save or OK methods of the form, and then look at the engine, the configuration or the
// widgets. A test that needs a disk calls openImage() first.
class OptionsFormTest : public ::testing::Test {
protected:
    // The dialog shows the level and the file of the program's logger: the
    // test's own logger stands in for it, at the level the program starts
    // with.
    void SetUp() override
    {
        logger.AddSink(std::make_unique<TTextFileLogSink>(TLogLevel::Debug, logFile.string(), false, false));
        logger.SetLogLevel(TLogLevel::Info);
        // Kept so that TearDown can put the global pointer back; the test's logger dies with the
        // fixture and must not stay reachable through it.
        previousLogger = globalLogger;
        globalLogger = &logger;
        // The engine comes before the form because makeForm hands the form the engine's address.
        engine = std::make_unique<TRecovery>();
        form = makeForm(*engine);
    }
    void TearDown() override
    {
        // The form goes first, since it was given a pointer to the engine and one to the
        // analyser's MIME table. The global logger is switched back last, so whatever the two
        // destructors log still goes to the test's logger.
        form.reset();
        engine.reset();
        globalLogger = previousLogger;
    }
    // Builds a second dialog as well as the fixture's own: over the same engine to see what a
    // reopened window shows, or over a fresh one. The form gets plain pointers to the prompt and
    // the engine, so both have to outlive it.
    std::unique_ptr<TOptionsForm> makeForm(TRecovery& recovery)
    {
        auto made = std::make_unique<TOptionsForm>();
        made->setUserPrompt(&prompt);
        made->setRecoveryEngine(&recovery);
        // The MIME table belongs to the raw analyser inside the engine. If the engine holds
        // another kind of analyser the cast yields null and the form is given no table.
        if (auto* raw = dynamic_cast<TRawAnalyser*>(recovery.rawAnalyser.get())) made->setMimeTypes(&raw->mimeTypes());
        return made;
    }
    // A sparse image file of the size, opened in the engine.
    void openImage(int64_t size)
    {
        const fs::path file = env.dir() / "disk.img";
        // Creates the file and closes it at once, because resize_file works only on a file that
        // exists.
        std::ofstream(file).close();
        // Growing the file writes no data, so on a file system with sparse files even the 500 GB
        // image takes next to no space.
        fs::resize_file(file, static_cast<uintmax_t>(size));
        image = std::make_unique<TImageDisk>(file.string());
        // An ASSERT in a helper leaves only the helper; the test itself goes on with the failure
        // recorded.
        ASSERT_TRUE(engine->setDisk(image.get()));
    }
    // The list of the unfiltered disk beneath the engine's current one. Call it only after
    // openImage(), as there is no disk to follow before that.
    TBadBlockMan& badBlocks() { return engine->getDisk()->getUnfilteredDisk()->getBadBlocks(); }
    // Reads the rows as the user sees them, first and last block as text. Comparing them with
    // badBlocks().getCount() shows whether the view and the list behind it agree.
    std::vector<std::pair<std::string, std::string>> badBlockRows() const
    {
        std::vector<std::pair<std::string, std::string>> rows;
        for (int i = 0; i < form->ListViewBadBlocks->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* row = form->ListViewBadBlocks->topLevelItem(i);
            rows.emplace_back(row->text(0).toStdString(), row->text(1).toStdString());
        }
        return rows;
    }
    // Goes through the edits and the button instead of the list itself, so the checks the form
    // makes on a range are part of what is tested.
    void addRange(const char* from, const char* to)
    {
        form->EditFrom->setText(from);
        form->EditTo->setText(to);
        form->ButtonAddBadBlk->click();
    }

    // Stands first because logFile is initialised from it and members are built in order of
    // declaration; it is also destroyed last, after everything that uses its folder.
    test::TWindowEnvironment env;
    const fs::path logFile = env.dir() / "vestrel_log.txt";
    TLogger logger;
    TLogger* previousLogger = nullptr;
    TOptionsPrompt prompt;
    // The disk outlives the engine that reads it.
    std::unique_ptr<TImageDisk> image;
    std::unique_ptr<TRecovery> engine;
    std::unique_ptr<TOptionsForm> form;
};

// The shipped configuration turns on what the code keeps off: texts are
// found beside the signatures.
TEST_F(OptionsFormTest, TheShippedConfigurationFindsTexts)
{
    TConfigSources sources;
    sources.programFolder = (fs::path(VESTREL_BINARY_DIR) / "bin").string();
    sources.programName = "vestrel";
    sources.userConfigFolder = (env.dir() / "shipped").string();
    // The file exists only in a build folder where the program's configuration was put beside it,
    // so its absence skips the test and does not fail it.
    if (!fs::exists(fs::path(sources.programFolder) / "vestrel.ini")) GTEST_SKIP() << "no shipped configuration built";
    TConfig shipped(sources);
    TConfig* const previous = globalConfig;
    globalConfig = &shipped;
    // Off before the load: the option found on at the end can then only come from the shipped
    // file.
    EXPECT_FALSE(engine->hasOption(opt::textAnalyser));
    form->LoadOptionsFromConfig();
    form->ApplyOptionsToEngine();
    // Put back before the first ASSERT below, which could leave the function and its local
    // configuration while the global pointer still referred to it.
    globalConfig = previous;
    EXPECT_TRUE(engine->hasOption(opt::textAnalyser));

    // The file-type page lists the text types as the window opens it, and
    // "Text files" ticks them.
    auto* raw = dynamic_cast<TRawAnalyser*>(engine->rawAnalyser.get());
    ASSERT_NE(raw, nullptr);
    // Refreshed after the text option has reached the engine, and handed to the form before
    // FormActivate fills the list from it.
    raw->refreshTable();
    form->setMimeTypes(&raw->mimeTypes());
    // Written to the environment's configuration, since the shipped one is no longer the global
    // one. Entry 6 is the "Text files" choice.
    env.config().SetInt64("optionsform", "defaultMimeTypesFilter", 6);
    form->FormActivate();
    std::vector<std::string> ticked;
    for (int i = 0; i < form->ListViewFileTypes->topLevelItemCount(); ++i)
        if (form->ListViewFileTypes->topLevelItem(i)->checkState(0) == Qt::Checked)
            ticked.push_back(form->ListViewFileTypes->topLevelItem(i)->data(0, Qt::UserRole).toString().toStdString());
    // Only asks that these four are among the ticked types; further ticked types do not fail the
    // test.
    for (const char* type : {"text/plain; charset=us-ascii", "text/plain; charset=utf-16", "text/c", "text/html"})
        EXPECT_NE(std::find(ticked.begin(), ticked.end(), type), ticked.end()) << type;
}

// What the engine holds after a load and an apply, as the table compares it.
std::string EngineState(TRecovery& engine)
{
    // Puts the compared settings into one string, so that two engines are compared with a single
    // EXPECT_EQ and a failure prints both states with their labels.
    std::ostringstream state;
    // The option bits are easier to read in hex. The stream keeps that base until std::dec,
    // without which the sizes after it would be in hex too.
    state << std::hex << "options=" << engine.options << std::dec << " skip=" << engine.FScanParams->skipUsedAllocBlocks
          << " burst=" << engine.FScanParams->ScanBurstSize << " wipeBurst=" << engine.FWipeParams->burstSize
          << " max=" << engine.FScanParams->MaxLostFileSize << " min=" << engine.FScanParams->MinLostFileSize
          << " wipe=" << engine.FWipeParams->wipeMethod << " report=" << engine.FWipeParams->createWipeReport
          << " filter=" << engine.mimeFilter;
    return state.str();
}

// Works in four stages that build on each other: the switches on and off, the values with a range
// or list of their own, values the dialog cannot take, and a save that a second configuration,
// engine and dialog read back.
TEST_F(OptionsFormTest, EveryKeyReachesTheEngineAndASavedDialogReadsBackTheSame)
{
    // Pairs a configuration key with the engine option it must end up in, so a new switch needs
    // just one more row.
    struct TBitCase {
        const char* key;
        uint64_t bit;
    };
    // The keys as the configuration holds them; the block-offset key in the
    // letter case OK writes, although the load asks for another.
    const TBitCase bits[] = {
        {"autoAddBadBlocks", opt::autoAddBadBlocks},
        {"autoSkipBadBlocks", opt::autoSkipBadBlocks},
        {"fastSkipBadBlocks", opt::fastSkipBadBlocks},
        {"autoRemoveEmptyFolders", opt::autoRemoveEmptyFolders},
        {"autoRename", opt::autoRename},
        {"detDelInLostFileScan", opt::detDelInLostFileScan},
        {"onlyRootItemsLostFileScan", opt::onlyRootItemsLostFileScan},
        {"ignoreAllErrors", opt::ignoreAllErrors},
        {"autoblockOffsetDetection", opt::autoblockoffsetDetection},
        {"autoConcatBrokenVideoStreams", opt::autoConcatBrokenVideoStreams},
        {"CheckDiskFreeImageRestore", opt::CheckDiskFreeImageRestore},
        {"CheckDiskFreeImageCreation", opt::CheckDiskFreeImageCreation},
        {"DisableFATReverseLookupTable", opt::DisableFATReverseLookupTable},
        {"UseSigMatcherInRawAnalyser", opt::UseSigMatcherInRawAnalyser},
        {"textAnalyser", opt::textAnalyser},
    };
    // Both directions are needed: with one value alone, a key that is never read would pass
    // whenever the engine's default happens to match.
    for (bool on : {true, false}) {
        for (const TBitCase& c : bits) env.config().SetValue("optionsform", c.key, on);
        form->LoadOptionsFromConfig();
        form->ApplyOptionsToEngine();
        for (const TBitCase& c : bits) EXPECT_EQ(engine->hasOption(c.bit), on) << c.key << " " << on;
    }

    TConfig& config = env.config();
    // This setting is a word and not a boolean; "AUTO" has to arrive as skipAuto.
    config.SetValue("optionsform", "skipUsedAllocBlocks", "AUTO");
    config.SetInt64("optionsform", "scanBurstSize", 65536);
    // 5000000000 is above 4294967295, the largest 32-bit value, so a narrowing anywhere between
    // file, spin box and engine would show.
    config.SetInt64("optionsform", "MaxLostFileSize", 5000000000);
    config.SetInt64("optionsform", "MinLostFileSize", 4096);
    config.SetInt64("optionsform", "wipeMethod", 1);
    config.SetValue("optionsform", "createWipeReport", true);
    config.SetInt64("optionsform", "defaultMimeTypesFilter", 5);
    form->LoadOptionsFromConfig();
    form->ApplyOptionsToEngine();
    EXPECT_EQ(engine->FScanParams->skipUsedAllocBlocks, TScanParams::skipAuto);
    EXPECT_EQ(engine->FScanParams->ScanBurstSize, 65536);
    // The one scanBurstSize key feeds the wipe as well as the scan.
    EXPECT_EQ(engine->FWipeParams->burstSize, 65536);
    EXPECT_EQ(engine->FScanParams->MaxLostFileSize, 5000000000);
    EXPECT_EQ(engine->FScanParams->MinLostFileSize, 4096);
    EXPECT_EQ(engine->FWipeParams->wipeMethod, TWipeParams::wipeRandom);
    EXPECT_TRUE(engine->FWipeParams->createWipeReport);
    // Entry 5 becomes a filter of three types, each in brackets and joined with "|".
    EXPECT_EQ(engine->mimeFilter, "(application/msword)|(application/msexcel)|(application/mspowerpoint)");

    // A burst size no entry offers and a wipe method beyond the list keep
    // what was chosen and leave the engine's wipe method.
    config.SetInt64("optionsform", "scanBurstSize", 1000);
    config.SetInt64("optionsform", "wipeMethod", 7);
    form->LoadOptionsFromConfig();
    form->ApplyOptionsToEngine();
    // 65536 is left over from the load before; 1000 has neither been taken over nor reset the
    // choice to a default.
    EXPECT_EQ(engine->FScanParams->ScanBurstSize, 65536);
    EXPECT_EQ(engine->FWipeParams->wipeMethod, TWipeParams::wipeRandom);

    // From here the settings are changed on the controls, so the save has something to write that
    // the configuration did not hold already.
    form->CheckBoxDetDel->setChecked(true);
    form->CheckBoxAutoOffset->setChecked(true);
    form->ComboBoxWipeMethod->setCurrentIndex(2);
    ASSERT_TRUE(form->SaveOptionsToConfig());
    // Save and apply both work from the same controls, so the engine's state now is what a program
    // reading the saved files must arrive at.
    form->ApplyOptionsToEngine();
    const std::string saved = EngineState(*engine);
    EXPECT_EQ(config.GetValue("optionsform", "autoblockOffsetDetection", ""), "true");
    // What only the configuration files set is never written.
    for (const char* key : {"scanRegionStartPercent", "scanRegionStopPercent"})
        EXPECT_EQ(config.GetValue("optionsform", key, "absent"), "absent") << key;

    // A fresh program: a new configuration over the same files, engine and
    // dialog.
    TConfigSources sources;
    // These folders lead the new configuration to the files just saved, so it starts from what was
    // written and shares nothing held in memory.
    sources.programFolder = env.dir().path().string();
    sources.programName = "vestrel";
    sources.userConfigFolder = (env.dir() / "user").string();
    sources.skipCheck = true;
    TConfig fresh(sources);
    TConfig* previous = globalConfig;
    // Switched only around the building, loading and applying of the fresh dialog, which use the
    // global configuration. It is restored before the comparison.
    globalConfig = &fresh;
    // Declared before its form and therefore destroyed after it, the same order the fixture keeps.
    TRecovery freshEngine;
    std::unique_ptr<TOptionsForm> freshForm = makeForm(freshEngine);
    freshForm->LoadOptionsFromConfig();
    freshForm->ApplyOptionsToEngine();
    globalConfig = previous;
    EXPECT_EQ(EngineState(freshEngine), saved);
}

// The logging page shows the level the program logs at and its log file (or
// that it writes none), whatever level is in force; OK puts the level chosen
// in force.
TEST_F(OptionsFormTest, TheLoggingPageShowsTheLevelInUseAndOkSetsTheChosenOne)
{
    for (TLogLevel level : {TLogLevel::Report, TLogLevel::Info, TLogLevel::Debug}) {
        logger.SetLogLevel(level);
        // Activated anew for each level: the page has to follow the logger at every showing, not
        // just at the first.
        form->FormActivate();
        EXPECT_EQ(form->ComboBoxLogLevel->currentText().toStdString(), LogLevelName(level));
        EXPECT_EQ(form->LabelLogFilename->text().toStdString(), logFile.string());
    }
    // Chosen by its text, so the test does not depend on the order of the entries.
    form->ComboBoxLogLevel->setCurrentIndex(form->ComboBoxLogLevel->findText("DEBUG2"));
    form->BitBtnOkClick();
    EXPECT_EQ(logger.level(), TLogLevel::Debug2);
    // A second form has no choice of its own to remember, so the "DEBUG2" it shows must come from
    // the logger.
    auto reopened = makeForm(*engine);
    reopened->FormActivate();
    EXPECT_EQ(reopened->ComboBoxLogLevel->currentText().toStdString(), "DEBUG2");
    // A copy started with -nologfile has a logger with no file.
    TLogger withoutFile;
    withoutFile.SetLogLevel(TLogLevel::Info);
    // Swapped in for the one activation and taken out again before the checks, because withoutFile
    // is local and dies at the end of the test.
    globalLogger = &withoutFile;
    reopened->FormActivate();
    globalLogger = &logger;
    EXPECT_EQ(reopened->ComboBoxLogLevel->currentText().toStdString(), "INFO");
    EXPECT_EQ(reopened->LabelLogFilename->text().toStdString(), vestrel::tr("opt_tabSheetLogging_nofile"));
}

TEST_F(OptionsFormTest, OkRefusesAMinimumAboveTheMaximumAndWritesNothing)
{
    form->LoadOptionsFromConfig();
    // 2000 as minimum against 1000 as maximum: no file size could satisfy both.
    form->SpinEditMaxLostFileSize->setValue(1000);
    form->SpinEditMinLostFileSize->setValue(2000);
    bool applied = false;
    // Tells whether OK got as far as applying; the refusal has to come before that callback.
    form->OnOptionsApplied = [&] { applied = true; };
    form->BitBtnOkClick();
    ASSERT_EQ(prompt.messages.size(), 1u);
    EXPECT_EQ(prompt.messages[0], vestrel::tr("opt_rawsizesminabovemax"));
    EXPECT_FALSE(applied);
    // "absent" is the default given to the lookup, so getting it back proves the key was not
    // written at all.
    EXPECT_EQ(env.config().GetValue("optionsform", "MinLostFileSize", "absent"), "absent");
    EXPECT_EQ(engine->FScanParams->MinLostFileSize, 0);
}

TEST_F(OptionsFormTest, OkRefusesAFieldTheUserLeftEmpty)
{
    form->LoadOptionsFromConfig();
    // Key presses need a shown, active window with the focus in the field.
    form->show();
    form->activateWindow();
    // Activation and focus arrive as events, so the event loop is run until they have happened;
    // asking at once could still see the old state.
    ASSERT_TRUE(test::QtPumpUntil([&] { return form->isActiveWindow(); }));
    // A widget on a page that is not showing cannot take the focus, so its page is brought up
    // first.
    form->PageControlOptions->setCurrentWidget(form->TabSheetAdvScanOptions);
    QDoubleSpinBox* field = form->SpinEditMaxLostFileSize;
    field->setFocus();
    ASSERT_TRUE(test::QtPumpUntil([&] { return field->hasFocus(); }));
    // Select all and Backspace, as a user would do it: setValue() always puts a number there and
    // cannot leave the field empty.
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Backspace);
    ASSERT_TRUE(field->text().isEmpty());
    form->BitBtnOkClick();
    ASSERT_EQ(prompt.messages.size(), 1u);
    EXPECT_NE(prompt.messages[0].find("outside"), std::string::npos) << prompt.messages[0];
    EXPECT_TRUE(form->isVisible()) << "the dialog stays open";
    EXPECT_EQ(env.config().GetValue("optionsform", "MaxLostFileSize", "absent"), "absent");
    // Hidden here because the refused OK left it open, which the line above has just checked.
    form->hide();
}

TEST_F(OptionsFormTest, TheSliderAndTheOffsetFollowEachOtherOnA500GBImage)
{
    // The factor is 64 bits wide from the start; the product in plain int would overflow. At
    // 500000000000 the size is far below 2^53, so the spin box's double holds it exactly.
    const int64_t size = int64_t{500} * 1000 * 1000 * 1000;
    openImage(size);
    form->FormActivate();
    EXPECT_EQ(static_cast<int64_t>(form->SpinEditStop->value()), size) << "the whole disk is the range";
    form->TrackBarScanRegionStart->setValue(50);
    // 50% of 500000000000 is 250000000000.
    EXPECT_EQ(static_cast<int64_t>(form->SpinEditStart->value()), size / 2);
    EXPECT_TRUE(form->LabelScanRegionStartValue->text().startsWith("50% / ")) << form->LabelScanRegionStartValue->text().toStdString();
    // A typed offset moves the slider and stays as typed.
    form->SpinEditStart->setValue(123456789012.0);
    // 123456789012 of 500000000000 is 24.69%, cut down to 24 and not rounded to 25. Had the slider
    // written its own position back, the field would now read 120000000000.
    EXPECT_EQ(form->TrackBarScanRegionStart->value(), 24);
    EXPECT_EQ(static_cast<int64_t>(form->SpinEditStart->value()), 123456789012);
    form->SpinEditStart->setValue(static_cast<double>(size / 4));
    // 125000000000 is exactly 25%, so slider and field agree without any cutting.
    EXPECT_EQ(form->TrackBarScanRegionStart->value(), 25);
    EXPECT_EQ(static_cast<int64_t>(form->SpinEditStart->value()), size / 4);
    form->ApplyOptionsToEngine();
    EXPECT_EQ(engine->FScanParams->scanRangeFrom, size / 4);

    // Start above stop leaves the engine's range.
    form->SpinEditStop->setValue(1000);
    form->ApplyOptionsToEngine();
    EXPECT_EQ(engine->FScanParams->scanRangeFrom, size / 4);
}

TEST_F(OptionsFormTest, TheSizeMenuWritesIntoTheFieldWithTheFocus)
{
    // The size is taken from the digits and the unit in the name, in steps of 1024: 64 * 1024^3 is
    // 68719476736, and 1 MB is 1048576. A name without a size gives 0.
    EXPECT_EQ(TOptionsForm::SizeOfMenuItemName("MenuItem64GB"), int64_t{68719476736});
    EXPECT_EQ(TOptionsForm::SizeOfMenuItemName("MenuItem1MB"), 1048576);
    EXPECT_EQ(TOptionsForm::SizeOfMenuItemName("MenuItemUserDef"), 0);
    form->show();
    form->activateWindow();
    ASSERT_TRUE(test::QtPumpUntil([&] { return form->isActiveWindow(); }));
    form->PageControlOptions->setCurrentWidget(form->TabSheetAdvScanOptions);
    // The menu is shared by the size fields, and the focus decides which one it fills, so it must
    // be in place before the click.
    form->SpinEditMaxLostFileSize->setFocus();
    ASSERT_TRUE(test::QtPumpUntil([&] { return form->SpinEditMaxLostFileSize->hasFocus(); }));
    // Found by object name, the same name the size is worked out from; renaming the action would
    // break both.
    QAction* item64 = form->PopupMenuRawSizes->findChild<QAction*>("MenuItem64GB");
    ASSERT_NE(item64, nullptr);
    form->MenuItemSizeClick(item64);
    EXPECT_EQ(static_cast<int64_t>(form->SpinEditMaxLostFileSize->value()), int64_t{68719476736});
    EXPECT_TRUE(item64->isChecked());
    EXPECT_FALSE(form->MenuItemUserDef->isChecked());
    EXPECT_EQ(static_cast<int64_t>(form->SpinEditMinLostFileSize->value()), 0) << "only the focused field";
    // A value set in the field moves the tick too: 4096 is not the 64 GB entry, so the
    // user-defined entry takes it over.
    form->SpinEditMaxLostFileSize->setValue(4096);
    EXPECT_TRUE(form->MenuItemUserDef->isChecked());
    EXPECT_FALSE(item64->isChecked());
    form->hide();
}

TEST_F(OptionsFormTest, BadBlockRangesMergeAndTheListSurvivesASaveAndALoad)
{
    // Called before an image is open, to see the page without a disk.
    form->UpdateTabSheetBadBlocks();
    EXPECT_FALSE(form->ButtonAddBadBlk->isEnabled()) << "no disk, no list";
    openImage(1 << 20);
    form->UpdateTabSheetBadBlocks();
    ASSERT_TRUE(form->ButtonAddBadBlk->isEnabled());
    addRange("100", "200");
    // 150 to 300 overlaps 100 to 200, so the two become the single range 100 to 300.
    addRange("150", "300");
    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(badBlockRows(), (Rows{{"100", "300"}}));
    // From lies above To here; such a range is turned away and the list stays as it was.
    addRange("300", "200");
    EXPECT_EQ(badBlockRows(), (Rows{{"100", "300"}}));
    // Blocks 301 to 499 lie between this range and the first, so the two stay separate rows.
    addRange("500", "600");
    EXPECT_EQ(badBlockRows(), (Rows{{"100", "300"}, {"500", "600"}}));

    // The edits hold only whole numbers of 0 or more.
    form->EditFrom->setText("42");
    form->EditFrom->setText("-7");
    // The refused text is dropped as a whole and the last accepted one stands, while the empty
    // text below is accepted so that a field can be cleared.
    EXPECT_EQ(form->EditFrom->text(), "42");
    form->EditFrom->setText("");
    EXPECT_EQ(form->EditFrom->text(), "");

    const fs::path file = env.dir() / "list.txt";
    prompt.files = {file.string()};
    form->ButtonSaveList->click();
    ASSERT_EQ(prompt.proposedNames.size(), 1u);
    EXPECT_NE(prompt.proposedNames[0].find(".txt"), std::string::npos);
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each range is written as first and last block, both followed by a semicolon.
    EXPECT_NE(text.find("100;300;"), std::string::npos) << text;
    EXPECT_NE(text.find("500;600;"), std::string::npos) << text;

    form->ButtonClearList->click();
    EXPECT_TRUE(badBlockRows().empty());
    // View and list are both empty now, so the rows after the load can only have come from the
    // file.
    EXPECT_EQ(badBlocks().getCount(), 0);
    prompt.files = {file.string()};
    form->ButtonLoadList->click();
    EXPECT_EQ(badBlockRows(), (Rows{{"100", "300"}, {"500", "600"}}));
    EXPECT_TRUE(prompt.messages.empty());

    // Delete of the selected row; apply of a new range over it.
    form->ListViewBadBlocks->setCurrentItem(form->ListViewBadBlocks->topLevelItem(1));
    EXPECT_EQ(form->EditFrom->text(), "500");
    form->EditTo->setText("700");
    // Apply changes the selected row in place: 500 to 600 becomes 500 to 700, and no third row
    // appears.
    form->ButtonApplyBadBlk->click();
    EXPECT_EQ(badBlockRows(), (Rows{{"100", "300"}, {"500", "700"}}));
    form->ListViewBadBlocks->setCurrentItem(form->ListViewBadBlocks->topLevelItem(0));
    EXPECT_EQ(form->EditTo->text(), "300");
    form->ButtonDelBadBlk->click();
    EXPECT_EQ(badBlockRows(), (Rows{{"500", "700"}}));
    EXPECT_EQ(form->EditFrom->text(), "100") << "delete leaves the edits";
    EXPECT_EQ(form->EditTo->text(), "300");
    EXPECT_EQ(badBlocks().getCount(), 1);

    // Never over the image whose list it is.
    const std::string imageBytes = test::ReadWholeFile(env.dir() / "disk.img");
    prompt.files = {(env.dir() / "disk.img").string()};
    form->ButtonSaveList->click();
    ASSERT_EQ(prompt.messages.size(), 1u);
    EXPECT_EQ(prompt.messages[0], Translate("other_cannotsavetovolume"));
    EXPECT_EQ(test::ReadWholeFile(env.dir() / "disk.img"), imageBytes);
    // Emptied so that the counts below start again: one message for the failed save, a second for
    // the failed load.
    prompt.messages.clear();

    // A folder nobody may write to (not even root), and a missing file.
    prompt.files = {std::string("/proc/vestrel-bad-blocks.txt")};
    form->ButtonSaveList->click();
    ASSERT_EQ(prompt.messages.size(), 1u);
    EXPECT_NE(prompt.messages[0].find("/proc/vestrel-bad-blocks.txt"), std::string::npos) << prompt.messages[0];
    prompt.files = {(env.dir() / "missing.txt").string()};
    form->ButtonLoadList->click();
    ASSERT_EQ(prompt.messages.size(), 2u);
    EXPECT_EQ(badBlockRows(), (Rows{{"500", "700"}})) << "a failed load keeps the list";
}

TEST_F(OptionsFormTest, TheImagesEntryTicksExactlyTheImageTypesAndOneClickMakesItCustom)
{
    ASSERT_NE(form->MimeTypes, nullptr);
    ASSERT_GT(form->MimeTypes->getCount(), 10u);
    // Entry 1 is the choice for images.
    env.config().SetInt64("optionsform", "defaultMimeTypesFilter", 1);
    form->FormActivate();
    std::vector<std::string> ticked, images;
    QTreeWidget& list = *form->ListViewFileTypes;
    // One row for each type in the table, with none filtered out of the list.
    ASSERT_EQ(list.topLevelItemCount(), static_cast<int>(form->MimeTypes->getCount()));
    for (int i = 0; i < list.topLevelItemCount(); ++i) {
        // The MIME name is stored as data in the row, because the visible text is a description in
        // the user's language.
        const std::string mime = list.topLevelItem(i)->data(0, Qt::UserRole).toString().toStdString();
        // Shown in the user's words, the MIME name in its tip.
        EXPECT_EQ(list.topLevelItem(i)->text(0).toStdString(),
                  DescribeMimeType(mime, list.topLevelItem(i)->text(1).toStdString()));
        EXPECT_EQ(list.topLevelItem(i)->toolTip(0).toStdString(), mime);
        if (list.topLevelItem(i)->checkState(0) == Qt::Checked) ticked.push_back(mime);
        // rfind with position 0 can match only at the start, so this is a test for the prefix.
        // Both vectors are filled in row order and compare without sorting.
        if (mime.rfind("image/", 0) == 0) images.push_back(mime);
    }
    // Without this two empty vectors would count as equal, and images[0] below would be out of
    // range.
    ASSERT_FALSE(images.empty());
    EXPECT_EQ(ticked, images);
    EXPECT_EQ(form->LabelEnabledFileTypesCount->text().toStdString(), std::to_string(images.size()));

    // The check box of the first image row, toggled as a click toggles it.
    QTreeWidgetItem* first = nullptr;
    for (int i = 0; i < list.topLevelItemCount() && !first; ++i)
        if (list.topLevelItem(i)->data(0, Qt::UserRole).toString().toStdString() == images[0])
            first = list.topLevelItem(i);
    ASSERT_NE(first, nullptr);
    // Changes the row as a click on its box does, so the form reacts to the change by itself: no
    // handler is called here.
    first->setCheckState(0, Qt::Unchecked);
    EXPECT_EQ(form->ComboBoxMimeFilter->currentIndex(), TOptionsForm::CustomMimeFilterIndex);
    std::string expected;
    // Joins all but the unticked first type, in list order: for three types a, b and c the filter
    // is "b|c", with no bar at either end.
    for (size_t i = 1; i < images.size(); ++i) expected += (expected.empty() ? "" : "|") + images[i];
    EXPECT_EQ(form->customMimeTypesFilter, expected);
    EXPECT_EQ(form->LabelEnabledFileTypesCount->text().toStdString(), std::to_string(images.size() - 1));
    // Guards against the form refilling the list or toggling the row a second time while it reacts
    // to the change.
    EXPECT_EQ(first->checkState(0), Qt::Unchecked) << "one click, one toggle";

    ASSERT_TRUE(form->SaveOptionsToConfig());
    form->ApplyOptionsToEngine();
    EXPECT_EQ(engine->mimeFilter, expected);
    // The custom entry is stored by its index, 7, and the types themselves go under a key of their
    // own.
    EXPECT_EQ(env.config().GetValue("optionsform", "defaultMimeTypesFilter", ""), "7");
    EXPECT_EQ(env.config().GetValue("optionsform", "customMimeTypesFilter", ""), expected);
}

// Stands outside the fixture because the switches have to be in the configuration before a form is
// built, and the fixture builds its form in SetUp.
TEST(OptionsFormPages, ThePageSwitchesDecideTheTree)
{
    test::TWindowEnvironment env;
    // The texts of the pages under the first section, in tree order, so that front() and back()
    // name the first and last page shown.
    const auto children = [](const TOptionsForm& form) {
        std::vector<std::string> texts;
        const QTreeWidgetItem* root = form.TreeView1->topLevelItem(0);
        for (int i = 0; i < root->childCount(); ++i) texts.push_back(root->child(i)->text(0).toStdString());
        return texts;
    };
    {
        TOptionsForm form;
        const std::vector<std::string> texts = children(form);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.front(), vestrel::tr("opt_filetypes"));
        EXPECT_EQ(std::count(texts.begin(), texts.end(), vestrel::tr("opt_dboptions")), 0) << "off unless switched on";
        // A section shows a page of its own that names its pages, none of
        // theirs ("General" repeated "Logging").
        for (int r = 0; r < form.TreeView1->topLevelItemCount(); ++r) {
            const QTreeWidgetItem* section = form.TreeView1->topLevelItem(r);
            // Each tree row carries a pointer to the page it opens; a row without one would yield
            // null here.
            auto* page = section->data(0, Qt::UserRole).value<QWidget*>();
            ASSERT_NE(page, nullptr);
            auto* hint = page->findChild<QLabel*>();
            ASSERT_NE(hint, nullptr);
            for (int c = 0; c < section->childCount(); ++c) {
                EXPECT_NE(section->child(c)->data(0, Qt::UserRole).value<QWidget*>(), page);
                EXPECT_TRUE(hint->text().contains(section->child(c)->text(0))) << hint->text().toStdString();
            }
        }
    }
    // Set while no form exists: the one built next has to come up with one page less at the front
    // and one more at the end.
    env.config().SetValue("optionsform", "TabSheetFileTypesVisible", false);
    env.config().SetValue("optionsform", "TabSheetDBOptionsVisible", true);
    TOptionsForm form;
    const std::vector<std::string> texts = children(form);
    EXPECT_EQ(texts.front(), vestrel::tr("opt_scanregion"));
    EXPECT_EQ(texts.back(), vestrel::tr("opt_dboptions"));
    TRecovery engine;
    form.setRecoveryEngine(&engine);
    form.FormActivate();
    // With the file types switched off, the first page left in the tree is the one that opens.
    EXPECT_EQ(form.PageControlOptions->currentWidget(), form.TabSheetScanRegion);
    // The bad-block button's start page holds for every later showing.
    form.StartPage = form.TabSheetBadBlockManager;
    form.FormActivate();
    EXPECT_EQ(form.PageControlOptions->currentWidget(), form.TabSheetBadBlockManager);
    // Activated a second time without setting StartPage again, to see that the first showing did
    // not use it up.
    form.FormActivate();
    EXPECT_EQ(form.PageControlOptions->currentWidget(), form.TabSheetBadBlockManager);
}

// Under a virtual X display (tools_x11.sh): the general and the file-type
// pages, kept as screenshots.
TEST_F(OptionsFormTest, ScreenshotsOfTheGeneralAndTheFileTypePages)
{
    const char* folder = std::getenv("VESTREL_OPTIONS_SCREENSHOTS");
    // Both conditions are needed: the folder says where the pictures go, and without the xcb
    // platform there is no X display to take them from.
    if (!folder || QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under tools_x11.sh only";
    form->show();
    // Opens a page by selecting its tree row, as a user does, then takes the picture. The row is
    // found by the page it points to, so neither texts nor order matter.
    const auto keep = [&](QWidget* page, const char* name) {
        for (int r = 0; r < form->TreeView1->topLevelItemCount(); ++r) {
            QTreeWidgetItem* root = form->TreeView1->topLevelItem(r);
            for (int c = 0; c < root->childCount(); ++c)
                if (root->child(c)->data(0, Qt::UserRole).value<QWidget*>() == page)
                    form->TreeView1->setCurrentItem(root->child(c));
        }
        // The condition is never true, so this simply runs the event loop for the whole time given
        // and lets the window finish painting.
        test::QtPumpUntil([] { return false; }, 800);
        // A failure leaves only the lambda, so the remaining page is still tried.
        ASSERT_EQ(form->PageControlOptions->currentWidget(), page);
        const std::string path = std::string(folder) + "/" + name;
        // ImageMagick's import with the root window takes the whole virtual screen, not just the
        // dialog.
        const test::ToolResult taken = test::RunTool({"import", "-window", "root", path});
        ASSERT_EQ(taken.exitCode, 0) << taken.output;
    };
    keep(form->TabSheetLogging, "options_general.png");
    // The level set in SetUp, seen here without FormActivate being called by the test: showing the
    // window has to fill the page.
    EXPECT_EQ(form->ComboBoxLogLevel->currentText().toStdString(), "INFO");
    keep(form->TabSheetFileTypes, "options_filetypes.png");
    EXPECT_GT(form->ListViewFileTypes->topLevelItemCount(), 10);
}

}  // namespace
}  // namespace vestrel
