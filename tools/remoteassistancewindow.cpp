// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/remoteassistancewindow.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QApplication>
#include <QEventLoop>
#include <QTcpSocket>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "browsers/toolwindowmanners.h"
#include "browsers/windowpictures.h"
#include "core/config.h"
#include "core/files.h"
#include "core/format.h"
#include "core/lang.h"
#include "core/logging.h"
#include "core/processes.h"
#include "core/programenvironment.h"
#include "core/scrambledinifile.h"
#include "core/texts.h"
#include "tools/wanip.h"

namespace vestrel {

// Runs the dialog that links two people over VNC. One side starts a listening viewer and reads out
// its address; the other enters that address and starts a server that connects out to the viewer.
// PrepareExecute resets both sides before the dialog is shown, and a click on one of the two
// panels picks the side. viewerState_ is 0 or 1; connectState_ goes through 0 idle, 1 connecting,
// 2 connected and 3 disconnecting, and both must agree with the kept process objects. Connect
// pumps events while it waits, so a close can change these members under it. Closing the dialog or
// destroying it ends the kept processes.
TremoteRecFrm* remoteRecFrm = nullptr;

namespace {

// The section names as each setting is spelled where it is read.
constexpr const char* kServer = "remoterecServer";
constexpr const char* kView = "RemoteRecView";

// x11vnc connects out to the listening viewer and listens on no port of its
// own (neither IPv4 nor IPv6); -connect_or_exit ends it when the viewer
// cannot be reached and -once when the viewer disconnects.
constexpr const char* kDefaultConnectParams =
    "-connect_or_exit %ipaddress%:%port% -rfbport 0 -rfbportv6 0 -once -nopw -norc -quiet";

QString Q(const std::string& text) { return QString::fromStdString(text); }
QString QT(std::string_view key) { return Q(tr(key)); }

// The three Config helpers return the caller's default when no configuration is loaded, so the
// dialog works with its built-in values then.
std::string ConfigText(std::string_view section, std::string_view key, std::string_view defaultValue)
{
    return globalConfig ? globalConfig->GetValue(section, key, defaultValue) : std::string(defaultValue);
}

bool ConfigBool(std::string_view section, std::string_view key, bool defaultValue)
{
    return globalConfig ? globalConfig->GetBool(section, key, defaultValue) : defaultValue;
}

int64_t ConfigInt(std::string_view section, std::string_view key, int64_t defaultValue)
{
    return globalConfig ? globalConfig->GetInt64(section, key, defaultValue) : defaultValue;
}

// A null pointer counts as not running, so callers may ask about a process that was never started
// or has already been reset.
bool IsRunning(const std::unique_ptr<TProcessUNC>& process) { return process && process->GetRunning(); }

// Asks a kept process to end (SIGTERM, SIGKILL after 5 s) and reaps it.
void EndProcess(std::unique_ptr<TProcessUNC>& process, const char* what)
{
    // Null is accepted, so cleanup paths can call this without checking and may call it twice.
    if (!process) return;
    // A process that has already ended gets no signal, since its ID could by then belong to
    // another program; only the object is dropped.
    if (process->GetRunning()) {
        LogFmt(TLogLevel::Info, "Terminating running vnc %s process...", std::string(what));
        TerminateProcessByPID(process->ProcessID());
        // The wait has to come before the reset: it collects the exit status, which needs the
        // object that knows the process.
        process->WaitOnExit();
        Log(TLogLevel::Info, "done");
    }
    process.reset();
}

// Whether the process holds an established TCP connection: a viewer that
// shows a partner's screen, not one that only waits for it.
bool HoldsEstablishedConnection(pid_t process)
{
    const std::string base = "/proc/" + std::to_string(process);
    std::set<std::string> sockets;
    std::error_code error;
    // With an error code passed in, a directory that cannot be opened gives an empty range instead
    // of an exception; the set then stays empty and the answer is false.
    for (const auto& entry : std::filesystem::directory_iterator(base + "/fd", error)) {
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        // A socket descriptor links to text such as "socket:[12345]". That is 14 characters;
        // skipping the 8 of the prefix and taking 14 - 9 = 5 leaves "12345". Links to files and
        // pipes lack the prefix and are passed over.
        if (!linkError && target.rfind("socket:[", 0) == 0 && target.back() == ']')
            sockets.insert(target.substr(8, target.size() - 9));
    }
    if (sockets.empty()) return false;
    constexpr const char* kEstablished = "01";
    // IPv4 and IPv6 connections are listed in separate tables, and a viewer may have accepted
    // either kind.
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(base + table);
        std::string line;
        std::getline(in, line);  // the column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The inode is the tenth column, so the nine before it must be read in order even
            // though only the state is used from them. The queue pair and the timer pair each
            // contain no blank and count as one field.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == kEstablished && sockets.count(inode)) return true;
        }
    }
    return false;
}

// The last line of the text that holds more than blanks.
std::string LastLine(const std::string& text)
{
    std::istringstream lines(text);
    std::string last;
    for (std::string line; std::getline(lines, line);)
        if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
    return last;
}

// Why a connection to the partner cannot be made, by trying one; empty
// when it can be made now.
std::string ConnectionProblem(const std::string& host, int port)
{
    constexpr int kProbeMilliseconds = 8000;
    QTcpSocket socket;
    QEventLoop loop;
    bool timedOut = false;
    QObject::connect(&socket, &QTcpSocket::connected, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    QTimer timer;
    timer.setSingleShot(true);
    // The flag tells this timer's end from a socket error, because the socket itself reports no
    // error when only our own timer has run out.
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    socket.connectToHost(QString::fromStdString(host), static_cast<quint16>(port));
    timer.start(kProbeMilliseconds);
    // An attempt can fail inside connectToHost, before the loop runs. Its signal has then been
    // spent on a loop that was not running, and entering the loop would wait out the full 8
    // seconds for nothing.
    if (socket.state() != QAbstractSocket::UnconnectedState) loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (socket.state() == QAbstractSocket::ConnectedState) {
        socket.abort();
        return {};
    }
    // Must be tested before the error switch: after our own timeout socket.error() holds no
    // timeout code, and the default branch would give a meaningless text.
    if (timedOut) return trFmt("remote_reason_timedout", host, port);
    switch (socket.error()) {
    case QAbstractSocket::ConnectionRefusedError: return trFmt("remote_reason_refused", host, port);
    case QAbstractSocket::SocketTimeoutError: return trFmt("remote_reason_timedout", host, port);
    case QAbstractSocket::HostNotFoundError: return trFmt("remote_reason_hostnotfound", host);
    case QAbstractSocket::NetworkError: return trFmt("remote_reason_unreachable", host);
    default: return socket.errorString().toStdString();
    }
}

// The object name is more than decoration: applyTexts finds the labels by it to put in the
// translated text, so a renamed label keeps its English caption. The parent owns the label.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, const QRect& geometry)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setGeometry(geometry);
    return label;
}

