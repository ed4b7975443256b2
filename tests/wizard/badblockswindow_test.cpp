// SPDX-License-Identifier: GPL-3.0-or-later
// The bad-block notice: the link it offers from the configuration (web
// addresses only), and the main window's status timer that shows it once
// for each run of read errors of the disk being read.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include "disks/disks.h"
#include "tools/badblockswindow.h"
#include "wizard/mainwindow.h"
#include "wizard/progresswindow.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

// Checks the notice first by itself and then as the main window drives it. In the first test every
// case sets the configuration before building a new notice, because the link is already settled
// once the constructor returns. In the second the status timer's handler is called by hand, so no
// real interval has to pass, and a disk whose error counter the test raises decides what each tick
// sees. The notice is hidden between ticks, so that being visible later can only come from a new
// show.
TEST(BadBlockNotice, OnlyAWebAddressBecomesTheLinkAndAClickOpensIt)
{
    struct TCase {
        const char* configured;  // nullptr: no key
        std::string link;
    };
    for (const TCase& c : {TCase{"https://help.example/badblocks", "https://help.example/badblocks"},
                           {"http://help.example/x", "http://help.example/x"},
                           {nullptr, ""},
                           {"", ""},
                           {"file:///etc/passwd", ""},
                           {"/usr/bin/xterm", ""}}) {
        // The trace needs a text, and a null pointer cannot be printed as one.
        SCOPED_TRACE(c.configured ? c.configured : "(none)");
        test::TWindowEnvironment environment;
        // A missing key and an empty value are separate cases, and both must end without a link.
        if (c.configured) environment.config().SetValue("badblkspopup", "clickHereURL", c.configured);
        TBadBlksFrm notice;
        std::vector<std::string> opened;
        notice.OpenLink = [&](const std::string& url) { opened.push_back(url); };
        EXPECT_EQ(notice.ClickURL, c.link);
        EXPECT_EQ(notice.lblclickhere->isHidden(), c.link.empty()) << "a missing link is not offered";
        EXPECT_TRUE(notice.windowFlags() & Qt::WindowStaysOnTopHint);
        notice.show();
        QTest::mouseClick(notice.lblclickhere, Qt::LeftButton);
        // The handler is also called directly, so an empty link has to be refused there and not
        // merely hidden with the label. A valid link is therefore opened twice, once by the click
        // and once by this call.
        notice.lblclickhereClick();
        if (c.link.empty())
            EXPECT_TRUE(opened.empty());
        else
            EXPECT_EQ(opened, (std::vector<std::string>{c.link, c.link}));
    }
}

// A disk that counts an error whenever the test says so.
class TFailingDisk final : public TDisk {
    VESTREL_FINAL_CLASS(TFailingDisk)
public:
    TFailingDisk()
    {
        setBlockSize(512);
        setBlockCount(64);
        setName("failing");
    }
    // Raises the error counter without any read, so the test decides between which two ticks an
    // error appears.
    void fail() { addErrors(1); }

protected:
    bool openImpl(bool) override { return true; }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t, void*, int64_t) override { return false; }
    bool writeBlocksImpl(uint32_t, const void*, int64_t) override { return false; }
};

TEST(BadBlockNotice, TheStatusTimerShowsItOncePerRunOfErrors)
{
    test::TWindowEnvironment environment;
    environment.config().SetValue("main", "badBlksPopupEnabled", "true");
    TForm1 form;
    form.setProgressForm(new TProgressForm(&form));
    form.BadBlksFrm = new TBadBlksFrm(&form);
    form.FormActivate();
    TFailingDisk disk;
    ASSERT_TRUE(form.Recovery->setDisk(&disk));
    TDisk* open = form.Recovery->getDisk();
    form.TimerStatusTimer();
    EXPECT_FALSE(form.BadBlksFrm->isVisible()) << "no errors, no notice";

    disk.fail();
    // The error is raised on the test's disk but asked of the disk the engine hands out. If it did
    // not arrive there, the check of the notice below would fail for a reason that has nothing to
    // do with the timer.
    ASSERT_NE(open->getErrorCounter(), 0);
    form.TimerStatusTimer();
    EXPECT_TRUE(form.BadBlksFrm->isVisible());
    // Hidden as a user would close it; otherwise the next check could not tell a second show from
    // the first one still standing.
    form.BadBlksFrm->hide();
    disk.fail();
    form.TimerStatusTimer();
    EXPECT_FALSE(form.BadBlksFrm->isVisible()) << "the same run of errors shows it once";

    // Another disk starts without errors: the notice is armed again.
    form.BadBlksFrm->hide();
    TFailingDisk next;
    ASSERT_TRUE(form.Recovery->setDisk(&next));
    // This tick sees the new disk before its first error, so the notice must stay hidden although
    // the previous disk had two.
    form.TimerStatusTimer();
    EXPECT_FALSE(form.BadBlksFrm->isVisible());
    next.fail();
    form.TimerStatusTimer();
    EXPECT_TRUE(form.BadBlksFrm->isVisible()) << "a new run of errors shows it again";
    // Both disks are locals declared after the form and are destroyed before it, so the engine
    // must let go of the current one here.
    form.Recovery->setDisk(nullptr);
}

}  // namespace
}  // namespace vestrel
