// SPDX-License-Identifier: GPL-3.0-or-later
// The item wipe of the engine: the refusal of file-system wipes on a disk the
// system has mounted, and the head and tail of the wipe report. doWipe itself
// is a member of TRecovery (engine/recovery.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/blockdevices.h"

namespace vestrel {

class TDisk;

// Why writing blocks of the disk would change a file system the system uses:
// the block device under it (through caches and partitions) is mounted, an
// active swap area or held, or so is one of its partitions, or the disk it is
// a partition of is mounted itself. Empty when the disk is none of these, and
// for a disk that is no block device (an image file).
std::string DescribeMountedUse(TDisk* disk, const TSystemPaths& paths = {});

// "MM/DD/YYYY hh:nn:ss" and, for file names, "MM-DD-YYYY hh-nn-ss", of local
// wall-clock seconds (local time counted like Unix seconds).
std::string ReportDateTimeText(int64_t localSeconds, bool forFileName);

// The current local wall-clock time in the same count.
int64_t LocalWallClockSeconds();

}  // namespace vestrel
