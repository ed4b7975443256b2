// SPDX-License-Identifier: GPL-3.0-or-later
// What the window asks of the desktop for found files it has written: open
// one with its program, show it in the file manager, play it, show it as a
// picture, open a web address, start a program. Behind one interface so that
// a test records the calls; every program is started with an argument vector
// and never waited for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vestrel {

class IShell {
public:
    virtual ~IShell() = default;
    virtual void openFile(const std::string& path) = 0;
    virtual void showInFolder(const std::string& path) = 0;
    virtual void playMedia(const std::string& path) = 0;
    virtual void showImage(const std::string& path) = 0;
    // A web address in the desktop's browser.
    virtual void openWebAddress(const std::string& address) = 0;
    // The program (the first argument) with the rest as its arguments, never
    // through a shell: the exit code when waited for, 0 once started without
    // waiting, -1 when it could not be started.
    virtual int64_t startProgram(const std::vector<std::string>& arguments, bool wait) = 0;
};

// The desktop's programs, through the helpers of core/programenvironment.h. Where the
// program needed is not installed or does not start, the user is told which
// one it is, not only the log.
class TDesktopShell final : public IShell {
public:
    TDesktopShell();

    void openFile(const std::string& path) override;
    void showInFolder(const std::string& path) override;
    // Without a player of its own beside the program, the desktop's program
    // for the file plays it; a picture opens in the desktop's viewer.
    void playMedia(const std::string& path) override;
    void showImage(const std::string& path) override;
    void openWebAddress(const std::string& address) override;
    int64_t startProgram(const std::vector<std::string>& arguments, bool wait) override;

    // Shows the user a translated text; a warning box over the active window
    // unless a test sets its own.
    std::function<void(const std::string& text)> ShowMessage;

private:
    // True when the desktop's opener can be run; otherwise the user is told
    // what is missing to open the target.
    bool openerPresent(const std::string& target);
};

}  // namespace vestrel
