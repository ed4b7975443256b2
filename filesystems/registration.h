// SPDX-License-Identifier: GPL-3.0-or-later
// The one routine through which the program and the tests make the file
// systems of this library known to the engine's factory.
#pragma once

namespace vestrel {

// Adds the FAT, HFS Plus, ISO 9660 and ext2/ext3 volumes and analysers, the volume of
// the operating system and the item of the base wipe to the factory;
// calling it again changes nothing.
void RegisterFileSystems();

}  // namespace vestrel
