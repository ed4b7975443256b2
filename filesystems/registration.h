// The one routine through which the program and the tests make the file
// systems of this library known to the engine's factory.
#pragma once

namespace vestrel {

// Adds the volumes and analysers of the file systems to the factory;
// calling it again changes nothing.
void RegisterFileSystems();

}  // namespace vestrel
