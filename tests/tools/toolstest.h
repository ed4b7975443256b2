// What the tool-window tests share: one QApplication on the offscreen
// platform for the whole test program, and the file systems registered.
#pragma once

#include <QApplication>

// The wait for a condition and the window environment of the window tests.
#include "wizard/wizardtest.h"
