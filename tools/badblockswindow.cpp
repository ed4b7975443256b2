// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/badblockswindow.h"

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include "core/config.h"
#include "core/lang.h"
#include "core/logging.h"
#include "core/programenvironment.h"

namespace vestrel {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Only a web page is handed to the browser: any other text of the
// configuration (a local file, a command, nothing) would have the desktop
// open whatever it names.
bool IsWebAddress(const std::string& text)
{
    // Trimming and lowering apply to this copy, so surrounding spaces or an upper-case scheme
    // don't cause a refusal.
    const QString lower = Q(text).trimmed().toLower();
    return lower.startsWith("http://") || lower.startsWith("https://");
}

QFrame* NewBevel(QWidget* parent)
{
    auto* bevel = new QFrame(parent);
    bevel->setFrameShape(QFrame::HLine);
    bevel->setFrameShadow(QFrame::Sunken);
    return bevel;
}

}  // namespace

// Builds the widgets first, then settles the link and the picture. Neither is required: without
// them the dialog still shows its text. Child widgets belong to the dialog through Qt's parent
// ownership and need no delete.
TBadBlksFrm::TBadBlksFrm(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint)
{
    setObjectName("BadBlksFrm");
    setWindowTitle(Q(vestrel::tr("gui_Information")));
    setMinimumWidth(420);
    auto* layout = new QVBoxLayout(this);
    // The layout keeps the window at its size hint, so the user can't resize it and it adapts when
    // the link is hidden.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    ImageTop = new QLabel(this);
    ImageTop->setAlignment(Qt::AlignCenter);
    lblinfotext = new QLabel(Q(vestrel::tr("badblocks_popup")), this);
    lblinfotext->setAlignment(Qt::AlignCenter);
    lblinfotext->setWordWrap(true);
    lblinfotext->setMargin(4);
    lblclickhere = new QLabel(Q(vestrel::tr("badblocks_clickhere")), this);
    lblclickhere->setAlignment(Qt::AlignCenter);
    lblclickhere->setFixedHeight(32);
    QFont font = lblclickhere->font();
    font.setUnderline(true);
    font.setPixelSize(19);
    lblclickhere->setFont(font);
    // A QLabel has no clicked signal, so clicks and hovering are picked up in eventFilter.
    lblclickhere->installEventFilter(this);
    layout->addWidget(ImageTop);
    layout->addWidget(NewBevel(this));
    layout->addWidget(lblinfotext);
    layout->addWidget(NewBevel(this));
    layout->addWidget(lblclickhere);

    const std::string configured =
        globalConfig ? globalConfig->GetValue("badblkspopup", "clickHereURL", "") : std::string();
    LogFmt(TLogLevel::Info, "TBadBlksFrm.FormCreate: ClickURL = %s", configured);
    if (IsWebAddress(configured)) {
        // Stored trimmed but in its original case, because the path of a web address can be
        // case-sensitive. If this branch isn't taken, ClickURL stays empty, which hides the label
        // below.
        ClickURL = Q(configured).trimmed().toStdString();
    } else if (!configured.empty()) {
        LogFmt(TLogLevel::Warning, "TBadBlksFrm: \"%s\" is no web address; the link is not shown", configured);
    }
    lblclickhere->setToolTip(Q(ClickURL));
    lblclickhere->setVisible(!ClickURL.empty());
    // Set here, so a replacement has to be assigned after construction.
    OpenLink = [](const std::string& url) { Launchwebbrowser(url, true); };

    const std::string picture = GetResourcePath("badblk_popup", "png", "images");
    // A missing or unreadable picture is logged and leaves the top label empty; the notice can
    // still be shown.
    if (QPixmap image; !picture.empty() && image.load(Q(picture)))
        ImageTop->setPixmap(image);
    else
        Log(TLogLevel::Error, "TBadBlksFrm: picture badblk_popup not loaded");
}

void TBadBlksFrm::showEvent(QShowEvent* event)
{
    PopupArmed = false;
    // Centres the dialog on its parent before it appears. For a parent at (100, 100) sized 800 by
    // 600 the centre is (499, 399); a dialog of 420 by 200 has its own centre at (209, 99), so it
    // moves to (290, 300).
    if (parentWidget()) move(parentWidget()->geometry().center() - rect().center());
    QDialog::showEvent(event);
}

void TBadBlksFrm::lblclickhereClick()
{
    // Both checks matter: the address may be empty, and calling an empty std::function throws.
    if (!ClickURL.empty() && OpenLink) OpenLink(ClickURL);
}

bool TBadBlksFrm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == lblclickhere) {
        switch (event->type()) {
        // Returning true ends the handling here, so the label doesn't see the release. The hover
        // cases break instead and pass the event on to QDialog.
        case QEvent::MouseButtonRelease: lblclickhereClick(); return true;
        case QEvent::Enter: {
            // Changes a copy of the label's palette, so the highlight colour stays off the other
            // widgets. Leave puts the dialog's palette back.
            QPalette colours = lblclickhere->palette();
            colours.setColor(QPalette::WindowText, palette().color(QPalette::Highlight));
            lblclickhere->setPalette(colours);
            lblclickhere->setCursor(Qt::PointingHandCursor);
            break;
        }
        case QEvent::Leave:
            lblclickhere->setPalette(palette());
            lblclickhere->unsetCursor();
            break;
        default: break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace vestrel
