// SPDX-License-Identifier: GPL-3.0-or-later
// Waits in short sleeps that let a window handle its events meanwhile.
#pragma once

#include <cstdint>

namespace vestrel {

// Called between the slices of a wait, so that a window can handle its
// events while its thread waits; none by default.
using TWaitPumpProc = void (*)();
void SetWaitPump(TWaitPumpProc pump);

// Waits the given time in short sleeps, running the wait pump between them.
void WaitMilliSeconds(uint32_t milliSeconds);
void WaitSeconds(int32_t seconds);

}  // namespace vestrel
