// SPDX-License-Identifier: GPL-3.0-or-later
// TViewerForm: the window that shows a found item's data as text, binary,
// hex or UTF-16 text without saving it first. The view command hands it a
// stream over the item; a text file opens as text, and for other data the
// mode chosen stays for the next item.
#pragma once

#include <QByteArray>
#include <QWidget>
#include <cstdint>

#include "browsers/binhexview.h"

class QGroupBox;
class QRadioButton;

namespace vestrel {

class TBinHexView;
class TStream;
class TStreamDevice;

class TViewerForm : public QWidget {
    Q_OBJECT
public:
    // FormCreate: an empty view in hex mode; the window starts hidden.
    explicit TViewerForm(QWidget* parent = nullptr);
    ~TViewerForm() override;

    // Shows the stream: a text file as text, UTF-16 text as Unicode, other
    // data in the mode the user last chose for data (hex at first). An owned
    // stream shown before is freed. The window does not show itself.
    void setStream(TStream* stream);
    TStream* stream() const { return stream_; }
    // The results the stream reads are going: the view is emptied and the
    // stream let go of (freed when owned), whether the window is open or not.
    void dropStream();

    TBinHexView* viewer() const { return viewer_; }
    QRadioButton* RadioButtonText = nullptr;
    QRadioButton* RadioButtonBinary = nullptr;
    QRadioButton* RadioButtonHex = nullptr;
    QRadioButton* RadioButtonUnicode = nullptr;

    // When set, the window frees the streams it is given.
    uint8_t OwnsStream = 0;

    // What the first bytes of an item say it holds.
    enum class TContentKind { Text, Utf16, Data };
    static TContentKind ContentKind(const QByteArray& head);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void releaseStream();
    // Checks the mode's button as the program, not as the user's choice.
    void showMode(TBinHexView::TATBinHexMode mode);

    QWidget* PanelView = nullptr;
    QGroupBox* RadioGroup1 = nullptr;
    TBinHexView* viewer_ = nullptr;
    TStream* stream_ = nullptr;
    TStreamDevice* device_ = nullptr;
    TContentKind kind_ = TContentKind::Data;
    // The mode the user chose last while data was shown.
    TBinHexView::TATBinHexMode dataMode_ = TBinHexView::vbmodeHex;
    bool settingMode_ = false;
};

}  // namespace vestrel
