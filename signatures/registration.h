// SPDX-License-Identifier: GPL-3.0-or-later
// The one routine through which the program and the tests make the
// signature scan known to the engine's factory.
#pragma once

namespace vestrel {

// Gives the factory the raw analyser; call it before an engine is created,
// which creates its raw analyser in its constructor. Calling it again
// changes nothing.
void RegisterSignatureScan();

}  // namespace vestrel