QPlainTextEdit* MakeMemo(QWidget* parent, const char* name, const QRect& geometry)
{
    auto* memo = new QPlainTextEdit(parent);
    memo->setObjectName(QString::fromLatin1(name));
    memo->setReadOnly(true);
    memo->setGeometry(geometry);
    memo->setBackgroundRole(QPalette::Button);
    return memo;
}

QWidget* MakeChoicePanel(QWidget* parent, const char* name, const QRect& geometry)
{
    auto* panel = new QWidget(parent);
    panel->setObjectName(QString::fromLatin1(name));
    panel->setGeometry(geometry);
    // Without this the palette colour set below would not be painted, since a child widget does
    // not fill its own background by default.
    panel->setAutoFillBackground(true);
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, QColor(0xFC, 0xF9, 0xBE));  // $BEF9FC as blue, green, red
    panel->setPalette(palette);
    QFont font = panel->font();
    font.setPixelSize(16);
    panel->setFont(font);
    panel->setCursor(Qt::PointingHandCursor);
    return panel;
}

}  // namespace

// The file sits beside the user's configuration file. An empty result means there is no such file
// to sit beside, and WriteVNCServerSettings then writes nothing.
std::string VNCServerSettingsFile()
{
    if (!globalConfig || globalConfig->UserFileName().empty()) return {};
    return (std::filesystem::path(globalConfig->UserFileName()).parent_path() / "vncserver.ini").string();
}

// Copies a numbered list of name and value pairs from the configuration into the server's settings
// file, in the section that vncRegSettingKey names. Without that key or a file name it does
// nothing. Connect calls it before any program is started, and only when win_readVNCRegSettings is
// on.
void WriteVNCServerSettings()
{
    const std::string key = ConfigText(kServer, "vncRegSettingKey", "");
    const std::string fileName = VNCServerSettingsFile();
    if (key.empty() || fileName.empty()) return;
    // An existing file is opened for reading and writing rather than created anew.
    TEncryptedIniFile settings(fileName, false, 0, FileExistsUNC(fileName) ? fmOpenReadWrite : fmCreate);
    // The numbers run until the first empty name; the cap only guards
    // against a configuration that never ends.
    for (int n = 0; n < 10000; ++n) {
        const std::string name = ConfigText(kServer, Format("vncRegSetting%dName", n), "");
        if (name.empty()) break;
        // The value is taken as 32 unsigned bits: a configured -1 becomes 4294967295, and higher
        // bits are cut off. A name without a value gets 0.
        const auto value = static_cast<uint32_t>(ConfigInt(kServer, Format("vncRegSetting%dValue", n), 0));
        settings.WriteInt64(key, name, value);
    }
    settings.UpdateFile();
}

// Accepts a literal IPv4 or IPv6 address, or a host name made of dot-separated labels. The text
// must be trimmed already, because a blank is refused like any other character outside letters,
// digits and hyphens. UpdateConnectControls uses this to enable the button, and Connect checks
// again before starting anything.
bool IsValidPartnerHost(const std::string& text)
{
    // 253 characters is the longest a written DNS name can be; the input field for the address has
    // the same limit.
    if (text.empty() || text.size() > 253) return false;
    in_addr v4{};
    in6_addr v6{};
    // Addresses are tried first, because the label rules below would refuse the colons of IPv6 and
    // the all-digit last part of IPv4.
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1) return true;
    size_t start = 0;
    std::string lastLabel;
    for (;;) {
        const size_t dot = text.find('.', start);
        const std::string label = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // An empty label comes from a leading, trailing or doubled dot, so "host." and "a..b" are
        // refused. 63 characters is the DNS limit for one label, and a hyphen may stand neither
        // first nor last.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        lastLabel = label;
        // The last label has no dot after it, so the loop ends only once that label has passed the
        // same checks as the others.
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // An all-digit last label is a mistyped address, not a name.
    return lastLabel.find_first_not_of("0123456789") != std::string::npos;
}

// Returns 0 for everything that is not a port, so callers need only one test. "5900" gives 5900,
// "00080" gives 80, while "0", "65536", "-1" and an empty text give 0.
int ParsePort(const std::string& text)
{
    // Five digits at most keeps the number at 99999 or less, so stoi cannot overflow and throw;
    // letting only digits through rules out its other exception.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    const int port = std::stoi(text);
    return port >= 1 && port <= 65535 ? port : 0;
}

// Splits the template first and fills in the placeholders afterwards, so the host and port stay
// inside the argument that held the placeholder, whatever they contain. With the default template,
// host "helper" and port 5900, the second argument becomes "helper:5900".
std::vector<std::string> ConnectArguments(const std::string& parameterTemplate, const std::string& host, int port)
{
    in6_addr v6{};
    // An IPv6 address contains colons itself, so it is bracketed to keep the colon before the port
    // distinct.
    const std::string address = inet_pton(AF_INET6, host.c_str(), &v6) == 1 ? "[" + host + "]" : host;
    std::vector<std::string> arguments = TProcessUNC::SplitCommandLine(parameterTemplate);
    for (std::string& argument : arguments) {
        ReplaceAll(argument, "%ipaddress%", address);
        ReplaceAll(argument, "%port%", std::to_string(port));
    }
    return arguments;
}

