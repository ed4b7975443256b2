# SPDX-License-Identifier: GPL-3.0-or-later
# Writes the build stamp's values (core/buildstamp.h): the time the sources were last changed and
# their revision, never the time of the build, so that two builds of one
# commit give the same program. The time is SOURCE_DATE_EPOCH where the
# builder sets it (as Debian's tools do), else the last commit's; the
# revision is git's. Either is left empty where it cannot be known (a source
# tree outside git), and the program then leaves its line out.
#   cmake -DSOURCE_DIR=<sources> -DOUTPUT=<source file> -P buildstamp.cmake
find_program(GIT_PROGRAM git)
set(revision "")
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(GIT_PROGRAM)
  execute_process(COMMAND ${GIT_PROGRAM} rev-parse --short HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE revision_status ERROR_QUIET)
  if(NOT revision_status EQUAL 0)
    set(revision "")
  endif()
  if(epoch STREQUAL "" AND NOT revision STREQUAL "")
    execute_process(COMMAND ${GIT_PROGRAM} log -1 --format=%ct
      WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
set(stamp_date "")
set(stamp_time "")
if(epoch MATCHES "^[0-9]+$")
  # string(TIMESTAMP) formats SOURCE_DATE_EPOCH in place of now.
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  string(TIMESTAMP stamp_date "%Y-%m-%d" UTC)
  string(TIMESTAMP stamp_time "%H:%M:%S" UTC)
endif()
set(text "// Made by core/buildstamp.cmake at build time.
#include \"core/buildstamp.h\"

namespace vestrel {

const char* BuildDate() { return \"${stamp_date}\"; }
const char* BuildTime() { return \"${stamp_time}\"; }
const char* BuildRevision() { return \"${revision}\"; }

}  // namespace vestrel
")
# Written only when it changes, so that a build of the same commit compiles
# nothing again.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
