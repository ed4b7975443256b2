// SPDX-License-Identifier: GPL-3.0-or-later
// Which file systems a scan proposes for a medium and a scenario: the
// configured or built-in list of the medium, the type found at the start of
// the disk and the signature scan where the rules ask for it. Check boxes of
// types that no library provides are never ticked, so nothing is proposed
// that cannot be scanned for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/recoveryutils.h"

namespace vestrel {

class TConfig;
class TDisk;

// "media_harddrive" .. "media_raid" for 0..4; "" outside.
const char* MediaName(int32_t media) noexcept;
// The built-in list of the medium's file systems; "" outside.
const char* DefaultFileSystemList(int32_t media) noexcept;

// "FAT, exfat,Bogus": entries split at commas, leading blanks dropped,
// matched against the type names without regard to case; an entry that
// names no type adds nothing.
TFileSystemSet ParseFileSystemList(std::string_view list);

// The type names of the set in number order, joined by ", ".
std::string FileSystemSetText(TFileSystemSet set);

// The type of the file system that mounts at the start of the disk; None
// when nothing mounts or there is no disk. The disk stays opened as often as
// it was before.
TFileSystemType ProbeFileSystem(TDisk* disk);

struct TProposal {
    TFileSystemSet fileSystems = 0;
    bool quickScan = false;
};

// The proposal of the settings: the probed type and its Raw switch for
// scenarios 0 to 2, Raw for a deleted-files scan of a whole device, then
// the medium's list of the scenario's section.
TProposal ProposeFileSystems(const TConfig* config, int32_t media, int32_t scenarioTag, TFileSystemType probed,
                             bool wholeDevice);

// The types of the set that a registered library can scan for.
TFileSystemSet AvailableFileSystems(TFileSystemSet set);

}  // namespace vestrel
