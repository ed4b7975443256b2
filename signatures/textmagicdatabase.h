// SPDX-License-Identifier: GPL-3.0-or-later
// libmagic's compiled database without the binary tests that cannot match
// a text. Asked the kind of a text, libmagic spends two thirds of its time
// on its binary tests, one group of tests after another, though a group
// whose first test looks for a zero or a control byte can never match bytes
// that hold none. Such groups are left out; every other group, the text
// tests and the named tests they use stay as they are, in their order, so
// that libmagic gives such bytes the answer it gives with its whole
// database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vestrel {

// The database libmagic loads by default (one compiled file beside source
// files that hold no tests), without those groups; empty where that
// database is not one this can read (another version, another byte order,
// a database named by the environment, source files with tests of their
// own), and libmagic then loads its own. Made at the first call; a handle
// loads a copy of its own, which libmagic may change.
const std::string& CompiledMagicForText();

// Whether every byte is one a text of the scan's may hold without a zero or
// a control byte: tabs, line ends, vertical tabs, form feeds, printable
// ASCII and bytes above 7F. Only such bytes are answered as with the whole
// database.
bool HoldsOnlyTextBytes(const uint8_t* data, size_t size) noexcept;

}  // namespace vestrel
