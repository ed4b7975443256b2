// The one routine through which the program and the tests make the file
// systems of this library known to the engine's factory.
#pragma once

namespace vestrel {

// Adds the FAT volume and the ISO 9660 volume and analyser to the factory;
// calling it again changes nothing.
// Adds the FAT volume and the ext2/ext3 volume and analyser to the factory; calling it again changes nothing.
void RegisterFileSystems();

}  // namespace vestrel
