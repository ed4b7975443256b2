// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <chrono>

#include "wizard/progresswindow.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

using namespace std::chrono_literals;

// Drives a TProgressForm the way a running operation and a user would: the tests call its setters,
// click its real buttons and read the label, bar and list contents back. Elapsed time is faked by
// moving StopWatch.StartTime into the past, so expected times of 90 seconds or more cost no
// waiting. Tests that need a visible window call ShowForm first, because a hidden form drops log
// lines and hiding it resets the flags of the operation.
class ProgressFormTest : public ::testing::Test {
protected:
    // ASSERT_TRUE leaves this helper but not the test that called it, so a test goes on after a
    // failed showing.
    void ShowForm()
    {
        form.show();
        ASSERT_TRUE(test::QtPumpUntil([&] { return form.isVisible(); }));
    }
    // The texts are copied in row order, so index i here is row i of the list, and a copy stays
    // valid after the list drops that row.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        for (int i = 0; i < form.ListBoxLog->count(); ++i) lines.push_back(form.ListBoxLog->item(i)->text().toStdString());
        return lines;
    }

    // Declared ahead of the form, so it is built before the form and destroyed after it.
    test::TWindowEnvironment environment;
    TProgressForm form;
};

TEST_F(ProgressFormTest, DurationsChooseTheirUnit)
{
    // The unit changes exactly at 60, 3600 and 86400 seconds. Rounding to one decimal comes after
    // the unit is chosen, so 3599 / 60 = 59.98 reads "60.0 minutes" and does not move up to hours.
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0 seconds"},        {59, "59 seconds"},     {60, "1.0 minutes"},  {90, "1.5 minutes"},
        {3599, "60.0 minutes"},  {3600, "1.0 hours"},    {86399, "24.0 hours"}, {86400, "1.0 days"},
        {172800, "2.0 days"},
    };
    for (const auto& c : cases) EXPECT_EQ(TProgressForm::FormatDuration(c.seconds), c.text) << c.seconds;
}

TEST_F(ProgressFormTest, PercentTextBarAndTimeLine)
{
    form.StopWatch.Start();
    // At 0 percent there is no rate to project from, so the time left is expected as 0 seconds.
    form.setPercent(0);
    EXPECT_EQ(form.LabelProgress->text().toStdString(), "0.00 %");
    EXPECT_EQ(form.ProgressBar1->value(), 0);
    EXPECT_EQ(form.Label3->text().toStdString(), "Remaining: 0 seconds, elapsed: 0 seconds");

    // Without this shift the check below that the start is under 5 seconds old would pass even if
    // -1 left the clock alone.
    form.StopWatch.StartTime = TStopWatch::Clock::now() - 100s;
    form.setPercent(-1);
    EXPECT_TRUE(form.LabelProgress->text().isEmpty());
    EXPECT_TRUE(form.Label3->text().isEmpty());
    EXPECT_EQ(form.ProgressBar1->maximum(), 0) << "marquee while no percentage is known";
    EXPECT_GT(form.StopWatch.StartTime, TStopWatch::Clock::now() - 5s) << "-1 restarts the clock";

    form.setPercent(42.5);
    EXPECT_EQ(form.ProgressBar1->maximum(), 100) << "back to the normal bar";
    // The bar takes whole numbers, so 42.5 rounds up to 43 while the label keeps two decimals.
    EXPECT_EQ(form.ProgressBar1->value(), 43);
    EXPECT_EQ(form.LabelProgress->text().toStdString(), "42.50 %");

    // 90 seconds on the clock at half way.
    form.StopWatch.StartTime = TStopWatch::Clock::now() - 90s;
    // The time left is elapsed * (100 - percent) / percent: 90 * 50 / 50 = 90 seconds here, and 90
    // * 0 / 100 = 0 in the next step.
    form.setPercent(50);
    EXPECT_EQ(form.Label3->text().toStdString(), "Remaining: 1.5 minutes, elapsed: 1.5 minutes");
    form.setPercent(100);
    EXPECT_EQ(form.Label3->text().toStdString(), "Remaining: 0 seconds, elapsed: 1.5 minutes");
}

