// SPDX-License-Identifier: GPL-3.0-or-later
// TremoteRecFrm: remote assistance through a reverse VNC connection. The
// supporter starts a listening VNC viewer here and reads his address off the
// window; the user types that address and port and connects, which starts
// the VNC server that connects out to the viewer. Both programs are separate
// processes started with an argument vector; the window keeps the processes
// it started and ends them on disconnect, on closing and when it goes away.
#pragma once

#include <QDialog>
#include <QTimer>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace vestrel {

class TProcessUNC;
class TWANIPLookup;

// A partner's address as the server may be told it: a host name (letters,
// digits and "-" in dot-separated labels of up to 63 characters, 253 in
// all, not all digits in the last label) or an IPv4 or IPv6 address.
bool IsValidPartnerHost(const std::string& text);
// A port from 1 to 65535 written only in digits; 0 for anything else.
int ParsePort(const std::string& text);
// The connection arguments: the argument template split into arguments
// first, then "%ipaddress%" (an IPv6 address in brackets) and "%port%"
// replaced inside each, so that the address never makes an argument of its own.
std::vector<std::string> ConnectArguments(const std::string& parameterTemplate, const std::string& host, int port);

// The VNC server's own settings, "vncserver.ini" beside the user's
// configuration file: section "vncRegSettingKey", value n named
// "vncRegSetting%dName" and holding "vncRegSetting%dValue" as a 32-bit
// number, for n from 0 up to the first empty name. Written before each
// connection when "win_readVNCRegSettings" is on.
std::string VNCServerSettingsFile();
void WriteVNCServerSettings();

class TremoteRecFrm final : public QDialog {
    Q_OBJECT
public:
    explicit TremoteRecFrm(QWidget* parent = nullptr);
    // Ends the processes the window started.
    ~TremoteRecFrm() override;

    // Prepares the window and shows it modally; returns when it is closed.
    void Execute();
    // Everything Execute does before showing the window; false when remote
    // assistance is switched off or the window is already shown.
    bool PrepareExecute();

    void Startviewer();
    void Stopviewer();
    void TerminateViewerProcess();
    void UpdateViewerControls();
    void Connect();
    void Disconnect();
    void TerminateServerProcess();
    void UpdateConnectControls();

    void Panel2Click();
    void Panel3Click();
    void ButtonStartViewerClick();
    void ButtonConnectClick();

    // The question with the two buttons "yes" and "no"; true for "yes". The
    // window asks through a message box unless a test sets its own.
    std::function<bool(const std::string& caption, const std::string& text)> OnConfirm;
    // An error message with one OK button.
    std::function<void(const std::string& text)> OnError;

    int viewerState() const { return viewerState_; }
    int connectState() const { return connectState_; }
    const std::string& viewerIP() const { return viewerIP_; }
    TProcessUNC* serverProcess() const { return serverProcess_.get(); }
    TProcessUNC* viewerProcess() const { return viewerProcess_.get(); }
    bool lookupRunning() const;

    QLabel* LabelChoose = nullptr;
    QWidget* Panel2 = nullptr;
    QWidget* Panel3 = nullptr;
    QWidget* Panel4 = nullptr;
    QWidget* Panel5 = nullptr;
    QLabel* Label20 = nullptr;
    QLabel* Label11 = nullptr;
    // The pictures of the two sides: the supporter's and this machine's.
    QLabel* Image5 = nullptr;
    QLabel* Image4 = nullptr;
    QPushButton* ButtonStartViewer = nullptr;
    QLineEdit* EditViewerPort = nullptr;
    QLabel* LabelViewerIP = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QLineEdit* EditServerIP = nullptr;
    QLineEdit* EditServerPort = nullptr;
    QPushButton* ButtonConnect = nullptr;
    QLabel* LabelConnectStatus = nullptr;
    QPlainTextEdit* Memo2 = nullptr;
    QPushButton* ButtonClose = nullptr;

    // Why the last connection failed; empty after a good one.
    const std::string& connectFailure() const { return connectFailure_; }

    // Closing (the close box, Close, Escape) while a session runs asks first;
    // "no" keeps the window open. Otherwise the server and the viewer this
    // window started end: none keeps a port open behind a closed window.
    void reject() override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
    void applyTexts();
    void setViewerIP(const std::string& address);
    // Asks to end running programs of that name, one after another while the
    // answer is "yes" (once only unless repeat), never this program itself.
    void offerToEndProcesses(const std::string& name, bool repeat);
    // Waits, with the window responsive, until the time passes or the
    // process ends; true when it still runs.
    bool waitWhileRunning(std::unique_ptr<TProcessUNC>& process, int seconds);
    void endKeptProcesses();
    void watchServer();
    // Keeps the end of what the server printed; its pipe never fills.
    void drainServerOutput();
    // The reason of a connection whose server ended without a session.
    std::string failureReason(uint32_t exitStatus);

    int origWidth_ = 0;
    int origHeight_ = 0;
    int panel5Left_ = 0;
    int panel3Left_ = 0;
    int viewerPort_ = 0;
    std::string viewerIP_;
    std::unique_ptr<TProcessUNC> viewerProcess_;
    int viewerState_ = 0;
    int connectState_ = 0;
    std::string connectIP_;
    int connectPort_ = 0;
    std::unique_ptr<TProcessUNC> serverProcess_;
    std::string serverOutput_;
    std::string connectFailure_;
    std::unique_ptr<TProcessUNC> preconnectProcess_;
    std::unique_ptr<TWANIPLookup> lookup_;
    QTimer serverWatch_;
};

// The one window of the program, made at start-up.
extern TremoteRecFrm* remoteRecFrm;

}  // namespace vestrel
