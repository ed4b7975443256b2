// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsers/guardedslot.h"

#include <exception>
#include <utility>

#include "core/logging.h"

namespace vestrel {

// Returns a slot that owns its copies of the name and the handler, so it outlives the caller; an
// empty handler throws std::bad_function_call, which is logged too.
std::function<void()> GuardedSlot(std::string where, std::function<void()> work)
{
    return [where = std::move(where), work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "%s: %s", where, std::string(e.what()));
        }
    };
}

}  // namespace vestrel
