// SPDX-License-Identifier: GPL-3.0-or-later
// Every scenario walked on the sample disks as a user walks it, in English
// and in German: no text on screen is a language key ("core_...",
// "class_...", "gui_...", "other_..."), no lookup logs an undefined key, and
// at 1024 x 768 and at 800 x 600 every label's text fits its place.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QTimer>
#include <QAction>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QTest>
#include <QTreeView>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>

#include "browsers/tablebrowser.h"
#include "browsers/texts.h"
#include "browsers/userprompt.h"
#include "core/logging.h"
#include "disks/diskmanager.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "tools/diskinfowindow.h"
#include "tools/optionswindow.h"
#include "tools/raidwindow.h"
#include "tools/smartwindow.h"
#include "browsers/propertieswindow.h"
#include "browsers/viewerwindow.h"
#include "signatures/mimetypes.h"
#include "signatures/rawanalyser.h"
#include "wizard/chooser.h"
#include "wizard/elidedlabel.h"
#include "wizard/mainwindow.h"
#include "wizard/progresswindow.h"
#include "wizard/qtmodels.h"
#include "wizard/resulttreemodel.h"
#include "screenfit.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

// Says yes where it may and keeps every message the window showed.
class TScreenTextsPrompt final : public IUserPrompt {
public:
    // Records the caption and the text before answering, so that lookAt can check them with the
    // texts on screen. The answer is Yes when that button is offered and OK otherwise, which lets
    // the walk go on past a question without a user.
    TPromptButton ask(TPromptKind, const std::string& caption, const std::string& text,
                      const std::vector<TPromptButton>& buttons) override
    {
        shown.push_back(caption);
        shown.push_back(text);
        const bool yes = std::find(buttons.begin(), buttons.end(), TPromptButton::Yes) != buttons.end();
        return yes ? TPromptButton::Yes : TPromptButton::OK;
    }
    // No folder is ever given, so a step that asks for one gets an empty answer.
    std::optional<std::string> chooseFolder(const std::string&, const std::string&) override { return std::nullopt; }
    std::vector<std::string> shown;
};

// One run's parameters. The locale sets up the environment and decides whether the English-word
// check applies; the size is that of the whole screen, from which open() takes off the window's
// frame.
struct TWalkCase {
    const char* locale;
    QSize size;
};

// A test calls open() first, moves through the pages with the click helpers and calls lookAt or
// lookAtWindow at each stop. Those gather the texts, check their language and their fit, and count
// the look. Undefined keys arrive by another path, through the log sink, and are judged once at
// the end of the test.
class ScreenTextsTest : public ::testing::TestWithParam<TWalkCase> {
protected:
    ScreenTextsTest() : environment(GetParam().locale)
    {
        // The logger is swapped before any window exists, so lookups made while the window is
        // built are heard too.
        previousLogger_ = globalLogger;
        globalLogger = &logger_;
        logger_.SetLogLevel(TLogLevel::Info);
        // Only the part of the line from "not defined" on is kept, so lines that differ just in
        // what stands before it count once in the set. The lock allows the callback to be run from
        // more than one thread.
        logger_.AddSink(std::make_unique<TCallbackLogSink>(TLogLevel::Debug2, [this](TLogLevel, const std::string& line) {
            if (line.find("not defined") == std::string::npos) return;
            const std::lock_guard<std::mutex> guard(lock_);
            undefined.insert(line.substr(line.find("not defined")));
        }));
        // The sample disks the program starts on, and a stick with pictures
        // for the signature scan's category folders.
        const std::filesystem::path images = disks_.path() / "images";
        std::filesystem::create_directories(images);
        // The links keep the images' file names, whose stems the tests pass to diskNamed, such as
        // "sample_fat16". A link that cannot be made throws and fails the test before it starts.
        for (const char* name : {"sample_fat16.img", "sample_disk.img"})
            std::filesystem::create_symlink(test::FixturePath("wizard_images", std::string("images/") + name), images / name);
        std::filesystem::create_symlink(test::FixturePath("thumbnail_images", "thumbs.img"), images / "thumbs.img");
    }
    ~ScreenTextsTest() override
    {
        // The window goes first, while logger_ still exists and is the global one, so whatever it
        // logs as it closes has a live target. The earlier logger must be back before the members
        // are destroyed, or the global pointer would dangle.
        form.reset();
        globalLogger = previousLogger_;
    }