// Builds the widgets at fixed places, connects their signals, installs the default message boxes
// and ends with FormCreate. The captions given here are placeholders until applyTexts replaces
// them. Nothing is started here; PrepareExecute sets up each showing.
TremoteRecFrm::TremoteRecFrm(QWidget* parent) : QDialog(parent)
{
    CentreOnEachShowing(*this);
    setObjectName("remoteRecFrm");
    setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    resize(627, 490);

    LabelChoose = MakeLabel(this, "LabelChoose", "Choose between:", QRect(0, 8, 627, 24));
    LabelChoose->setAlignment(Qt::AlignCenter);

    Panel2 = MakeChoicePanel(this, "Panel2", QRect(8, 40, 300, 130));
    Label20 = MakeLabel(Panel2, "Label20", "I want to remote control some machine.", QRect(80, 8, 212, 114));
    Label20->setWordWrap(true);
    Label20->setAlignment(Qt::AlignCenter);
    Panel3 = MakeChoicePanel(this, "Panel3", QRect(318, 40, 300, 130));
    Label11 = MakeLabel(Panel3, "Label11", "This machine shall be remote controlled.", QRect(80, 8, 212, 114));
    Label11->setWordWrap(true);
    Label11->setAlignment(Qt::AlignCenter);
    // Each side's picture beside its sentence, so the choice reads at a glance.
    Image5 = MakeLabel(Panel2, "Image5", QString(), QRect(8, 33, 64, 64));
    LoadPNG4(Image5, "remote_viewer");
    Image4 = MakeLabel(Panel3, "Image4", QString(), QRect(8, 33, 64, 64));
    LoadPNG4(Image4, "remote_server");
    // The sentences cover most of their panels and receive the mouse events themselves, so the
    // filter is installed on them as well as on the panels.
    for (QWidget* target : {Panel2, Panel3, static_cast<QWidget*>(Label20), static_cast<QWidget*>(Label11)})
        target->installEventFilter(this);

    Panel4 = new QWidget(this);
    Panel4->setObjectName("Panel4");
    Panel4->setGeometry(8, 178, 300, 262);
    MakeLabel(Panel4, "Label17", "Step:", QRect(0, 0, 290, 20));
    MakeLabel(Panel4, "Label3", "1.", QRect(0, 26, 20, 24));
    ButtonStartViewer = new QPushButton("Start Viewer", Panel4);
    ButtonStartViewer->setObjectName("ButtonStartViewer");
    ButtonStartViewer->setGeometry(22, 24, 120, 28);
    MakeLabel(Panel4, "Label4", "Port:", QRect(152, 26, 50, 24));
    EditViewerPort = new QLineEdit("5900", Panel4);
    EditViewerPort->setObjectName("EditViewerPort");
    EditViewerPort->setGeometry(204, 24, 80, 28);
    MakeLabel(Panel4, "Label5", "2.", QRect(0, 60, 20, 24));
    auto* tell = MakeLabel(Panel4, "Label6", "Tell your partner your IP and port on the phone.", QRect(22, 60, 270, 36));
    tell->setWordWrap(true);
    MakeLabel(Panel4, "Label7", "Your IP:", QRect(22, 100, 80, 24));
    LabelViewerIP = MakeLabel(Panel4, "LabelViewerIP", "0.0.0.0", QRect(104, 98, 190, 28));
    {
        QPalette palette = LabelViewerIP->palette();
        palette.setColor(QPalette::WindowText, Qt::red);
        LabelViewerIP->setPalette(palette);
        QFont font = LabelViewerIP->font();
        font.setPixelSize(16);
        LabelViewerIP->setFont(font);
        LabelViewerIP->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    MakeLabel(Panel4, "Label8", "3.", QRect(0, 132, 20, 24));
    auto* wait = MakeLabel(Panel4, "Label10", "Wait until your partner connects to you.", QRect(22, 132, 270, 36));
    wait->setWordWrap(true);
    MakeLabel(Panel4, "Label9", "Troubleshooting:", QRect(0, 172, 290, 20));
    Memo1 = MakeMemo(Panel4, "Memo1", QRect(0, 194, 294, 66));

    Panel5 = new QWidget(this);
    Panel5->setObjectName("Panel5");
    Panel5->setGeometry(318, 178, 300, 262);
    MakeLabel(Panel5, "Label2", "Step:", QRect(0, 0, 290, 20));
    MakeLabel(Panel5, "Label12", "1.", QRect(0, 22, 20, 24));
    auto* serverWait = MakeLabel(Panel5, "Label18",
                                 "Wait until your remote partner tells your his IP and port. Then enter them here:",
                                 QRect(22, 22, 270, 40));
    serverWait->setWordWrap(true);
    MakeLabel(Panel5, "Label15", "IP:", QRect(22, 66, 30, 24));
    EditServerIP = new QLineEdit(Panel5);
    EditServerIP->setObjectName("EditServerIP");
    EditServerIP->setGeometry(54, 64, 140, 28);
    EditServerIP->setMaxLength(253);
    MakeLabel(Panel5, "Label13", "Port:", QRect(200, 66, 40, 24));
    EditServerPort = new QLineEdit("5900", Panel5);
    EditServerPort->setObjectName("EditServerPort");
    EditServerPort->setGeometry(240, 64, 56, 28);
    MakeLabel(Panel5, "Label14", "2.", QRect(0, 100, 20, 24));
    MakeLabel(Panel5, "Label19", "Press connect.", QRect(22, 100, 130, 24));
    ButtonConnect = new QPushButton("Connect", Panel5);
    ButtonConnect->setObjectName("ButtonConnect");
    ButtonConnect->setGeometry(160, 98, 120, 28);
    LabelConnectStatus = MakeLabel(Panel5, "LabelConnectStatus", "", QRect(0, 130, 296, 36));
    LabelConnectStatus->setAlignment(Qt::AlignCenter);
    LabelConnectStatus->setWordWrap(true);
    {
        QPalette palette = LabelConnectStatus->palette();
        palette.setColor(QPalette::WindowText, Qt::red);
        LabelConnectStatus->setPalette(palette);
    }
    MakeLabel(Panel5, "Label16", "Troubleshooting:", QRect(0, 172, 290, 20));
    Memo2 = MakeMemo(Panel5, "Memo2", QRect(0, 194, 294, 66));

    ButtonClose = new QPushButton("Close", this);
    ButtonClose->setObjectName("ButtonClose");
    // Only the size is set; resizeEvent places the button, because the dialog changes its size
    // with the chosen side.
    ButtonClose->resize(100, 28);

    // close() ends in reject() for a visible QDialog, so this button, the title bar and the Escape
    // key all go through the same question and cleanup.
    connect(ButtonClose, &QPushButton::clicked, this, [this] { close(); });
    connect(ButtonStartViewer, &QPushButton::clicked, this, [this] { ButtonStartViewerClick(); });
    connect(EditViewerPort, &QLineEdit::textChanged, this, [this] { UpdateViewerControls(); });
    connect(ButtonConnect, &QPushButton::clicked, this, [this] { ButtonConnectClick(); });
    connect(EditServerIP, &QLineEdit::textChanged, this, [this] { UpdateConnectControls(); });
    connect(EditServerPort, &QLineEdit::textChanged, this, [this] { UpdateConnectControls(); });
    // Once a second is how soon a server that ended by itself is noticed. The timer is started
    // only when Connect succeeds.
    serverWatch_.setInterval(1000);
    connect(&serverWatch_, &QTimer::timeout, this, [this] { watchServer(); });

    // The boxes sit behind function members, so the code that asks or reports need not know how
    // that is done. The answer is true only for the yes button; closing the box in another way
    // counts as no.
    OnConfirm = [this](const std::string& caption, const std::string& text) {
        QMessageBox box(QMessageBox::Question, Q(caption), Q(text), QMessageBox::NoButton, this);
        QPushButton* yes = box.addButton("yes", QMessageBox::YesRole);
        box.addButton("no", QMessageBox::NoRole);
        box.exec();
        return box.clickedButton() == yes;
    };
    OnError = [this](const std::string& text) {
        QMessageBox box(QMessageBox::Critical, QT("gui_Error"), Q(text), QMessageBox::NoButton, this);
        box.addButton(QT("gui_OK"), QMessageBox::AcceptRole);
        box.exec();
    };
    // Has to come last: it records the geometry of the finished layout and looks up the labels by
    // name.
    FormCreate();
}

// Ends what is left without asking, as no answer could keep the dialog alive. The catch is needed
// because an exception that leaves a destructor ends the program.
TremoteRecFrm::~TremoteRecFrm()
{
    try {
        // The lookup goes first, so that no late answer can reach setViewerIP while the rest is
        // taken down.
        lookup_.reset();
        endKeptProcesses();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TremoteRecFrm: %s", std::string(e.what()));
    }
}

void TremoteRecFrm::FormCreate()
{
    // The side panels are moved and the dialog narrowed later. PrepareExecute restores the layout
    // from these four values, so they must be taken before the first click.
    origWidth_ = width();
    origHeight_ = height();
    panel5Left_ = Panel5->x();
    panel3Left_ = Panel3->x();
    viewerState_ = 0;
    connectState_ = 0;
    applyTexts();
}

void TremoteRecFrm::applyTexts()
{
    // The menu's name for the window, so that a user finds what was chosen.
    setWindowTitle(QT("action_remoterecovery"));
    LabelChoose->setText(QT("remote_choosebetween"));
    Label20->setText(QT("remote_paneltextviewer"));
    Label11->setText(QT("remote_paneltextserver"));
    const std::vector<std::pair<const char*, const char*>> captions{
        {"Label17", "remote_stepsnew"},        {"Label4", "remote_port"},
        {"Label6", "remote_tellipandport"},    {"Label7", "remote_yourwanip"},
        {"Label10", "remote_waitforconnection"}, {"Label9", "remote_troubleshooting"},
        {"Label2", "remote_stepsnew"},         {"Label18", "remote_serverwait"},
        {"Label15", "remote_serverip"},        {"Label13", "remote_serverport"},
        {"Label19", "remote_pressconnect"},    {"Label16", "remote_troubleshooting"}};
    // A name with no matching label is passed over silently, so a typing mistake in this table
    // shows only as a caption left in English.
    for (const auto& [name, key] : captions)
        if (auto* label = findChild<QLabel*>(QString::fromLatin1(name))) label->setText(QT(key));
    ButtonClose->setText(QT("remote_btnclose"));
    Memo1->setPlainText(QT("remote_troubleshootingViewer"));
    Memo2->setPlainText(QT("remote_troubleshootingServer"));
}

bool TremoteRecFrm::lookupRunning() const { return lookup_ && lookup_->running(); }

// Brings the dialog back to its starting state and fills in the fields; false means it must not be
// shown. It runs before each showing, because the dialog object is reused and keeps the layout and
// texts of the last use.
bool TremoteRecFrm::PrepareExecute()
{
    if (!ConfigBool(kServer, "enabled", true)) {
        Log(TLogLevel::Error, "TFormRemote.Execute: remote recovery is disabled. Exiting.");
        return false;
    }
    // A second call while the dialog is open must stop here, or the lines below would end the
    // session in progress.
    if (isVisible()) return false;
    // Besides the kept processes, these two look for similar programs left running from elsewhere
    // and offer to end them, so questions can appear before the dialog does.
    TerminateViewerProcess();
    TerminateServerProcess();

    EditServerIP->setText(Q(ConfigText(kServer, "defaultConnectIP", "")));
    const std::string defaultPort = std::to_string(ConfigInt(kServer, "defaultConnectPort", 5900));
    // A configured port out of range falls back to 5900: 70000 fails ParsePort, and the field gets
    // "5900" rather than a value that would keep the button disabled.
    EditServerPort->setText(Q(ParsePort(defaultPort) ? defaultPort : std::string("5900")));
    const std::string lastIP = ConfigText(kServer, "lastConnectIP", "");
    const std::string lastPort = ConfigText(kServer, "lastConnectPort", "");
    // The last target replaces the defaults only as a pair, so an old address is not joined with a
    // default port.
    if (!lastIP.empty() && !lastPort.empty()) {
        EditServerIP->setText(Q(lastIP));
        EditServerPort->setText(Q(lastPort));
    }

    viewerIP_ = ConfigText(kView, "defaultViewerIP", "");
    LogFmt(TLogLevel::Info, "TremoteRecFrm.Execute: using default Viewer IP from cfg=%s", viewerIP_);
    // Drops a lookup left from the previous showing, whose late answer could otherwise overwrite
    // the address set below.
    lookup_.reset();
    if (viewerIP_.empty()) {
        // The services answer while the window is already shown.
        LabelViewerIP->setText(QT("remote_lookingupip"));
        // The setting is kept between 1 and 60 seconds before it is turned into milliseconds: 0
        // gives 1000, 8 gives 8000 and 90 gives 60000. Clamping in 64 bits first keeps the cast
        // and the multiplication in range.
        const int timeoutMs = static_cast<int>(std::clamp<int64_t>(ConfigInt(kView, "ipLookupTimeoutSec", 8), 1, 60)) * 1000;
        lookup_ = std::make_unique<TWANIPLookup>(ConfiguredIPServices(), timeoutMs);
        // An empty answer means that no outside address was found; the address in the local
        // network is shown instead, which still serves a partner on the same network. The
        // connection is made before start() so that the answer cannot be missed.
        connect(lookup_.get(), &TWANIPLookup::Finished, this, [this](const QString& wanAddress) {
            setViewerIP(wanAddress.isEmpty() ? GetLANIP() : wanAddress.toStdString());
        });
        lookup_->start();
    } else {
        setViewerIP(viewerIP_);
    }
    EditViewerPort->setText(QString::number(ConfigInt(kView, "defaultViewerPort", 5900)));

    LabelChoose->show();
    Panel2->show();
    Panel3->show();
    Panel4->hide();
    Panel5->hide();
    // Both side panels are hidden, so their height is left out: 490 - 262 = 228 pixels, enough for
    // the two choices and the close button.
    resize(origWidth_, origHeight_ - Panel4->height());
    Panel5->move(panel5Left_, Panel5->y());
    Panel3->move(panel3Left_, Panel3->y());
    // These calls are needed even though the fields have textChanged handlers: setting a text
    // equal to the present one sends no signal.
    UpdateViewerControls();
    UpdateConnectControls();
    return true;
}

// Blocks in a modal loop until the dialog is closed.
void TremoteRecFrm::Execute()
{
    if (PrepareExecute()) exec();
}

void TremoteRecFrm::setViewerIP(const std::string& address)
{
    viewerIP_ = address;
    LogFmt(TLogLevel::Info, "TremoteRecFrm.Execute: using IP for viewerform=%s", viewerIP_);
    LabelViewerIP->setText(Q(viewerIP_));
}

// Narrows the dialog to 627 - 300 - 10 = 317 pixels. The other choice starts at x = 318 and so
// falls outside the window without being hidden. Clicking again sets the same state once more.
void TremoteRecFrm::Panel2Click()
{
    LabelChoose->hide();
    resize(origWidth_ - Panel5->width() - 10, origHeight_);
    Panel4->show();
}

// Narrows to the same 317 pixels, but this side's panels lie in the right half, so they are moved
// to the left edge, where the viewer's were. PrepareExecute moves them back before the next
// showing.
void TremoteRecFrm::Panel3Click()
{
    LabelChoose->hide();
    resize(origWidth_ - Panel4->width() - 10, origHeight_);
    Panel5->move(Panel4->x(), Panel5->y());
    Panel5->show();
    Panel2->hide();
    Panel3->move(Panel2->x(), Panel3->y());
}

// Turns the choice panels into large buttons. Exceptions are caught here because Qt does not
// support them passing through its event delivery.
bool TremoteRecFrm::eventFilter(QObject* watched, QEvent* event)
{
    try {
        // An event on a sentence counts for the panel beneath it; other watched objects stand for
        // themselves.
        QWidget* panel = watched == Label20 ? Panel2 : watched == Label11 ? Panel3 : qobject_cast<QWidget*>(watched);
        if (panel == Panel2 || panel == Panel3) {
            if (event->type() == QEvent::MouseButtonRelease) {
                panel == Panel2 ? Panel2Click() : Panel3Click();
                // True marks the release as handled, so neither the label nor the panel sees it.
                return true;
            }
            if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
                // White while the mouse is over the panel.
                QPalette palette = panel->palette();
                palette.setColor(QPalette::Window,
                                 event->type() == QEvent::Enter ? QColor(Qt::white) : QColor(0xFC, 0xF9, 0xBE));
                panel->setPalette(palette);
            }
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TremoteRecFrm.eventFilter: %s", std::string(e.what()));
    }
    return QDialog::eventFilter(watched, event);
}

void TremoteRecFrm::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    // Centres the button 10 pixels above the lower edge. At 317 by 490 it goes to x = (317 - 100)
    // / 2 = 108 and y = 490 - 28 - 10 = 452.
    ButtonClose->move((width() - ButtonClose->width()) / 2, height() - ButtonClose->height() - 10);
}

