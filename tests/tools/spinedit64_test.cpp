// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/spinedit64.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <limits>

#include "toolstest.h"

namespace vestrel {
namespace {

// Checks that TSpinEdit64 keeps whole 64-bit numbers, whether set by code or typed, and that it
// holds to its bounds. The parameterised test runs each number through two fresh edits, and the
// second test walks one edit through a chain of states, so its steps depend on their order.
class Spin64RoundTrip : public ::testing::TestWithParam<qint64> {};

TEST_P(Spin64RoundTrip, KeepsEveryNumberExactlyWhetherSetOrTyped)
{
    const qint64 number = GetParam();
    TSpinEdit64 edit;
    edit.SetMinValue(std::numeric_limits<qint64>::min());
    edit.SetMaxValue(std::numeric_limits<qint64>::max());
    edit.SetValue(number);
    EXPECT_EQ(edit.Value(), number);
    EXPECT_EQ(edit.text(), QString::number(number)) << "shown without decimals";

    TSpinEdit64 typed;
    typed.SetMinValue(std::numeric_limits<qint64>::min());
    typed.SetMaxValue(std::numeric_limits<qint64>::max());
    typed.show();
    // The typed digits must replace the number already shown instead of joining it.
    typed.selectAll();
    QTest::keyClicks(&typed, QString::number(number));
    EXPECT_EQ(typed.Value(), number);
}

// 2^53 + 1 = 9007199254740993 is the first whole number a double cannot hold; it would come back
// as 9007199254740992.
INSTANTIATE_TEST_SUITE_P(Numbers, Spin64RoundTrip,
                         ::testing::Values((qint64{1} << 53) + 1, std::numeric_limits<qint64>::max(),
                                           qint64{1} << 60, qint64{-12345678901234}, qint64{0}));

TEST(Spin64, SignalsOnlyChangesAndKeepsItsBounds)
{
    TSpinEdit64 edit;
    QSignalSpy changes(&edit, &TSpinEdit64::valueChanged);
    EXPECT_EQ(edit.MinValue(), 0);
    EXPECT_EQ(edit.MaxValue(), 100);
    EXPECT_EQ(edit.Increment(), 1);
    edit.SetValue(0);
    EXPECT_EQ(changes.count(), 0) << "the same number sends nothing";
    edit.SetValue(7);
    EXPECT_EQ(changes.count(), 1);
    edit.SetValue(500);
    EXPECT_EQ(edit.Value(), 100) << "held at the maximum";
    edit.SetMaxValue(50);
    EXPECT_EQ(edit.Value(), 50) << "a lower maximum takes the value along";

    // The maximum is raised first, or the value would be held at 50.
    edit.SetMaxValue(std::numeric_limits<qint64>::max());
    edit.SetValue(std::numeric_limits<qint64>::max() - 1);
    edit.SetIncrement(qint64{1} << 40);
    // Three steps of 2^40 from one below the maximum would overflow; the value stops at the
    // maximum.
    edit.stepBy(3);
    EXPECT_EQ(edit.Value(), std::numeric_limits<qint64>::max()) << "a step never wraps";
    edit.stepBy(-1);
    EXPECT_EQ(edit.Value(), std::numeric_limits<qint64>::max() - (qint64{1} << 40));

    edit.show();
    edit.selectAll();
    QTest::keyClicks(&edit, QStringLiteral("12x"));
    EXPECT_EQ(edit.Value(), 12) << "a character that is no digit is refused";
}

}  // namespace
}  // namespace vestrel