    // With the tool windows the program gives its main window.
    void open(bool withToolWindows = false)
    {
        // The settings are written before the window is made, so they hold from the moment it
        // first reads them. The check of the first column in expectFormPartsFit depends on the
        // check boxes being on.
        environment.config().SetValue("main", "useCheckBoxes", true);
        environment.config().SetValue("main", "visibleScanDiskDiags", true);
        environment.config().SetValue("main", "visibleScanDiskTools", true);
        form = std::make_unique<TForm1>();
        // Only the tool-window test asks for these; the walk through the scenarios does without
        // them.
        if (withToolWindows) {
            form->setOptionsForm(new TOptionsForm(form.get()));
            form->setRAIDForm(new TRAIDForm(form.get()));
            form->FormDiskInfo = new TFormDiskInfo(form.get());
            form->FormSMART = new TFormSMART(form.get());
        }
        form->setProgressForm(new TProgressForm(form.get()));
        // The prompt is set before the form is activated, so a message raised during activation is
        // recorded and answered instead of waiting for a user.
        form->setUserPrompt(&prompt);
        form->FormActivate();
        // The window fits the screen with its frame and title bar (openbox's
        // take some 30 pixels): the least size its own and its layout's
        // minimums allow leaves room for them.
        const QSize screen = GetParam().size;
        // A screen of 1024 x 768 leaves 1014 x 728 for the window, and one of 800 x 600 leaves 790
        // x 560.
        const QSize place = screen - QSize(10, 40);
        form->show();
        // A failed ASSERT here leaves only open(); the calling test goes on and fails at its own
        // checks.
        ASSERT_TRUE(test::QtPumpUntil([&] { return form->isVisible(); }));
        // The larger value counts in each direction: a minimum of 600 x 400 and a hint of 700 x
        // 300 give 700 x 400. This is checked before the resize because Qt does not shrink a
        // window below its minimum size, and the fit would then be measured in a window larger
        // than the screen allows.
        const QSize least = form->minimumSize().expandedTo(form->minimumSizeHint());
        EXPECT_LE(least.width(), place.width()) << "the window is wider than the screen";
        EXPECT_LE(least.height(), place.height()) << "the window's foot lies below the screen";
        form->resize(place);
        pump();
    }

    // Runs the event loop for 20 ms, so that pending layouts, paints and queued calls are done
    // before anything is measured.
    void pump() { QTest::qWait(20); }

    // What the user reads of a widget and its children that show.
    void collect(QWidget* root, std::vector<std::string>& texts) const
    {
        // findChildren returns only what lies below the root, so the root is added by hand.
        std::vector<QWidget*> widgets{root};
        for (QWidget* child : root->findChildren<QWidget*>()) widgets.push_back(child);
        for (QWidget* widget : widgets) {
            // Qt also reports a child of a hidden parent as not visible, so the pages of a stack
            // that are not in front drop out here.
            if (!widget->isVisible()) continue;
            if (auto* label = qobject_cast<QLabel*>(widget)) texts.push_back(label->text().toStdString());
            if (auto* button = qobject_cast<QAbstractButton*>(widget)) texts.push_back(button->text().toStdString());
            if (auto* box = qobject_cast<QGroupBox*>(widget)) texts.push_back(box->title().toStdString());
            // Every entry is read, not just the chosen one, since the user sees the others on
            // opening the list.
            if (auto* combo = qobject_cast<QComboBox*>(widget))
                for (int i = 0; i < combo->count(); ++i) texts.push_back(combo->itemText(i).toStdString());
            if (auto* tabs = qobject_cast<QTabBar*>(widget))
                for (int i = 0; i < tabs->count(); ++i) texts.push_back(tabs->tabText(i).toStdString());
            if (auto* chooser = qobject_cast<TChooser*>(widget))
                for (TChooserItem* item : chooser->Items) texts.push_back(item->Caption);
            // A QHeaderView is an item view too, so it passes both this test and the next one.
            // That is why these are separate ifs and not a chain of else.
            if (auto* view = qobject_cast<QAbstractItemView*>(widget); view && view->model())
                modelTexts(*view->model(), {}, texts);
            if (auto* header = qobject_cast<QHeaderView*>(widget); header && header->model())
                for (int i = 0; i < header->count(); ++i)
                    texts.push_back(header->model()->headerData(i, Qt::Horizontal).toString().toStdString());
        }
        // What follows belongs to the main window alone, so a tool window passed in by
        // lookAtWindow ends here. The menus are read through their actions because a closed menu
        // is not visible and was skipped above.
        if (root != form.get()) return;
        for (QAction* menu : form->menuBar()->actions()) {
            texts.push_back(menu->text().toStdString());
            // Only the entries directly in a menu are read; a menu nested inside one gives its
            // title but not its own entries.
            if (menu->menu())
                for (QAction* item : menu->menu()->actions()) {
                    texts.push_back(item->text().toStdString());
                    texts.push_back(item->toolTip().toStdString());
                }
        }
        for (const QString& title : form->FileListColumnTitles) texts.push_back(title.toStdString());
        texts.push_back(form->windowTitle().toStdString());
    }

