// SPDX-License-Identifier: GPL-3.0-or-later
// What the window tests share: a QApplication on the offscreen platform for
// the whole test program, a configuration and a language of their own, and
// pumping the Qt loop until something holds.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/lang.h"
#include "support/sampledisksroot.h"
#include "support/testsupport.h"

class QWidget;

namespace vestrel {
class TDisk;
class TForm1;
class TVolumeItem;
}  // namespace vestrel

namespace vestrel::test {

// Runs the Qt loop until the condition holds or ten seconds pass.
template <typename Condition>
bool QtPumpUntil(Condition condition, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// A configuration in a folder of its own (the default layer unchecked) and
// the program's language files, English or the locale given.
class TWindowEnvironment {
public:
    explicit TWindowEnvironment(const std::string& locale = "en")
    {
        TConfigSources sources;
        sources.programFolder = dir_.path().string();
        sources.programName = "vestrel";
        sources.userConfigFolder = (dir_ / "user").string();
        sources.skipCheck = true;
        previousConfig_ = globalConfig;
        config_ = std::make_unique<TConfig>(sources);
        globalConfig = config_.get();
        globalLanguage->setliffoldername("lang", {"-lang", locale}, std::string(VESTREL_SOURCE_DIR) + "/resources/");
    }
    ~TWindowEnvironment()
    {
        globalConfig = previousConfig_;
        globalLanguage->setliffoldername("lang", {"-lang", "en"}, std::string(VESTREL_SOURCE_DIR) + "/resources/");
    }
    TWindowEnvironment(const TWindowEnvironment&) = delete;
    TWindowEnvironment& operator=(const TWindowEnvironment&) = delete;

    TConfig& config() { return *config_; }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::unique_ptr<TConfig> config_;
    TConfig* previousConfig_ = nullptr;
};

// Selects the item's row in the shown table, focuses the table, opens its
// editor by the key as a user does (F2 rename, F4 resize), types the text
// over what the editor holds and closes it by the closing key (Return or
// Escape). The editor's first text goes to opened; false when no editor
// opened or it stayed open.
bool EditInPlace(TForm1& form, TVolumeItem* item, Qt::Key openKey, const QString& text, Qt::Key closeKey,
                 QString* opened = nullptr);

// The first disk of the form's list whose name holds part, or null.
TDisk* DiskNamed(TForm1& form, const std::string& part);
// Selects the disk's row in the source tree (a partition's row below its
// disk too), as a click does; false when the disk is not listed.
bool ChooseSource(TForm1& form, TDisk* disk);
// As a user does: Continue is pressed once it can be, which on a loaded
// machine may be a moment after the page shows.
void ClickContinue(TForm1& form);
// Back until the page is reached, at most four steps; a failure when it is
// not reached.
void BackTo(TForm1& form, QWidget* page);

// The keys of the English language file, which holds every key in use.
std::vector<std::string> EnglishKeys();

}  // namespace vestrel::test