TEST_F(ProgressFormTest, LogLinesAreCleanedAndCappedAtOneThousandAndOne)
{
    // Has to come before ShowForm; the count of 0 after showing proves that the line was dropped
    // and not held back for later.
    form.addLog(TLogLevel::Info, "dropped while hidden");
    ShowForm();
    EXPECT_EQ(form.ListBoxLog->count(), 0);
    form.addLog(TLogLevel::Info, "TForm1 |  |  step    two  |");
    form.addLog(TLogLevel::Error, "");
    ASSERT_EQ(form.ListBoxLog->count(), 1) << "an empty text adds nothing";
    // Bars and blanks in a row shrink to one blank, also at the end, which is why the expected
    // text ends in a space.
    EXPECT_EQ(Lines()[0], "INFO: TForm1 step two ");
    EXPECT_EQ(form.ListBoxLog->item(0)->data(Qt::UserRole).toInt(), 4);

    // One line is already listed, so these 1000 fill the list to exactly 1001 and the next one has
    // to push out row 0.
    for (int i = 1; i <= 1000; ++i) form.addLog(TLogLevel::Debug, "line " + std::to_string(i));
    ASSERT_EQ(form.ListBoxLog->count(), 1001);
    form.ScrollingStopped = true;
    form.RememberedIndex = 500;
    const std::string remembered = Lines()[500];
    form.addLog(TLogLevel::Warning, "line 1001");
    ASSERT_EQ(form.ListBoxLog->count(), 1001) << "the first line made room";
    EXPECT_EQ(Lines().front(), "DEBUG: line 1");
    EXPECT_EQ(Lines().back(), "WARNING: line 1001");
    EXPECT_EQ(form.RememberedIndex, 499);
    EXPECT_EQ(Lines()[static_cast<size_t>(form.RememberedIndex)], remembered) << "the remembered line is the same line";
    EXPECT_EQ(form.ListBoxLog->currentRow(), 499);

    form.Close();
    form.addLog(TLogLevel::Info, "after close");
    EXPECT_EQ(Lines().back(), "WARNING: line 1001") << "lines are kept until the next showing";
}

TEST_F(ProgressFormTest, NextErrorWrapsAndNeedsASelection)
{
    ShowForm();
    // Gives rows 0 to 4, with the ERROR lines at rows 1 and 3.
    for (TLogLevel level : {TLogLevel::Info, TLogLevel::Error, TLogLevel::Warning, TLogLevel::Error, TLogLevel::Info})
        form.addLog(level, "text");
    // Clears the current row, so that the check does not depend on what adding the lines left
    // selected.
    form.ListBoxLog->setCurrentRow(-1);
    form.MenuItemNextErrorClick();
    EXPECT_EQ(form.ListBoxLog->currentRow(), -1) << "no selection, nothing happens";
    form.ListBoxLog->setCurrentRow(1);
    form.MenuItemNextErrorClick();
    EXPECT_EQ(form.ListBoxLog->currentRow(), 3);
    form.MenuItemNextErrorClick();
    EXPECT_EQ(form.ListBoxLog->currentRow(), 1) << "after the last ERROR line comes the first";
}

TEST_F(ProgressFormTest, CancelWorksWhilePausedAndThePauseKeepsTheClock)
{
    int paused = 0, resumed = 0, cancelled = 0;
    form.OnPaused = [&] { ++paused; };
    form.OnResumed = [&] { ++resumed; };
    form.OnCancelled = [&] { ++cancelled; };
    ShowForm();
    // Puts the start 40 seconds back, so that a restart by the pause would show as a large jump of
    // StartTime.
    form.StopWatch.StartTime = TStopWatch::Clock::now() - 40s;
    const auto started = form.StopWatch.StartTime;
    form.BitBtnPause->click();
    EXPECT_TRUE(form.Paused);
    EXPECT_TRUE(form.BitBtnCancel->isEnabled()) << "a paused operation can be cancelled";
    EXPECT_EQ(form.BitBtnPause->text().toStdString(), "Resume");
    EXPECT_EQ(form.StopWatch.StartTime, started) << "a pause does not restart the clock";
    form.BitBtnPause->click();
    EXPECT_TRUE(form.BitBtnCancel->isEnabled());
    // The resume moves the start forward by the length of the pause. The two clicks follow each
    // other at once, so the shift has to stay below 5 seconds.
    EXPECT_GE(form.StopWatch.StartTime, started) << "the paused time is given back";
    EXPECT_LT(form.StopWatch.StartTime, started + 5s);

    form.BitBtnPause->click();
    // click() does nothing on a disabled button, so a Cancel greyed by the pause would leave the
    // counter at 0.
    form.BitBtnCancel->click();
    EXPECT_TRUE(form.Cancelled);
    EXPECT_FALSE(form.BitBtnPause->isEnabled()) << "nothing to resume once cancelled";
    EXPECT_FALSE(form.BitBtnCancel->isEnabled());
    EXPECT_EQ(paused, 2);
    // Two pauses but one resume: cancelling a paused operation reports the cancel without
    // reporting a resume first.
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(cancelled, 1);
}