    static void modelTexts(const QAbstractItemModel& model, const QModelIndex& parent, std::vector<std::string>& texts,
                           int depth = 0)
    {
        // Reads at most 200 rows under each parent, and the limit on depth stops at seven levels,
        // 0 to 6. Both keep a large or very deep model from holding up the test. Collapsed rows
        // are read as well, since the model is asked and not the view.
        for (int row = 0; row < model.rowCount(parent) && row < 200; ++row)
            for (int column = 0; column < model.columnCount(parent); ++column) {
                const QModelIndex index = model.index(row, column, parent);
                texts.push_back(model.data(index).toString().toStdString());
                // Children are looked for under column 0 alone; going down from each column could
                // read the same rows several times.
                if (column == 0 && depth < 6) modelTexts(model, index, texts, depth + 1);
            }
    }

    // The rows of every found folder, as the table shows them when the
    // folder is chosen.
    void resultTexts(std::vector<std::string>& texts) const
    {
        TVolumeItem* root = form->Recovery->getRootItem();
        if (!root) return;
        std::function<void(TVolumeItem*, int)> walk = [&](TVolumeItem* folder, int depth) {
            // A table model made just for this folder gives the cell texts without choosing the
            // folder in the window, so the user's view stays as it is.
            TVolumeTableModel table(form->Recovery.get(), folder, nullptr);
            for (int32_t row = 0; row < table.getRowCount() && row < 500; ++row) {
                // Column 0 is left out; the texts run from column 1 up to and including the file
                // system.
                for (int32_t column = 1; column <= TVolumeTableModel::colFilesystem; ++column) {
                    std::string text;
                    table.getCellText(row, column, text);
                    texts.push_back(text);
                }
                // The cast gives null for a row that is no TVolumeItem, and such a row is not
                // entered. Folders are followed down to depth 8.
                auto* item = dynamic_cast<TVolumeItem*>(table.getRowItem(row));
                if (item && item->isContainer() && depth < 8) walk(item, depth + 1);
            }
        };
        walk(root, 0);
    }

    void expectLabelsFit(const std::string& where) const
    {
        test::ExpectLabelsFit(form.get(), where);
        expectFormPartsFit(where);
    }

