// SPDX-License-Identifier: GPL-3.0-or-later
// What the disk, the cached disk and the partition share inside the disks
// library, and nothing outside it uses: the range test of a block request
// and the unreadable-bytes watch of the thread.
#pragma once

#include <cstdint>

namespace vestrel {

class TUnreadableBytesWatch;

namespace disksinternal {

// A request of count items from first inside [0, total).
inline bool InsideRange(int64_t first, uint64_t count, int64_t total)
{
    return first >= 0 && first <= total && count <= static_cast<uint64_t>(total - first);
}

// The watch of the save or reader running on this thread, if any.
extern thread_local TUnreadableBytesWatch* activeWatch;

}  // namespace disksinternal
}  // namespace vestrel
