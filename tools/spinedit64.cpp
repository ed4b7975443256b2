// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/spinedit64.h"

#include <QLineEdit>
#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

namespace vestrel {

// Edits a 64-bit whole number, with the line edit as a view of the stored value. Typing goes
// through parse and changes the value without rewriting the text, while steps and calls from code
// go through SetValue, which clamps, rewrites the text and signals when the value moved. When
// editing finishes, the text is written again from the value, so an unfinished entry gives way to
// the last accepted number.
TSpinEdit64::TSpinEdit64(QWidget* parent) : QAbstractSpinBox(parent)
{
    showValue();
    connect(lineEdit(), &QLineEdit::textEdited, this, &TSpinEdit64::textEdited);
    connect(this, &QAbstractSpinBox::editingFinished, this, [this] { showValue(); });
}

void TSpinEdit64::SetValue(qint64 value)
{
    value = std::clamp(value, minValue_, maxValue_);
    if (value == value_) return;
    value_ = value;
    showValue();
    emit valueChanged(value_);
}

void TSpinEdit64::SetMinValue(qint64 value)
{
    if (value == minValue_) return;
    minValue_ = value;
    if (maxValue_ < minValue_) maxValue_ = minValue_;
    // Setting the current value again pulls it into the new range: with value 5, a minimum of 10
    // makes it 10 and signals the change.
    SetValue(value_);
}

void TSpinEdit64::SetMaxValue(qint64 value)
{
    if (value == maxValue_) return;
    maxValue_ = value;
    if (minValue_ > maxValue_) minValue_ = maxValue_;
    SetValue(value_);
}

void TSpinEdit64::SetIncrement(qint64 value)
{
    if (value > 0) increment_ = value;
}

void TSpinEdit64::stepBy(int steps)
{
    // Saturating, so that a step near the ends of the range never wraps.
    qint64 delta = 0;
    if (__builtin_mul_overflow(static_cast<qint64>(steps), increment_, &delta))
        delta = steps > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    qint64 target = 0;
    if (__builtin_add_overflow(value_, delta, &target))
        target = delta > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    SetValue(target);
    selectAll();
}

bool TSpinEdit64::parse(const QString& text, qint64& value) const
{
    const std::string digits = text.trimmed().toStdString();
    if (digits.empty()) return false;
    const char* end = digits.data() + digits.size();
    // The whole text must be one number, so "12a" fails because the conversion stops early. The
    // output may be written even when the bounds test fails, so it counts only on true.
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    return error == std::errc() && stop == end && value >= minValue_ && value <= maxValue_;
}

QValidator::State TSpinEdit64::validate(QString& input, int&) const
{
    const QString text = input.trimmed();
    if (text.isEmpty() || (text == QLatin1String("-") && minValue_ < 0)) return QValidator::Intermediate;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (!(c.isDigit() || (i == 0 && c == QLatin1Char('-') && minValue_ < 0))) return QValidator::Invalid;
    }
    qint64 value = 0;
    // A number outside the bounds stays Intermediate, because with a minimum of 10 the user must
    // pass through 1 to type 15.
    return parse(text, value) ? QValidator::Acceptable : QValidator::Intermediate;
}

void TSpinEdit64::fixup(QString& input) const { input = QString::number(value_); }

QAbstractSpinBox::StepEnabled TSpinEdit64::stepEnabled() const
{
    StepEnabled enabled = StepNone;
    if (value_ > minValue_) enabled |= StepDownEnabled;
    if (value_ < maxValue_) enabled |= StepUpEnabled;
    return enabled;
}

void TSpinEdit64::showValue()
{
    const QString text = QString::number(value_);
    // setText does not emit textEdited, so this cannot loop back; equal text is left alone, which
    // keeps the cursor in place.
    if (lineEdit()->text() != text) lineEdit()->setText(text);
}

void TSpinEdit64::textEdited(const QString& text)
{
    qint64 value = 0;
    if (!parse(text, value) || value == value_) return;
    // The typed text stays as typed while the value follows it.
    value_ = value;
    emit valueChanged(value_);
}

}  // namespace vestrel