    void expectFormPartsFit(const std::string& where) const
    {
        // Choosers, disk trees, the status bar and the file table need measures of their own,
        // because the general label check either does not see them or is too lenient for them.
        for (TChooser* chooser : form->findChildren<TChooser*>()) {
            if (!chooser->isVisible()) continue;
            // Only the entries drawn now are judged: with FirstVisible at 2 and three drawn, those
            // are 2, 3 and 4.
            for (int32_t i = chooser->FirstVisible; i < chooser->FirstVisible + chooser->drawnItemCount(); ++i)
                EXPECT_TRUE(chooser->captionFits(*chooser->GetItem(i))) << where << ": " << chooser->GetItem(i)->Caption;
        }
        for (QTreeView* tree : {form->SourceDiskTree, form->SaveDiskTree}) {
            if (!tree->isVisible()) continue;
            const QAbstractItemModel& model = *tree->model();
            // Visits each row of the model, collapsed ones included, and measures its text in
            // column 1. The recursion goes through column 0, where the children hang.
            std::function<void(const QModelIndex&)> rows = [&](const QModelIndex& parent) {
                for (int row = 0; row < model.rowCount(parent); ++row) {
                    const QModelIndex kind = model.index(row, 1, parent);
                    const int needed = tree->fontMetrics().horizontalAdvance(model.data(kind).toString());
                    EXPECT_LE(needed, tree->header()->sectionSize(1)) << where << ": " << model.data(kind).toString().toStdString();
                    rows(model.index(row, 0, parent));
                }
            };
            rows({});
        }
        const QWidget* bar = form->statusBar();
        // Holds the right edge of the last visible panel, so the panels must be listed from left
        // to right. QRect's right edge is its last pixel: a panel at 0 with a width of 100 ends at
        // 99, the next may start at 100, and one starting at 90 is reported. A hidden panel leaves
        // the value unchanged.
        int right = 0;
        for (QLabel* panel : form->StatusPanels) {
            if (!panel->isVisible()) continue;
            EXPECT_GE(panel->geometry().left(), right) << where << ": the status panels overlap";
            EXPECT_LE(panel->geometry().right(), bar->width()) << where << ": a status panel runs out of the bar";
            right = panel->geometry().right();
        }
        // Each panel shown reads whole (those that gave way on a narrow
        // window are read in the bar's tip); the read errors, once counted
        // for a chosen disk, never give way, and a panel with no text
        // leaves no gap.
        if (!form->StatusPanels[0]->text().isEmpty()) EXPECT_TRUE(form->StatusPanels[0]->isVisible()) << where;
        for (QLabel* shown : form->StatusPanels) {
            auto* panel = qobject_cast<TElidedLabel*>(shown);
            if (!panel) continue;
            if (panel->text().isEmpty()) {
                EXPECT_FALSE(panel->isVisible()) << where << ": an empty status panel takes room";
                continue;
            }
            if (!panel->isVisible()) continue;
            // The shown text is brought up to date by painting, so it is compared only after a
            // repaint. Unlike ExpectLabelsFit, a tip with the whole text is not enough here.
            panel->repaint();
            EXPECT_EQ(panel->shownText(), panel->text()) << where << ": the status panel is cut";
        }
        // With check boxes on, column 0 has a title of its own that must fit; the loop over the
        // titles further down therefore starts at 1.
        if (form->NewFileListGrid->isVisible() && form->UseCheckBoxes) {
            const QString title = form->FileListColumnTitles.front();
            EXPECT_GE(form->NewFileListGrid->columnWidth(0), form->NewFileListGrid->fontMetrics().horizontalAdvance(title))
                << where << ": " << title.toStdString();
        }
        if (form->NewFileListGrid->isVisible()) {
            // The columns together fit the table: none runs out at its edge.
            int columns = 0;
            for (int column = 0; column < form->NewFileListGrid->model()->columnCount(); ++column)
                columns += form->NewFileListGrid->columnWidth(column);
            EXPECT_LE(columns, form->NewFileListGrid->viewport()->width()) << where << ": the table's columns are cut";
            const QHeaderView* header = form->NewFileListGrid->horizontalHeader();
            EXPECT_LE(header->length(), form->NewFileListGrid->viewport()->width()) << where << ": the table scrolls sideways";
            // A title's place in the list is also its column in the table, so the two must keep
            // the same order.
            for (int column = 1; column < static_cast<int>(form->FileListColumnTitles.size()); ++column) {
                const QString& title = form->FileListColumnTitles[static_cast<size_t>(column)];
                EXPECT_LE(header->fontMetrics().horizontalAdvance(title), header->sectionSize(column) - 8)
                    << where << ": the title " << title.toStdString() << " is cut";
            }
            // Beside the names, every cell of the folder shown reads whole:
            // the type, size, date, ID and file system are short (a cell
            // is drawn 5 px in from each side).
            const QAbstractItemModel* cells = form->NewFileListGrid->model();
            const QFontMetrics metrics = form->NewFileListGrid->fontMetrics();
            // The first 50 rows are enough to keep a large folder quick. Columns start at 2
            // because names may be cut; a text of 60 pixels needs a column of at least 70.
            for (int row = 0; row < std::min(cells->rowCount(), 50); ++row)
                for (int column = 2; column < cells->columnCount(); ++column) {
                    const QString text = cells->data(cells->index(row, column)).toString();
                    EXPECT_LE(metrics.horizontalAdvance(text) + 10, form->NewFileListGrid->columnWidth(column))
                        << where << ": the cell " << text.toStdString() << " is cut";
                }
        }
    }

    void lookAt(const std::string& where)
    {
        // Events are run first, so that the texts and sizes belong to the page just reached and
        // not to the one before.
        pump();
        std::vector<std::string> texts;
        collect(form.get(), texts);
        // Found folders are read only on the results page, and there all of them down to the depth
        // limit, not just the one chosen.
        if (form->currentPage() == form->TabSheetWizardRecover) resultTexts(texts);
        // The recorded messages are never cleared, so each look checks again those shown earlier.
        // One bad message can therefore be reported under several places.
        texts.insert(texts.end(), prompt.shown.begin(), prompt.shown.end());
        expectReadable(texts, where);
        expectLabelsFit(where);
        ++looks;
    }

    // A tool window as it shows: its texts read as the main window's do.
    void lookAtWindow(QWidget* window, const std::string& where)
    {
        ASSERT_NE(window, nullptr) << where;
        // A window may take a few events to appear, so this waits for it. On failure the method
        // returns before counting the look, and the total at the end of the test falls short.
        ASSERT_TRUE(test::QtPumpUntil([&] { return window->isVisible(); })) << where << " does not show";
        pump();
        std::vector<std::string> texts;
        collect(window, texts);
        texts.push_back(window->windowTitle().toStdString());
        expectReadable(texts, where);
        test::ExpectLabelsFit(window, where);
        ++looks;
    }

