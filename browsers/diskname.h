// SPDX-License-Identifier: GPL-3.0-or-later
// A disk's name as every window shows it.
#pragma once

#include <string>

namespace vestrel {

class TDisk;

// The name the disk lists show: an image file is named in the language of
// the window, a partition of the table by its number ("Partition 2"), a RAID
// set by its kind and member count.
std::string DiskDisplayName(TDisk& disk);

}  // namespace vestrel
