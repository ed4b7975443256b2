// SPDX-License-Identifier: GPL-3.0-or-later
// Which found items the raw EFS export and import apply to.
#pragma once

#include <string>

namespace vestrel {

class TNTFSVolumeItem;
class TVolumeItem;

// The item as an NTFS file whose attributes carry the encrypted bit; none
// for anything else.
TNTFSVolumeItem* EncryptedNtfsItem(TVolumeItem* item);
// A raw backup's name: ends in ".$efs" in any letter case.
bool IsEfsBackupName(const std::string& name);

}  // namespace vestrel