    // No language key, and in German no English word, in what the user reads.
    void expectReadable(const std::vector<std::string>& texts, const std::string& where) const
    {
        // Gathered anew at each look, because the found items change as the walk moves from disk
        // to disk.
        const std::set<std::string> fromDisks = diskWords();
        // A key needs a known prefix at the start of a word, an underscore and at least one more
        // character. "core_Category_image" matches; "report" alone does not, nor does "score_x",
        // since no word starts at its "c". The pattern is static because building a regex for each
        // call is slow.
        static const std::regex key("\\b(core|class|gui|other|wiz|vol|op|media|action|hint|menu|prop|diskdiag|diskinfo|smart|raid|options|language|remote|frmreport|report)_[A-Za-z0-9_]+");
        for (const std::string& text : texts) {
            std::smatch match;
            EXPECT_FALSE(std::regex_search(text, match, key)) << where << ": the key " << match.str() << " in \"" << text << "\"";
            // From here on only German texts are judged; in an English run the words are of course
            // English.
            if (std::string(GetParam().locale) != "de") continue;
            // A word is reported only if it is in the English texts, in no German text, and not a
            // name or extension from the disks. Both sides are put in lower case first, so a
            // capital at the start of a sentence makes no difference.
            for (const std::string& word : Words(text))
                EXPECT_FALSE(EnglishOnlyWords().count(Lower(word)) && !fromDisks.count(Lower(word)))
                    << where << ": the English \"" << word << "\" in \"" << text << "\"";
            // Words() gives back only runs of four or more letters and would never return these
            // two, so they are searched for as plain parts of the text.
            for (const char* english : {"N/A", "(s)"})
                EXPECT_EQ(text.find(english), std::string::npos) << where << ": the English " << english << " in " << text;
        }
    }

    // The words of a text a user reads as words: letters only, four or more,
    // not written all in capitals (file-system names and volume labels are);
    // a path or a MIME type is no word.
    static std::vector<std::string> Words(const std::string& text)
    {
        std::vector<std::string> words;
        std::string word;
        // Ends the current word and keeps it only if it passes. Closing dots and hyphens are cut
        // first, so "Dateien..." gives "Dateien", while "file.txt" keeps its inner dot and is
        // dropped. "FAT16" fails for its digits and "NTFS" for having no small letter.
        const auto flush = [&] {
            while (!word.empty() && (word.back() == '.' || word.back() == '-')) word.pop_back();
            // The length counts bytes, and an umlaut takes two in UTF-8, so "für" has four and
            // passes.
            bool letters = word.size() >= 4, lower = false;
            for (const char c : word) {
                const auto u = static_cast<unsigned char>(c);
                // The bytes of a UTF-8 letter outside ASCII are all 0x80 or above, so they count
                // as letters and a German word is not lost for its umlaut.
                if (!(std::isalpha(u) || u >= 0x80)) letters = false;
                if (std::islower(u)) lower = true;
            }
            if (letters && lower) words.push_back(word);
            word.clear();
        };
        for (const char c : text) {
            // Slashes are not among the separators, which keeps a path or a MIME type in one
            // piece, so that the letters test drops it whole. strchr also finds the closing zero
            // of its list, so a zero byte in the text ends a word too.
            if (std::isspace(static_cast<unsigned char>(c)) || std::strchr("()[]{}:;,\"'!?<>=+*&%#|", c)) {
                flush();
            } else {
                word += c;
            }
        }
        // The last word has no separator after it and would be lost without this call.
        flush();
        return words;
    }

