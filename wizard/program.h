// SPDX-License-Identifier: GPL-3.0-or-later
// The program body: prepares the global services, makes the main window,
// refuses a second copy, chooses the language, creates the other windows,
// shows the optional splash, warns without administrator rights, runs the
// loop and frees what it made.
#pragma once

#include <QString>
#include <memory>
#include <string>

class QLockFile;

namespace vestrel {

class TForm1;
class TLanguageForm;
class TOptionsForm;
class TProgressForm;
class TSplashForm;

// The windows, each made once by the program body and kept until it ends.
extern TForm1* Form1;
extern TProgressForm* ProgressForm;
extern TSplashForm* SplashForm;
extern TLanguageForm* LanguageForm;
extern TOptionsForm* OptionsForm;

// The single-instance lock: a lock file named after "main"/"mutexname",
// which becomes exactly one name component, for one session (the user the
// copy works for and its display). A copy that died leaves a lock
// that does not count; an empty name takes no lock, so any number of copies
// may run.
class TInstanceLock {
public:
    explicit TInstanceLock(const std::string& mutexName);
    ~TInstanceLock();
    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;

    // False when another living copy holds the lock.
    bool acquired() const { return acquired_; }
    const std::string& fileName() const { return fileName_; }

    // The lock file of a name, in the user's runtime or temporary folder.
    static std::string FileNameFor(const std::string& mutexName);

private:
    std::unique_ptr<QLockFile> lock_;
    std::string fileName_;
    bool acquired_ = true;
};

// Root, or at least one whole disk that can be opened for reading.
bool IsAdmin(const std::string& machineName);

// What the start-up does with the language after the translation service
// loaded the one of "-lang" or the user's preferred one.
struct TLocaleChoice {
    // The locale to set; empty to keep the one loaded.
    std::string locale;
    // The language window asks the user ("-chooselang"), and the choice is
    // written back.
    bool askUser = false;
    std::string logLine;
};
TLocaleChoice ChooseStartLocale(bool localeFromCmdLine, bool chooseLangSwitch, const std::string& configuredLocale);

// The whole program; the exit code of its loop.
int RunProgram(int argc, char** argv);

}  // namespace vestrel