TEST_F(ProgressFormTest, TheSpeedShowsInMegabytesPerSecond)
{
    ShowForm();
    EXPECT_TRUE(form.LabelSpeed->text().isEmpty()) << "no speed before the first measure";
    // The setter takes bytes per second, and one MB is 1024 * 1024 bytes.
    form.setSpeed(3.3 * 1024 * 1024);
    EXPECT_EQ(form.LabelSpeed->text().toStdString(), "3.3 MB/s");
    form.setSpeed(0);
    EXPECT_TRUE(form.LabelSpeed->text().isEmpty());
    // A speed has to be on show when the form closes, or the empty label after the next showing
    // would prove nothing.
    form.setSpeed(200.0 * 1024 * 1024);
    form.Close();
    ShowForm();
    EXPECT_TRUE(form.LabelSpeed->text().isEmpty()) << "the next operation starts without the last speed";
    form.Close();
}

// Paused, nothing is read: the window says so, claims no time left, and
// the worker's last text and speed, which it may still report on its way to
// the hold, do not show until the resume or the cancel.
TEST_F(ProgressFormTest, PausedSaysPausedWithNoSpeed)
{
    ShowForm();
    form.setText("Scanning...");
    form.setSpeed(3.3 * 1024 * 1024);
    // 20 seconds worked, a quarter done: a minute to go.
    form.StopWatch.StartTime = TStopWatch::Clock::now() - 20s;
    form.setPercent(25);
    EXPECT_EQ(form.Label3->text().toStdString(), "Remaining: 1.0 minutes, elapsed: 20 seconds");
    form.BitBtnPause->click();
    EXPECT_EQ(form.Label2->text().toStdString(), "Paused");
    EXPECT_TRUE(form.LabelSpeed->text().isEmpty()) << "no speed while paused";
    EXPECT_EQ(form.Label3->text().toStdString(), "Paused, elapsed: 20 seconds") << "no time left is claimed";
    form.setPercent(25);
    EXPECT_EQ(form.Label3->text().toStdString(), "Paused, elapsed: 20 seconds") << "a late report claims none either";
    form.setText("Analysing");
    form.setSpeed(2.0 * 1024 * 1024);
    EXPECT_EQ(form.Label2->text().toStdString(), "Paused") << "a late report does not overwrite it";
    EXPECT_TRUE(form.LabelSpeed->text().isEmpty());

    form.BitBtnPause->click();
    EXPECT_EQ(form.Label2->text().toStdString(), "Analysing") << "the resume shows the worker's last text";
    EXPECT_TRUE(form.Label3->text().startsWith("Remaining: ")) << form.Label3->text().toStdString();
    // The text held during the pause comes back by itself, but the speed is reported anew before
    // it is checked, so the test does not rely on a held speed.
    form.setSpeed(2.0 * 1024 * 1024);
    EXPECT_EQ(form.LabelSpeed->text().toStdString(), "2.0 MB/s");

    form.BitBtnPause->click();
    form.BitBtnCancel->click();
    EXPECT_FALSE(form.Paused) << "the cancel releases the worker";
    form.setText("Done");
    EXPECT_EQ(form.Label2->text().toStdString(), "Done");
    form.Close();
}

TEST_F(ProgressFormTest, CloseRequestsAreRefusedUntilTheOwnerCloses)
{
    ShowForm();
    // Two methods differ by case alone: close() is QWidget's, the request a user's click on the
    // title bar makes, and Close() is the form's own, meant for the owner of the operation.
    form.close();
    EXPECT_TRUE(form.isVisible());
    form.BitBtnCancel->click();
    form.close();
    // QDialog also ends in reject() when Escape is pressed, so this way out has to be refused as
    // well.
    form.reject();
    EXPECT_TRUE(form.isVisible()) << "also after Cancel: the worker still runs";
    form.Close();
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(form.Cancelled) << "hiding resets the flags for the next operation";
}

TEST_F(ProgressFormTest, TheLogListFoldsAway)
{
    ShowForm();
    // isVisible() is false for any child of a hidden window, so the form has to be shown for the
    // check after the tick to mean something.
    EXPECT_FALSE(form.ListBoxLog->isVisible());
    EXPECT_EQ(form.height(), form.CollapsedHeight);
    form.CheckBoxLog->setChecked(true);
    EXPECT_TRUE(form.ListBoxLog->isVisible());
    EXPECT_EQ(form.height(), form.ExpandedHeight);
}

}  // namespace
}  // namespace vestrel