    static std::string Lower(std::string text)
    {
        // The cast matters because tolower is undefined for a negative char, which the bytes of an
        // umlaut can be.
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    // The words of the English texts that no German text uses.
    static const std::set<std::string>& EnglishOnlyWords()
    {
        // The language files are read once, on the first German text checked, and the set then
        // serves the later calls in this process.
        static const std::set<std::string> words = [] {
            const auto wordsOf = [](const char* locale) {
                std::set<std::string> found;
                // A file that cannot be opened gives an empty set: without the English one no word
                // is reported, without the German one every English word is.
                std::ifstream file(std::string(VESTREL_SOURCE_DIR) + "/resources/lang/" + locale + ".lif");
                std::string line;
                while (std::getline(file, line)) {
                    const size_t equals = line.find('=');
                    // Blank lines, comments, section heads and lines without an equals sign hold
                    // no text.
                    if (line.empty() || line[0] == ';' || line[0] == '[' || equals == std::string::npos) continue;
                    // The text starts after the first equals sign, so in "key=a=b" it is "a=b".
                    for (const std::string& word : Words(line.substr(equals + 1))) found.insert(Lower(word));
                }
                return found;
            };
            std::set<std::string> english = wordsOf("en");
            // A word found in both languages proves nothing and is taken out: if the English file
            // has "Name" and the German one too, "name" is never reported.
            for (const std::string& word : wordsOf("de")) english.erase(word);
            return english;
        }();
        return words;
    }

    // The words the disks themselves bring (names of their files and
    // folders) and the file types' extensions: they stand in any language.
    std::set<std::string> diskWords() const
    {
        std::set<std::string> words;
        // The extensions of the known file types ("class", "java") are no words.
        if (auto* raw = form && form->Recovery ? dynamic_cast<TRawAnalyser*>(form->Recovery->rawAnalyser.get()) : nullptr)
            for (uint32_t i = 0; i < raw->mimeTypes().getCount(); ++i)
                if (const TMimeType* type = raw->mimeTypes().getByIndex(static_cast<uint16_t>(i))) words.insert(Lower(type->Ext));
        // Before a disk is read there may be no window, no recovery or no root; the extensions
        // gathered so far are then the whole answer.
        TVolumeItem* root = form && form->Recovery ? form->Recovery->getRootItem() : nullptr;
        if (!root) return words;
        std::function<void(TVolumeItem*, int)> walk = [&](TVolumeItem* folder, int depth) {
            // At most 2000 children of a folder are read, down to depth 8, so a word from beyond
            // these limits is not excused.
            for (uint32_t i = 0; i < folder->getChildCount(false) && i < 2000; ++i) {
                TVolumeItem* child = folder->getChild(i, false);
                // Names are split by the same rules as the texts on screen. From "holiday
                // picture.jpg" only "holiday" is kept, and "picture.jpg" is no word on the other
                // side either.
                for (const std::string& word : Words(child->name)) words.insert(Lower(word));
                if (depth < 8) walk(child, depth + 1);
            }
        };
        walk(root, 0);
        return words;
    }

    // The first folder that lists a file, as the table reads folders.
    TVolumeItem* folderOfFiles(TVolumeItem* folder, int depth) const
    {
        // This folder's own rows are searched for a file before any child is entered, so a folder
        // is returned ahead of those below it. Null means that no file was found down to the depth
        // limit.
        TVolumeTableModel table(form->Recovery.get(), folder, nullptr);
        for (int32_t row = 0; row < table.getRowCount(); ++row)
            if (auto* child = dynamic_cast<TVolumeItem*>(table.getRowItem(row)); child && !child->isContainer()) return folder;
        // A row that is a file would have ended the search in the first pass, so the items met
        // here are containers.
        for (int32_t row = 0; row < table.getRowCount(); ++row)
            if (auto* child = dynamic_cast<TVolumeItem*>(table.getRowItem(row)); child && depth < 8)
                if (TVolumeItem* found = folderOfFiles(child, depth + 1)) return found;
        return nullptr;
    }

    TDisk* diskNamed(const std::string& part) const { return test::DiskNamed(*form, part); }
    bool chooseSource(TDisk* disk) { return test::ChooseSource(*form, disk); }
    void clickContinue() { test::ClickContinue(*form); }
    void backTo(QWidget* page) { test::BackTo(*form, page); }

    // Declared first, so it is built before the other members and destroyed after them.
    test::TWindowEnvironment environment;
    TScreenTextsPrompt prompt;
    std::unique_ptr<TForm1> form;
    // Filled by the log sink under lock_, and expected to be empty at the end of each test.
    std::set<std::string> undefined;
    int looks = 0;

private:
    // The order of these members matters. The sink inside logger_ uses lock_ and the set of
    // undefined keys, so both are declared before it and outlive it; sampleRoot_ takes the path of
    // disks_, which must therefore exist first.
    std::mutex lock_;
    test::TempDir disks_;
    TLogger logger_;
    TLogger* previousLogger_ = nullptr;
    test::TSampleDisksRoot sampleRoot_{disks_.path().string()};
};

TEST_P(ScreenTextsTest, EveryScenarioShowsTranslatedTextsThatFit)
{
    open();
    lookAt("welcome");
    clickContinue();
    // ASSERT stops the test on a wrong page, since each later step would act on controls that are
    // not in front.
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardChooseMediaType);
    lookAt("medium");
    form->ChooserMediaType->SetSelected(form->ChooserMediaType->GetItem(0));
    clickContinue();
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume);
    lookAt("disks");

    struct TScenarioRun {
        const char* disk;
        int32_t scenario;
        bool raw;
    };
    // Each entry is a part of the disk's name, the scenario's tag and whether the signature scan
    // is ticked. One disk is used for three scenarios in a row, so going back and choosing a
    // source again is walked as well.
    for (const TScenarioRun& run : {TScenarioRun{"thumbs", scenario::deletedFiles, true},
                                    {"sample_fat16", scenario::explore, false},
                                    {"sample_disk", scenario::formatted, false},
                                    {"sample_disk", scenario::lostVolumes, false},
                                    {"sample_disk", scenario::deletedFiles, false}}) {
        const std::string where = std::string(run.disk) + ", scenario " + std::to_string(run.scenario);
        // Each run starts from the disk list, wherever the one before it ended.
        backTo(form->TabSheetWizardSelectVolume);
        TDisk* disk = diskNamed(run.disk);
        ASSERT_NE(disk, nullptr) << run.disk;
        ASSERT_TRUE(chooseSource(disk));
        // Continue stays disabled until the page is ready, and a click before that would have no
        // effect. The wait is limited to 120000 ms, two minutes.
        ASSERT_TRUE(test::QtPumpUntil([&] { return form->BitBtnWizardContinue->isEnabled(); }, 120000)) << where;
        clickContinue();
        ASSERT_EQ(form->currentPage(), form->TabSheetWizardScenario) << where;
        TChooserItem* item = nullptr;
        // The scenario is found by its tag and not by its place, so the order of the list may
        // change without breaking the test.
        for (TChooserItem* candidate : form->ChooserScenario->Items)
            if (candidate->Tag == run.scenario) item = candidate;
        ASSERT_NE(item, nullptr) << where;
        form->ChooserScenario->SetSelected(item);
        if (run.raw) form->CheckBoxScenarioRAW->setChecked(true);
        lookAt(where + ", scenario page");
        // On to the results; the search for lost volumes ends on the disk
        // list with the volumes it found.
        QWidget* end = run.scenario == scenario::lostVolumes ? form->TabSheetWizardSelectVolume : form->TabSheetWizardRecover;
        // At most three steps are taken, so a walk that misses its end stops at the ASSERT after
        // the loop instead of clicking on for ever. Pages passed on the way are looked at here;
        // the last one gets its own look below.
        for (int step = 0; step < 3 && form->currentPage() != end; ++step) {
            QWidget* before = form->currentPage();
            ASSERT_TRUE(test::QtPumpUntil([&] { return form->BitBtnWizardContinue->isEnabled(); }, 120000)) << where;
            clickContinue();
            ASSERT_NE(form->currentPage(), before) << where;
            if (form->currentPage() != end) lookAt(where + ", next page");
        }
        ASSERT_EQ(form->currentPage(), end) << where;
        form->FolderTree->expandAll();
        lookAt(where + ", results");
        // And a folder of found files, whose cells hold types and dates.
        if (TVolumeItem* folder = folderOfFiles(form->Recovery->getRootItem(), 0)) {
            form->FolderTree->setCurrentIndex(form->FolderTreeModel->indexOf(folder));
            // Choosing a folder in the tree does not have to change the table at once, so the look
            // waits until the table's model is on that folder. Without this it could measure the
            // cells of the previous one.
            ASSERT_TRUE(test::QtPumpUntil([&] { return form->TableModel && form->TableModel->folder == folder; })) << where;
            lookAt(where + ", a folder of files");
        }
        if (run.raw) {
            // The deleted picture that the signature scan finds again where
            // the volume lists it is shown once, by the volume: no category
            // folder holds a second copy.
            std::vector<std::string> names;
            for (uint32_t i = 0; i < form->Recovery->getRootItem()->getChildCount(false); ++i)
                names.push_back(form->Recovery->getRootItem()->getChild(i, false)->name);
            // The name is translated the way the window's texts are, so the comparison holds in
            // both languages. Only the items directly under the root are compared.
            EXPECT_EQ(std::find(names.begin(), names.end(), Translate("core_Category_image")), names.end()) << where;
        }
    }
    // Three looks before the loop and at least two in each of the five runs make 13 for a full
    // walk. The lower limit catches a test that passed because it hardly looked at anything.
    EXPECT_GE(looks, 10);
    // The message is evaluated only when the check fails, so the set has a first element whenever
    // it is read.
    EXPECT_TRUE(undefined.empty()) << *undefined.begin();
}