// Returning without calling the base class keeps the dialog open, which is how a "no" cancels the
// close. After an error the close still goes ahead. It can also be reached from inside Connect,
// whose wait processes events, and it may reset the very process Connect is waiting for.
void TremoteRecFrm::reject()
{
    try {
        const bool serverSession = IsRunning(serverProcess_);
        // A viewer that is still waiting for a partner is closed without a question; only one with
        // a live connection counts as a session. The running test comes first, as it also guards
        // the pointer.
        const bool viewerSession = IsRunning(viewerProcess_) && HoldsEstablishedConnection(viewerProcess_->ProcessID());
        if (serverSession || viewerSession) {
            // With both sessions active, the question about the server is asked, and its answer
            // covers both.
            const char* question = serverSession ? "remote_confirmclose" : "remote_confirmcloseviewer";
            if (!OnConfirm(vestrel::tr("gui_confirmation"), vestrel::tr(question))) return;
        }
        if (serverProcess_ || preconnectProcess_) TerminateServerProcess();
        if (viewerProcess_) {
            Log(TLogLevel::Info, "TremoteRecFrm: the window closes, its viewer ends");
            // Ends only the viewer this dialog started. TerminateViewerProcess would also search
            // for similar programs and ask about them.
            EndProcess(viewerProcess_, "viewer");
            viewerState_ = 0;
            UpdateViewerControls();
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TremoteRecFrm.reject: %s", std::string(e.what()));
    }
    QDialog::reject();
}

// ---- The supporter's side ---------------------------------------------------

void TremoteRecFrm::UpdateViewerControls()
{
    ButtonStartViewer->setEnabled(false);
    if (IsRunning(viewerProcess_)) {
        ButtonStartViewer->setText(QT("remoteview_stopviewer"));
        ButtonStartViewer->setEnabled(true);
        return;
    }
    ButtonStartViewer->setText(QT("remoteview_startviewer"));
    const int port = ParsePort(EditViewerPort->text().trimmed().toStdString());
    if (port != 0) {
        viewerPort_ = port;
        ButtonStartViewer->setEnabled(true);
    }
}

// viewerState_ decides what a click does, so each change to the viewer process has to update it
// too.
void TremoteRecFrm::ButtonStartViewerClick()
{
    if (viewerState_ == 0)
        Startviewer();
    else
        Stopviewer();
}

// Builds the command, checks that its program can be found, starts it and keeps the process. An
// emptied command is how the failure branches skip the launch and still reach the final
// UpdateViewerControls, which enables the button again.
void TremoteRecFrm::Startviewer()
{
    if (viewerState_ != 0 || viewerPort_ < 1 || viewerPort_ > 65535) return;
    ButtonStartViewer->setEnabled(false);
    LogFmt(TLogLevel::Info, "TRemoteRecFrm.Startviewer: port=%d", viewerPort_);
    std::string command = ReplaceCmdLineVariablesUTF8(ConfigText(kView, "win_run", "vncviewer -listen %d"));
    try {
        // Variables were replaced before this step, and the port goes in last: "vncviewer -listen
        // %d" with 5900 becomes "vncviewer -listen 5900". The setting can turn this off for a
        // command without a place for the port. A template that Format rejects is logged and not
        // run.
        if (ConfigBool("remoterecview", "format_win_run_with_viewerport", true))
            command = Format(command, viewerPort_);
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TRemoteRecFrm.Startviewer: %s", std::string(e.what()));
        command.clear();
    }
    LogFmt(TLogLevel::Info, "TRemoteRecFrm.Startviewer: executing %s", command);
    const std::vector<std::string> words = TProcessUNC::SplitCommandLine(command);
    // Checking the first word beforehand lets the message name the missing program, which a failed
    // launch would not do.
    if (!words.empty() && FindProgramFile(words.front()).empty()) {
        LogFmt(TLogLevel::Error, "TRemoteRecFrm.Startviewer: %s is not installed", words.front());
        OnError(trFmt("remote_viewernotfound", words.front()));
        command.clear();
    }
    if (!command.empty()) {
        if (ExecuteCmdLineProcess(command, true, viewerProcess_) < 0) viewerProcess_.reset();
        if (!viewerProcess_) {
            Log(TLogLevel::Error, "TRemoteRecFrm.Startviewer: could not create process");
        } else if (viewerProcess_->GetRunning()) {
            // The state becomes 1 only for a process seen running, since a stored 1 makes the next
            // click a stop.
            viewerState_ = 1;
            Log(TLogLevel::Info, "TRemoteRecFrm.Startviewer: process created and running");
        } else {
            Log(TLogLevel::Error, "TRemoteRecFrm.Startviewer: process created, but not running");
            viewerProcess_.reset();
        }
    }
    UpdateViewerControls();
}

void TremoteRecFrm::Stopviewer()
{
    Log(TLogLevel::Info, "TRemoteRecFrm.Stopviewer");
    if (viewerState_ == 1) TerminateViewerProcess();
}

// Finds running programs that resemble the name and asks about them one at a time. It stops when
// none is found, at a refusal, when a process cannot be ended, or after the first one if repeat is
// false.
void TremoteRecFrm::offerToEndProcesses(const std::string& name, bool repeat)
{
    // A process that was ended but is still listed (a zombie of another
    // parent) or that could not be ended is not asked about again.
    std::set<int32_t> handled;
    for (;;) {
        int32_t id = 0;
        std::string program;
        if (!IsSimiliarProcessRunning(name, id, program)) return;
        // The search may match this program itself, which must not be ended. A process already
        // handled would turn up in each round, and without this check the loop would ask for ever.
        if (id == static_cast<int32_t>(getpid()) || handled.count(id)) return;
        if (!OnConfirm(vestrel::tr("gui_confirmation"), trFmt("remoterec_terminate", program))) return;
        handled.insert(id);
        if (!TerminateProcessByPID(id)) {
            LogFmt(TLogLevel::Error, "TremoteRecFrm: could not end %s (pid %d)", program, id);
            return;
        }
        if (!repeat) return;
    }
}

// Ends the kept viewer first, so that the search that follows is not expected to ask about it,
// then offers to end other viewers until none is left or the user declines.
void TremoteRecFrm::TerminateViewerProcess()
{
    Log(TLogLevel::Info, "TremoteRecFrm.TerminateViewerProcess");
    EndProcess(viewerProcess_, "viewer");
    offerToEndProcesses(ConfigText("remoteRecView", "killProcName_Win", "xtigervncviewer"), true);
    viewerState_ = 0;
    UpdateViewerControls();
}

// ---- The user's side ----------------------------------------------------------

void TremoteRecFrm::UpdateConnectControls()
{
    const bool idle = connectState_ == 0;
    EditServerIP->setEnabled(idle);
    EditServerPort->setEnabled(idle);
    static const char* const stateKeys[] = {"remote_disconnected", "remote_connecting", "remote_connected",
                                            "remote_disconnecting"};
    // The reason for a failure shows only while idle and stays until the next Connect clears it,
    // so editing the address does not wipe it.
    if (connectState_ == 0 && !connectFailure_.empty())
        LabelConnectStatus->setText(Q(trFmt("remote_connectfailed", connectFailure_)));
    else
        LabelConnectStatus->setText(QT(stateKeys[std::clamp(connectState_, 0, 3)]));
    ButtonConnect->setEnabled(false);
    if (IsRunning(serverProcess_)) {
        ButtonConnect->setText(QT("remote_disconnect"));
        // While the server runs during state 1 or 3, the button reads "disconnect" but stays
        // disabled, so a click cannot interrupt either change.
        ButtonConnect->setEnabled(connectState_ == 2);
        return;
    }
    ButtonConnect->setText(QT("remote_connect"));
    const int port = ParsePort(EditServerPort->text().trimmed().toStdString());
    if (port == 0) return;
    connectPort_ = port;
    const std::string host = EditServerIP->text().trimmed().toStdString();
    if (host.empty()) return;
    // Stored before the host is validated, so connectIP_ may hold a text that is no address; this
    // is why Connect validates it again.
    connectIP_ = host;
    // A text that is no host name or address never reaches the server.
    ButtonConnect->setEnabled(idle && IsValidPartnerHost(host));
}

void TremoteRecFrm::ButtonConnectClick()
{
    if (connectState_ == 0)
        Connect();
    else if (connectState_ == 2)
        Disconnect();
}

// Waits at most the given seconds and tells whether the process is still running; 0 seconds only
// asks. The pointer is taken by reference because a close handled inside the loop may reset it,
// and the next test must then see null.
bool TremoteRecFrm::waitWhileRunning(std::unique_ptr<TProcessUNC>& process, int seconds)
{
    // The window stays responsive: a close meanwhile may end the process.
    QElapsedTimer timer;
    timer.start();
    while (IsRunning(process) && timer.elapsed() < int64_t{seconds} * 1000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        // Comparing addresses tells whether the server is being waited for. Its pipe must be
        // emptied meanwhile: a full pipe would block the server in the middle of a write, and its
        // messages are needed for failureReason.
        if (&process == &serverProcess_) drainServerOutput();
        QThread::msleep(10);
    }
    return IsRunning(process);
}

// Runs the optional pre-connection program, starts the server with its output on a pipe and waits
// a short while. A server still running after that counts as connected; one that has ended is
// asked for its reason. State 1 during the call keeps a second click out, since the waits process
// events.
void TremoteRecFrm::Connect()
{
    LogFmt(TLogLevel::Info, "TremoteRecFrm.Connect: Connect IP=%s", connectIP_);
    if (connectIP_.empty() || connectPort_ < 1 || connectPort_ > 65535 || connectState_ != 0) return;
    if (!IsValidPartnerHost(connectIP_)) {
        LogFmt(TLogLevel::Error, "TremoteRecFrm.Connect: %s is no host name or address - refused", connectIP_);
        return;
    }
    connectState_ = 1;
    connectFailure_.clear();
    serverOutput_.clear();
    // Shows "connecting" and locks the fields before the waits begin, so the target cannot be
    // edited halfway.
    UpdateConnectControls();
    try {
        const std::string connectProgram = ConfigText(kServer, "win_connect", "x11vnc");
        const std::string connectParams = ConfigText(kServer, "win_connectparams", kDefaultConnectParams);
        // Limits the wait to 0 to 60 seconds, so a setting of 600 cannot hold the attempt for ten
        // minutes.
        const int connectWaitSec = static_cast<int>(std::clamp<int64_t>(ConfigInt(kServer, "win_connectwaitsec", 3), 0, 60));
        if (ConfigBool(kServer, "win_readVNCRegSettings", false)) WriteVNCServerSettings();
        bool preconnectFailed = false;
        const std::string preconnect = ReplaceCmdLineVariablesUTF8(ConfigText(kServer, "win_preconnect", ""));
        if (!preconnect.empty()) {
            try {
                const int waitSec = static_cast<int>(std::clamp<int64_t>(ConfigInt(kServer, "win_preconnect_waitsec", 3), 0, 60));
                ExecuteCmdLineProcess(preconnect, true, preconnectProcess_);
                // The program has to be running right after the launch to count as started;
                // otherwise no server is started. It is not ended after its wait but stays up
                // beside the server until the session ends or the attempt fails.
                if (IsRunning(preconnectProcess_)) {
                    LogFmt(TLogLevel::Info, "TremoteRecFrm.Connect: Preconnection process created (%s). Waiting %d seconds.",
                           preconnect, waitSec);
                    waitWhileRunning(preconnectProcess_, waitSec);
                } else {
                    LogFmt(TLogLevel::Error, "TremoteRecFrm.Connect: Preconnection of %s failed.", preconnect);
                    preconnectProcess_.reset();
                    preconnectFailed = true;
                }
            } catch (const std::exception&) {
                preconnectProcess_.reset();
                preconnectFailed = true;
            }
        }
        if (!preconnectFailed) {
            if (globalConfig) {
                // Saved before the attempt, so a target that could not be reached is offered again
                // at the next showing.
                globalConfig->SetValue(kServer, "lastConnectIP", connectIP_);
                globalConfig->SetValue(kServer, "lastConnectPort", std::to_string(connectPort_));
            }
            const std::vector<std::string> arguments = ConnectArguments(connectParams, connectIP_, connectPort_);
            const std::string program = ReplaceCmdLineVariablesUTF8(connectProgram);
            std::string argumentText;
            for (const std::string& argument : arguments) argumentText += (argumentText.empty() ? "" : " ") + argument;
            LogFmt(TLogLevel::Info, "TremoteRecFrm.Connect: connectExec=%s; params=%s ; connectwaitSec=%d", program,
                   argumentText, connectWaitSec);
            const std::string programFile = program.empty() ? std::string() : FindProgramFile(program);
            if (!program.empty() && programFile.empty()) {
                connectFailure_ = trFmt("remote_vncnotfound", program);
                OnError(connectFailure_);
                LogFmt(TLogLevel::Error, "TremoteRecFrm.Connect: %s does not exist- exiting.", program);
            } else if (!program.empty()) {
                LogFmt(TLogLevel::Info, "TremoteRecFrm.Connect: executing %s %s", programFile, argumentText);
                // The server itself is the process kept: disconnecting and
                // closing end it.
                // What the server prints tells why it ended.
                serverProcess_ = std::make_unique<TProcessUNC>();
                // Error output goes into the same pipe, so a single read loop collects both in the
                // order they were written.
                serverProcess_->SetOptions(poUsePipes | poStderrToOutPut);
                serverProcess_->ApplicationName = programFile;
                serverProcess_->Parameters = arguments;
                try {
                    serverProcess_->Execute();
                    // The server gets no input from this program; closing the pipe makes a read
                    // from it end instead of waiting.
                    serverProcess_->CloseInput();
                    // drainServerOutput reads until nothing is left, on the thread that serves the
                    // window. With a blocking pipe that last read would freeze the dialog while
                    // the server is silent.
                    fcntl(serverProcess_->Output()->Handle(), F_SETFL, O_NONBLOCK);
                } catch (const std::exception& e) {
                    LogFmt(TLogLevel::Error, "%s", std::string(e.what()));
                    connectFailure_ = e.what();
                    // With the pointer reset, the wait below returns false at once and the block
                    // that would replace the reason is skipped, so the text of the launch error is
                    // what the user sees.
                    serverProcess_.reset();
                }
                // A server that cannot reach the viewer ends at once.
                if (waitWhileRunning(serverProcess_, connectWaitSec)) {
                    connectState_ = 2;
                    LogFmt(TLogLevel::Info,
                           "TremoteRecFrm.Connect: Connection execution successfull (%s %s). Waited %d seconds.",
                           programFile, argumentText, connectWaitSec);
                } else {
                    LogFmt(TLogLevel::Info, "TremoteRecFrm.Connect: Connection execution failed/process terminated (%s %s).",
                           programFile, argumentText);
                    // Null here means that the launch failed or that the dialog was closed during
                    // the wait; in both cases there is no process left to question.
                    if (serverProcess_) {
                        // The exit status and the last output must be fetched before the reset,
                        // which gives up the process and its pipe.
                        const uint32_t status = serverProcess_->GetExitStatus();
                        drainServerOutput();
                        serverProcess_.reset();
                        connectFailure_ = failureReason(status);
                        LogFmt(TLogLevel::Error, "TremoteRecFrm.Connect: not connected: %s", connectFailure_);
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TremoteRecFrm.Connect: exception occured. %s", std::string(e.what()));
    }
    if (connectState_ != 2) {
        // A failed attempt leaves the window ready for the next one.
        EndProcess(preconnectProcess_, "pre-connection");
        connectState_ = 0;
    } else {
        // From here on the server is followed by watchServer, which notices when it ends by
        // itself.
        serverWatch_.start();
    }
    UpdateConnectControls();
}

// Appends all that is waiting in the server's pipe to serverOutput_. It is called repeatedly while
// the server runs and once more after it has ended, to catch the last lines.
void TremoteRecFrm::drainServerOutput()
{
    if (!serverProcess_ || !serverProcess_->Output()) return;
    constexpr size_t kKept = 4096;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(serverProcess_->Output()->Handle(), buffer, sizeof buffer);
        // Covers both ends of the data: 0 when the server has closed its side, and -1 when the
        // non-blocking pipe is empty for now.
        if (n <= 0) break;
        serverOutput_.append(buffer, static_cast<size_t>(n));
    }
    // Keeps the newest 4096 bytes, since the cause of an end stands last. With 3000 bytes kept and
    // 2000 new ones, the oldest 904 are dropped.
    if (serverOutput_.size() > kKept) serverOutput_.erase(0, serverOutput_.size() - kKept);
}

// Picks the most telling reason there is: the result of a trial connection, else the last line the
// server printed, else its exit status. The trial is made only when the output speaks of a failed
// outgoing connection, and if it succeeds there is no problem to report and the server's own words
// are used. It can take up to 8 seconds.
std::string TremoteRecFrm::failureReason(uint32_t exitStatus)
{
    // The server says only that its connection failed; trying one tells why.
    if (serverOutput_.find("reverse_connect:") != std::string::npos &&
        serverOutput_.find("failed") != std::string::npos) {
        std::string problem = ConnectionProblem(connectIP_, connectPort_);
        if (!problem.empty()) return problem;
    }
    const std::string last = LastLine(serverOutput_);
    if (!last.empty()) return trFmt("remote_reason_serverended", last);
    return trFmt("remote_reason_serverexit", exitStatus);
}

// Called each second while connected. The pipe is emptied first, both to keep the server from
// blocking and to have its last words at hand if it has just ended.
void TremoteRecFrm::watchServer()
{
    drainServerOutput();
    // The server ends by itself when the supporter disconnects, or when its
    // connection failed after all.
    if (connectState_ == 2 && !IsRunning(serverProcess_)) {
        Log(TLogLevel::Info, "TremoteRecFrm.Connect: disconnecting, since VNC process is not running");
        const bool connectFailed = serverOutput_.find("reverse_connect:") != std::string::npos &&
                                   serverOutput_.find("failed") != std::string::npos;
        // Read before Disconnect, which drops the process object. The collected output survives,
        // because only the next Connect clears it.
        const uint32_t status = serverProcess_ ? serverProcess_->GetExitStatus() : 0;
        Disconnect();
        if (connectFailed) {
            // Set after Disconnect, so the reason appears with the idle state at the
            // UpdateConnectControls below. Disconnect has also stopped the timer by now, so this
            // function is not entered again while the trial connection runs its event loop.
            connectFailure_ = failureReason(status);
            LogFmt(TLogLevel::Error, "TremoteRecFrm: not connected: %s", connectFailure_);
        }
    }
    if (connectState_ != 2) serverWatch_.stop();
    UpdateConnectControls();
}

// Ends a connected session: runs a configured command if there is one, then ends the server in any
// case. Outside state 2 it does nothing, and moving to state 3 at once keeps a second call out
// while questions are shown.
void TremoteRecFrm::Disconnect()
{
    if (connectState_ != 2) return;
    try {
        Log(TLogLevel::Info, "TremoteRecFrm.Disconnect");
        connectState_ = 3;
        UpdateConnectControls();
        const std::string command = ReplaceCmdLineVariablesUTF8(ConfigText(kServer, "win_disconnect", "TERMINATEPROCESS"));
        if (!command.empty()) {
            LogFmt(TLogLevel::Info, "TremoteRecFrm.Disconnect: executing %s", command);
            // The word "terminateprocess", in upper or lower case, is no command but means that
            // ending the process is enough, which happens below anyway. It is also the default.
            if (AsciiLowerCase(command) != "terminateprocess")
                ExecuteCmdLine(command, ConfigBool(kServer, "asyncdisconnect", false));
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TremoteRecFrm.Disconnect: exception occured. %s", std::string(e.what()));
    }
    // Whatever the command did, the server this window started ends here.
    TerminateServerProcess();
    serverWatch_.stop();
    Log(TLogLevel::Info, "TremoteRecFrm.Disconnect: disconnected");
}

// Brings this side back to idle from any state. The server goes before the pre-connection program
// it may depend on; afterwards the user is asked at most once about a similar program running
// elsewhere. The state is set last, so the controls are refreshed after the processes are gone.
void TremoteRecFrm::TerminateServerProcess()
{
    Log(TLogLevel::Info, "TremoteRecFrm.TerminateServerProcess");
    EndProcess(serverProcess_, "server");
    EndProcess(preconnectProcess_, "pre-connection");
    offerToEndProcesses(ConfigText(kServer, "killProcName_Win", "x11vnc"), false);
    connectState_ = 0;
    UpdateConnectControls();
}

// The silent version for the destructor: it asks nothing and touches no controls or states, only
// ends the three processes this dialog may still hold.
void TremoteRecFrm::endKeptProcesses()
{
    EndProcess(serverProcess_, "server");
    EndProcess(preconnectProcess_, "pre-connection");
    EndProcess(viewerProcess_, "viewer");
}

}  // namespace vestrel
