/*
 * Shows the bytes of a stream in a window of its own, as text, binary, hex or Unicode, chosen by
 * radio buttons. A stream handed to setStream is wrapped in a device, which the view opens and
 * reads through. Replacing, dropping, closing with an owned stream and destruction all let go
 * through releaseStream, which keeps the order view, device, stream. OwnsStream decides whether
 * the stream itself is deleted.
 */
#include "browsers/viewerfrm.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QRadioButton>
#include <QVBoxLayout>

#include "browsers/binhexview.h"
#include "browsers/streamdevice.h"
#include "core/lang.h"
#include "core/logging.h"
#include "core/streams.h"

namespace vestrel {

namespace {

QString QLang(std::string_view key) { return QString::fromStdString(vestrel::tr(key)); }

}  // namespace

TViewerForm::TViewerForm(QWidget* parent) : QWidget(parent, Qt::Window)
{
    Log(TLogLevel::Info, "TViewerForm.FormCreate");
    resize(841, 635);
    setWindowTitle(QLang("viewer_formcaption"));
    PanelView = new QWidget(this);
    RadioGroup1 = new QGroupBox(QLang("viewer_radiogroupcaption"), this);
    RadioButtonText = new QRadioButton(QLang("viewer_radiobuttontext"), RadioGroup1);
    RadioButtonBinary = new QRadioButton(QLang("viewer_radiobuttonBinary"), RadioGroup1);
    RadioButtonHex = new QRadioButton(QLang("viewer_radiobuttonHex"), RadioGroup1);
    RadioButtonUnicode = new QRadioButton(QLang("viewer_radiobuttonUnicode"), RadioGroup1);
    auto* radios = new QHBoxLayout(RadioGroup1);
    for (QRadioButton* button : {RadioButtonText, RadioButtonBinary, RadioButtonHex, RadioButtonUnicode})
        radios->addWidget(button);
    viewer_ = new TBinHexView(PanelView);
    viewer_->TextWidthFit = true;
    viewer_->TextWidthFitHex = true;
    viewer_->TextWrap = true;
    viewer_->setMode(TBinHexView::vbmodeHex);
    auto* panel = new QVBoxLayout(PanelView);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->addWidget(viewer_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(PanelView, 1);
    layout->addWidget(RadioGroup1);
    // Agrees with the mode given to the view above; the toggles are not connected yet, so this
    // sets no mode again.
    RadioButtonHex->setChecked(true);

    const std::pair<QRadioButton*, TBinHexView::TATBinHexMode> modes[] = {
        {RadioButtonText, TBinHexView::vbmodeText},
        {RadioButtonBinary, TBinHexView::vbmodeBinary},
        {RadioButtonHex, TBinHexView::vbmodeHex},
        {RadioButtonUnicode, TBinHexView::vbmodeUnicode},
    };
    for (const auto& [button, mode] : modes) {
        connect(button, &QRadioButton::toggled, this, [this, mode = mode](bool checked) {
            try {
                // One choice toggles two buttons, the old one off and the new one on; only the
                // latter sets the mode. Exceptions are caught because they must not pass through
                // Qt's event handling.
                if (checked && viewer_) viewer_->setMode(mode);
            } catch (const std::exception& e) {
                LogFmt(TLogLevel::Error, "TViewerForm.RadioButtonChange: %s", std::string(e.what()));
            }
        });
    }
    hide();
}

// Runs before QWidget deletes its children, so the view still exists to be detached.
TViewerForm::~TViewerForm() { releaseStream(); }

void TViewerForm::releaseStream()
{
    // The view lets go of the device before the stream under it goes.
    if (viewer_) viewer_->openDevice(nullptr, true);
    delete device_;
    device_ = nullptr;
    // Read at release, not when the stream was set: the value at this moment decides for the old
    // stream, even when setStream brings a new one.
    if (OwnsStream && stream_) delete stream_;
    stream_ = nullptr;
}

void TViewerForm::setStream(TStream* stream)
{
    // Setting the same stream again must not release it: an owned one would be deleted and then
    // reopened.
    if (stream == stream_) return;
    releaseStream();
    stream_ = stream;
    if (!stream_) return;
    device_ = new TStreamDevice(stream_);
    if (viewer_) viewer_->openDevice(device_, true);
}

void TViewerForm::dropStream()
{
    if (!stream_) return;
    Log(TLogLevel::Info, "TViewerForm.dropStream");
    releaseStream();
}

void TViewerForm::closeEvent(QCloseEvent* event)
{
    // The mode chosen stays for the next item; an owned stream goes now.
    if (OwnsStream) releaseStream();
    hide();
    event->accept();
}

}  // namespace vestrel
