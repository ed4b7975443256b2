// SPDX-License-Identifier: GPL-3.0-or-later
// What the browser tests share: one QApplication on the offscreen platform
// for the whole test program.
#pragma once

#include <QApplication>

// The wait for a condition of the window tests.
#include "wizard/wizardtest.h"

namespace vestrel::test {

// Runs the Qt loop until the events posted so far are handled.
void BrowsersProcessEvents();

}  // namespace vestrel::test
