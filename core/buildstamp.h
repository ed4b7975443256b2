// SPDX-License-Identifier: GPL-3.0-or-later
// The build stamp: the date, time and git revision of the sources a program
// was built from, which core/buildstamp.cmake writes at build time. Each is
// "" where it is not known. Only the programs that carry a stamp link its
// values (vestrel_buildstamp); the others, the test programs among them,
// have the empty ones of buildstamp.cpp, so that a new commit relinks the
// stamped programs alone.
#pragma once

namespace vestrel {

const char* BuildDate();      // YYYY-MM-DD
const char* BuildTime();      // HH:MM:SS, UTC
const char* BuildRevision();  // git's short revision

}  // namespace vestrel
