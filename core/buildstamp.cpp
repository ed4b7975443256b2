// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/buildstamp.h"

namespace vestrel {

// A program that links vestrel_buildstamp has these from its stamp instead.
__attribute__((weak)) const char* BuildDate() { return ""; }
__attribute__((weak)) const char* BuildTime() { return ""; }
__attribute__((weak)) const char* BuildRevision() { return ""; }

}  // namespace vestrel
