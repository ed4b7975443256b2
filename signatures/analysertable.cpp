// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/analysertable.h"

namespace vestrel {

// One entry per place, each under its own line, so that filling one place
// touches no line next to another's.
const TStreamAnalyserSlot streamAnalyserSlots[streamAnalyserSlotCount] = {
    // 0
    {"TJPEGStreamAnalyser", createJPEGStreamAnalyser},
    // 1
    {"TM2TSStreamAnalyser", createM2TSStreamAnalyser},
    // 2
    {"TOLE2StreamAnalyser", createOLE2StreamAnalyser},
    // 3
    {"TRIFFStreamAnalyser", createRIFFStreamAnalyser},
    // 4
    {"TMP3StreamAnalyser", createMP3StreamAnalyser},
    // 5
    {"TZipStreamAnalyser", createZipStreamAnalyser},
    // 6
    {"TCRWStreamAnalyser", createCRWStreamAnalyser},
    // 7
    {"TTiffStreamAnalyser", createTiffStreamAnalyser},
    // 8
    {"TRAFStreamAnalyser", createRAFStreamAnalyser},
    // 9
    {"TQTStreamAnalyser", createQTStreamAnalyser},
    // 10
    {"TX3FStreamAnalyser", createX3FStreamAnalyser},
    // 11
    {"TMPEGStreamAnalyser", createMPEGStreamAnalyser},
    // 12
    {"TOGGStreamAnalyser", createOGGStreamAnalyser},
    // 13
    {"TAACStreamAnalyser", createAACStreamAnalyser},
    // 14
    {"TASFStreamAnalyser", createASFStreamAnalyser},
    // 15
    {"TGZStreamAnalyser", createGZStreamAnalyser},
    // 16
    {"TPNGStreamAnalyser", createPNGStreamAnalyser},
    // 17
    {"TGIFStreamAnalyser", createGIFStreamAnalyser},
    // 18
    {"TARStreamAnalyser", createARStreamAnalyser},
    // 19
    {"TRARStreamAnalyser", createRARStreamAnalyser},
    // 20
    {"TRPMStreamAnalyser", createRPMStreamAnalyser},
    // 21
    {"TSWFStreamAnalyser", createSWFStreamAnalyser},
    // 22
    {"TFLVStreamAnalyser", createFLVStreamAnalyser},
    // 23
    {"TRMStreamAnalyser", createRMStreamAnalyser},
    // 24
    {"TRTFStreamAnalyser", createRTFStreamAnalyser},
    // 25
    {"TPSDStreamAnalyser", createPSDStreamAnalyser},
    // 26
    {"TBMPStreamAnalyser", createBMPStreamAnalyser},
    // 27
    {"TMRWStreamAnalyser", createMRWStreamAnalyser},
    // 28
    {"TMySQLStreamAnalyser", createMySQLStreamAnalyser},
    // 29
    {"TLHAStreamAnalyser", createLHAStreamAnalyser},
    // 30
    {"TDWGStreamAnalyser", createDWGStreamAnalyser},
    // 31
    {"TPSTStreamAnalyser", createPSTStreamAnalyser},
    // 32
    {"TICOStreamAnalyser", createICOStreamAnalyser},
    // 33
    {"TMDBStreamAnalyser", createMDBStreamAnalyser},
    // 34
    {"TMXFStreamAnalyser", createMXFStreamAnalyser},
    // 35
    {"TIFFStreamAnalyser", createIFFStreamAnalyser},
    // 36
    {"TBulkStreamAnalyser", createBulkStreamAnalyser},
    // 37
    {"TTextStreamAnalyser", createTextStreamAnalyser},
};

}  // namespace vestrel
