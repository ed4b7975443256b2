// SPDX-License-Identifier: GPL-3.0-or-later
// The one routine through which the program and the tests make NTFS known
// to the engine's factory.
#pragma once

namespace vestrel {

// Adds the NTFS volume and analyser to the factory; calling it again changes nothing.
void RegisterNTFS();

}  // namespace vestrel
