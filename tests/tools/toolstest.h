// SPDX-License-Identifier: GPL-3.0-or-later
// What the tool-window tests share: one QApplication on the offscreen
// platform for the whole test program, and the window tests' helpers.
#pragma once

#include <QApplication>

#include "wizard/wizardtest.h"
