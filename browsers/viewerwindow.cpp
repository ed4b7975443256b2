// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsers/viewerwindow.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QRadioButton>
#include <QScreen>
#include <QShowEvent>
#include <QStringDecoder>
#include <QVBoxLayout>
#include <algorithm>

#include "browsers/binhexview.h"
#include "browsers/streamdevice.h"
#include "browsers/toolwindowmanners.h"
#include "core/lang.h"
#include "core/logging.h"
#include "core/streams.h"

namespace vestrel {

namespace {

// Shows a stream's bytes in a view and picks the display mode from how the data begins. setStream
// releases the old stream, opens the new one through a device, probes its head with ContentKind
// and passes the matching mode to showMode. A click on a radio button sets the view's mode
// directly and is remembered in dataMode_ only while kind_ is Data. Replacing, dropping, closing
// and destroying share releaseStream, so the view lets go first, then the device goes, then an
// owned stream.
QString QLang(std::string_view key) { return QString::fromStdString(vestrel::tr(key)); }

// The bytes the kind of an item is told by.
constexpr qint64 KindProbeBytes = 4096;

}  // namespace

// The order of the tests matters: UTF-16 is looked for first because its zero bytes would fail the
// control character test below. An empty head passes every test and counts as Text.
TViewerForm::TContentKind TViewerForm::ContentKind(const QByteArray& head)
{
    const auto byte = [&](qsizetype i) { return static_cast<uint8_t>(head[i]); };
    if (head.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) return TContentKind::Utf16;
    // UTF-16 without a mark: the high bytes of Latin text are zero.
    qsizetype zeroHigh = 0;
    // Bytes are taken as little-endian pairs, low byte first. A pair of two zeros is not counted,
    // so a zero-filled block does not pass for UTF-16.
    for (qsizetype i = 1; i < head.size(); i += 2)
        if (byte(i) == 0 && byte(i - 1) != 0) ++zeroHigh;
    // At least nine tenths of the pairs must qualify: 20 bytes make 10 pairs, so 9 are needed (90
    // >= 90) and 8 fail.
    if (head.size() >= 4 && zeroHigh * 10 >= head.size() / 2 * 9) return TContentKind::Utf16;
    for (qsizetype i = 0; i < head.size(); ++i) {
        const uint8_t c = byte(i);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B) return TContentKind::Data;
    }
    // Valid UTF-8, but for a sequence that the probe's end cuts.
    qsizetype end = head.size();
    // Steps back over at most three continuation bytes, as a UTF-8 sequence has four bytes at
    // most, then over the lead byte. A head ending in E2 82 loses both; a complete last sequence
    // is dropped too and stays untested.
    for (qsizetype back = 0; back < 3 && end > 0 && (byte(end - 1) & 0xC0) == 0x80; ++back) --end;
    if (end > 0 && byte(end - 1) >= 0xC0) --end;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(QByteArrayView(head.constData(), end));
    // A U+FFFD stored in the file itself is valid UTF-8 but also gives Data.
    if (decoder.hasError() || text.contains(QChar::ReplacementCharacter)) return TContentKind::Data;
    return TContentKind::Text;
}

TViewerForm::TViewerForm(QWidget* parent) : QWidget(parent, Qt::Window)
{
    Log(TLogLevel::Info, "TViewerForm.FormCreate");
    resize(841, 635);
    setWindowTitle(QLang("viewer_formcaption"));
    GiveToolWindowManners(*this);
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
    // Checked before the handlers are connected, so this runs none of them; the view got its hex
    // mode above.
    RadioButtonHex->setChecked(true);

    const std::pair<QRadioButton*, TBinHexView::TATBinHexMode> modes[] = {
        {RadioButtonText, TBinHexView::vbmodeText},
        {RadioButtonBinary, TBinHexView::vbmodeBinary},
        {RadioButtonHex, TBinHexView::vbmodeHex},
        {RadioButtonUnicode, TBinHexView::vbmodeUnicode},
    };
    for (const auto& [button, mode] : modes) {
        // toggled also fires for the button being switched off, hence the test of checked.
        connect(button, &QRadioButton::toggled, this, [this, mode = mode](bool checked) {
            // An exception must not pass from a slot into Qt's event loop.
            try {
                // Only a user's choice made over data is kept: after Binary is picked there, a
                // text file still opens as text and the next data item in binary.
                if (checked && !settingMode_ && kind_ == TContentKind::Data) dataMode_ = mode;
                if (checked && viewer_) viewer_->setMode(mode);
            } catch (const std::exception& e) {
                LogFmt(TLogLevel::Error, "TViewerForm.RadioButtonChange: %s", std::string(e.what()));
            }
        });
    }
    hide();
}

// The child widgets still exist here, since QWidget's destructor deletes them later, so the view
// can still be told to let go.
TViewerForm::~TViewerForm() { releaseStream(); }

void TViewerForm::releaseStream()
{
    // The view lets go of the device before the stream under it goes.
    if (viewer_) viewer_->openDevice(nullptr, true);
    delete device_;
    device_ = nullptr;
    // OwnsStream is read at release, not when the stream was set, so changing it affects the
    // stream already shown.
    if (OwnsStream && stream_) delete stream_;
    stream_ = nullptr;
}

void TViewerForm::setStream(TStream* stream)
{
    // Without this, setting an owned stream again would free it and then open the freed object.
    if (stream == stream_) return;
    releaseStream();
    stream_ = stream;
    if (!stream_) return;
    device_ = new TStreamDevice(stream_);
    if (viewer_) viewer_->openDevice(device_, true);
    QByteArray head;
    // When the device is not open or the seek fails, head stays empty and the item opens as text.
    if (device_->isOpen() && device_->seek(0)) head = device_->read(KindProbeBytes);
    kind_ = ContentKind(head);
    switch (kind_) {
    case TContentKind::Text: showMode(TBinHexView::vbmodeText); break;
    case TContentKind::Utf16: showMode(TBinHexView::vbmodeUnicode); break;
    case TContentKind::Data: showMode(dataMode_); break;
    }
}

void TViewerForm::showMode(TBinHexView::TATBinHexMode mode)
{
    QRadioButton* button = mode == TBinHexView::vbmodeText     ? RadioButtonText
                           : mode == TBinHexView::vbmodeBinary ? RadioButtonBinary
                           : mode == TBinHexView::vbmodeHex    ? RadioButtonHex
                                                               : RadioButtonUnicode;
    // setChecked calls the toggled handler before it returns, so the flag keeps this change out of
    // dataMode_.
    settingMode_ = true;
    button->setChecked(true);
    settingMode_ = false;
    // A button that is already checked emits nothing, so the mode is set here as well.
    if (viewer_) viewer_->setMode(mode);
    LogFmt(TLogLevel::Info, "TViewerForm.setStream: mode=%d", static_cast<int>(mode));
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
