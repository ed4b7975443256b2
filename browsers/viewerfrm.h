// TViewerForm: the window that shows a found item's data as text, binary,
// hex or UTF-16 text without saving it first. The view command hands it a
// stream over the item; the mode chosen stays for the next item.
#pragma once

#include <QWidget>
#include <cstdint>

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

    // Shows the stream in the current mode; an owned stream shown before is
    // freed. The window does not show itself.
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

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void releaseStream();

    QWidget* PanelView = nullptr;
    QGroupBox* RadioGroup1 = nullptr;
    TBinHexView* viewer_ = nullptr;
    TStream* stream_ = nullptr;
    TStreamDevice* device_ = nullptr;
};

}  // namespace vestrel
