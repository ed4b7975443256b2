// SPDX-License-Identifier: GPL-3.0-or-later
// A window's handlers run inside Qt's event loop, which must never see an
// exception: each handler is wrapped so that what it raises is logged under
// the handler's name and the window carries on.
#pragma once

#include <functional>
#include <string>

namespace vestrel {

// The handler work as a slot: what it throws is logged as an error line
// "<where>: <what>".
std::function<void()> GuardedSlot(std::string where, std::function<void()> work);

}  // namespace vestrel
