// SPDX-License-Identifier: GPL-3.0-or-later
// Whether files written below a folder could land on the disk being read.
// Devices are compared, never path texts: the file system that holds the
// folder is traced to its block devices (through the mount table and the
// devices it is stacked on), and those are compared with the selected device,
// its partitions and, for a partition, the disk that holds it. Loop devices
// are followed to the file or block device they are attached to, and
// partitions to their disk, at any depth, with the bytes each step shows, so
// that a chain of them leads back to the source however it is stacked.
#pragma once

#include <string>

#include "platform/blockdevices.h"

namespace vestrel {

class TDisk;

// True when writing below path can change the block device devicePath;
// reason then names the devices. A devicePath that is no block device (an
// image file) holds no file system of this machine: false.
bool PathLiesOnDevice(const std::string& path, const std::string& devicePath, std::string& reason,
                      const TSystemPaths& paths = {});

// The same for a disk of the disk layer: its own device, or, for a partition
// or a wrapper without one, the device of the disk it belongs to.
bool PathLiesOnDisk(const std::string& path, TDisk* disk, std::string& reason, const TSystemPaths& paths = {});

// True when the file at path is the disk's own storage: the block device
// node of the disk (or of one of its partitions, or its parent), or, for a
// disk read from an image file, that file (same device and inode). A path
// that does not exist is neither.
bool PathIsDiskItself(const std::string& path, TDisk* disk, std::string& reason, const TSystemPaths& paths = {});

// A file that a disk tool writes or reads beside the disk: refused when it
// lies on the disk or is the disk itself.
bool FileEndangersDisk(const std::string& path, TDisk* disk, std::string& reason, const TSystemPaths& paths = {});

// True when writing to one disk can change the other: the same device or
// image file, a device and one of its partitions, or overlapping windows of
// one disk.
bool DisksOverlap(TDisk* first, TDisk* second, std::string& reason, const TSystemPaths& paths = {});

}  // namespace vestrel
