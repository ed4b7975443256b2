// SPDX-License-Identifier: GPL-3.0-or-later
// TSpinEdit64: a spin edit for whole numbers beyond 32 bits (byte offsets and
// block numbers of a disk). The value, its bounds and its step are held as
// 64-bit integers, so every number of the range reads back exactly.
#pragma once

#include <QAbstractSpinBox>
#include <cstdint>

namespace vestrel {

class TSpinEdit64 : public QAbstractSpinBox {
    Q_OBJECT
public:
    explicit TSpinEdit64(QWidget* parent = nullptr);

    qint64 Value() const { return value_; }
    qint64 MinValue() const { return minValue_; }
    qint64 MaxValue() const { return maxValue_; }
    qint64 Increment() const { return increment_; }

    // The value is kept inside the bounds; an unchanged value does nothing,
    // in particular it sends no valueChanged.
    void SetValue(qint64 value);
    // Bounds that cross are made one: the other bound follows.
    void SetMinValue(qint64 value);
    void SetMaxValue(qint64 value);
    void SetIncrement(qint64 value);

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

signals:
    void valueChanged(qint64 value);

protected:
    StepEnabled stepEnabled() const override;

private:
    // The number the text stands for, when it is one inside the bounds.
    bool parse(const QString& text, qint64& value) const;
    void showValue();
    void textEdited(const QString& text);

    qint64 value_ = 0;
    qint64 minValue_ = 0;
    qint64 maxValue_ = 100;
    qint64 increment_ = 1;
};

}  // namespace vestrel