// Every tool window the user opens on the way, with its texts read as the
// main window's are: the disk's information, the surface check and its SMART
// report, an item's properties and contents, the options and the language
// choice.
TEST_P(ScreenTextsTest, EveryToolWindowShowsTranslatedTextsThatFit)
{
    open(true);
    clickContinue();
    form->ChooserMediaType->SetSelected(form->ChooserMediaType->GetItem(0));
    clickContinue();
    ASSERT_EQ(form->currentPage(), form->TabSheetWizardSelectVolume);
    TDisk* disk = diskNamed("sample_fat16");
    ASSERT_NE(disk, nullptr);
    ASSERT_TRUE(chooseSource(disk));
    ASSERT_TRUE(test::QtPumpUntil([&] { return form->BitBtnWizardContinue->isEnabled(); }, 120000));
    form->action("ActionDiskInfo")->trigger();
    lookAtWindow(form->FormDiskInfo, "disk information");
    // Hidden again before going on, so the next steps work on the main window alone.
    form->FormDiskInfo->hide();

    // The surface check, read to its end, and the SMART report beside it.
    const auto scenarioOf = [&](int32_t tag, QWidget* end) {
        // Must be called on the disk list with a source chosen, since the first click is expected
        // to lead to the scenario page. A failed ASSERT leaves only this lambda, not the test.
        clickContinue();
        ASSERT_EQ(form->currentPage(), form->TabSheetWizardScenario);
        for (TChooserItem* candidate : form->ChooserScenario->Items)
            if (candidate->Tag == tag) form->ChooserScenario->SetSelected(candidate);
        for (int step = 0; step < 3 && form->currentPage() != end; ++step) {
            clickContinue();
            if (form->currentPage() != end) lookAt("scenario " + std::to_string(tag) + ", next page");
        }
        ASSERT_EQ(form->currentPage(), end);
    };
    scenarioOf(scenario::diskDiags, form->TabSheetWizardDiskDiags);
    form->ButtonStartStopScan->click();
    // The way back being enabled again is taken as the sign that the check has ended.
    ASSERT_TRUE(test::QtPumpUntil([&] { return form->ActionGoBack->isEnabled(); }, 120000));
    lookAt("surface check, finished");
    form->ButtonSMARTClick();
    lookAtWindow(form->FormSMART, "SMART");
    form->FormSMART->hide();
    backTo(form->TabSheetWizardSelectVolume);
    // The list may be filled again on the way back: the disk is found anew.
    ASSERT_TRUE(test::QtPumpUntil([&] {
        // The earlier pointer is not used again, because a refilled list may have replaced the
        // disk. The order of the conditions matters: a source is chosen only on the right page and
        // only when the disk was found, and the whole is tried again until it succeeds.
        TDisk* again = diskNamed("sample_fat16");
        return form->currentPage() == form->TabSheetWizardSelectVolume && again && chooseSource(again);
    }, 20000));

    scenarioOf(scenario::explore, form->TabSheetWizardRecover);
    TVolumeItem* file = nullptr;
    std::function<void(TVolumeItem*, int)> find = [&](TVolumeItem* folder, int depth) {
        // As the table lists a folder: its children are read when it is shown.
        TVolumeTableModel table(form->Recovery.get(), folder, nullptr);
        // The test of `file` ends the loops at every level as soon as one is found.
        for (int32_t row = 0; !file && row < table.getRowCount(); ++row) {
            auto* child = dynamic_cast<TVolumeItem*>(table.getRowItem(row));
            if (!child) continue;
            // An empty file is passed over, so that the viewer opened later has contents to show.
            if (!child->isContainer() && child->getSize() > 0) file = child;
            else if (child->isContainer() && depth < 8) find(child, depth + 1);
        }
    };
    find(form->Recovery->getRootItem(), 0);
    ASSERT_NE(file, nullptr) << "the sample holds a file";
    // Set before the two actions below, so that both the properties and the viewer open for this
    // file.
    form->setCurrItem(file);
    form->ActionPropertiesExecute();
    lookAtWindow(form->FormProperties, "properties");
    form->FormProperties->ButtonAddClick();
    form->FormProperties->hide();
    form->ActionViewExecute();
    lookAtWindow(form->ViewerForm, "file viewer");
    form->ViewerForm->hide();

    // The modal windows are read while they show, then closed.
    for (const char* command : {"ActionOptions", "ActionLanguage"}) {
        bool seen = false;
        // A modal dialog keeps trigger() from returning until it is closed, so the reading has to
        // be planned beforehand. The timer fires inside the dialog's own event loop; if no dialog
        // is up yet, the function sets itself again for 20 ms later.
        std::function<void()> readModal = [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog) {
                QTimer::singleShot(20, form.get(), readModal);
                return;
            }
            // An ASSERT that fails in there leaves only lookAtWindow, so the dialog is still
            // closed below and the test cannot hang on it.
            lookAtWindow(dialog, command);
            seen = true;
            dialog->reject();
        };
        QTimer::singleShot(20, form.get(), readModal);
        form->action(command)->trigger();
        // By the time trigger() returns, the dialog has been read and closed; if none came up, the
        // flag is still false.
        EXPECT_TRUE(seen) << command;
    }
    // The windows and the finished surface check make seven looks, so at least one page passed on
    // the way to a scenario's end must have been looked at too.
    EXPECT_GE(looks, 8);
    EXPECT_TRUE(undefined.empty()) << *undefined.begin();
}

// Two languages at two screen sizes give four cases, and each test runs once for each of them.
INSTANTIATE_TEST_SUITE_P(LanguagesAndScreens, ScreenTextsTest,
                         ::testing::Values(TWalkCase{"en", QSize(1024, 768)}, TWalkCase{"de", QSize(1024, 768)},
                                           TWalkCase{"en", QSize(800, 600)}, TWalkCase{"de", QSize(800, 600)}),
                         [](const ::testing::TestParamInfo<TWalkCase>& info) {
                             // The name is built from letters, digits and an underscore, as
                             // GoogleTest requires, such as "de_800". The width alone tells the
                             // two sizes apart; a further size with the same width would give a
                             // duplicate name.
                             return std::string(info.param.locale) + "_" + std::to_string(info.param.size.width());
                         });

}  // namespace
}  // namespace vestrel
