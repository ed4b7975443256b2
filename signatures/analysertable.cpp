#include "signatures/analysertable.h"

namespace vestrel {

// One entry per place, each under its own line, so that filling one place
// touches no line next to another's.
const TStreamAnalyserSlot streamAnalyserSlots[streamAnalyserSlotCount] = {
    // 0
    {"TJPEGStreamAnalyser", createJPEGStreamAnalyser},
    // 1
    {"TM2TSStreamAnalyser", nullptr},
    // 2
    {"TOLE2StreamAnalyser", nullptr},
    // 3
    {"TRIFFStreamAnalyser", nullptr},
    // 4
    {"TMP3StreamAnalyser", nullptr},
    // 5
    {"TZipStreamAnalyser", nullptr},
    // 6
    {"TCRWStreamAnalyser", nullptr},
    // 7
    {"TTiffStreamAnalyser", nullptr},
    // 8
    {"TRAFStreamAnalyser", nullptr},
    // 9
    {"TQTStreamAnalyser", nullptr},
    // 10
    {"TX3FStreamAnalyser", nullptr},
    // 11
    {"TMPEGStreamAnalyser", nullptr},
    // 12
    {"TOGGStreamAnalyser", nullptr},
    // 13
    {"TAACStreamAnalyser", nullptr},
    // 14
    {"TASFStreamAnalyser", nullptr},
    // 15
    {"TGZStreamAnalyser", nullptr},
    // 16
    {"TPNGStreamAnalyser", nullptr},
    // 17
    {"TGIFStreamAnalyser", nullptr},
    // 18
    {"TARStreamAnalyser", nullptr},
    // 19
    {"TRARStreamAnalyser", nullptr},
    // 20
    {"TRPMStreamAnalyser", nullptr},
    // 21
    {"TSWFStreamAnalyser", nullptr},
    // 22
    {"TFLVStreamAnalyser", nullptr},
    // 23
    {"TRMStreamAnalyser", nullptr},
    // 24
    {"TRTFStreamAnalyser", nullptr},
    // 25
    {"TPSDStreamAnalyser", nullptr},
    // 26
    {"TBMPStreamAnalyser", nullptr},
    // 27
    {"TMRWStreamAnalyser", nullptr},
    // 28
    {"TMySQLStreamAnalyser", nullptr},
    // 29
    {"TLHAStreamAnalyser", nullptr},
    // 30
    {"TDWGStreamAnalyser", nullptr},
    // 31
    {"TPSTStreamAnalyser", nullptr},
    // 32
    {"TICOStreamAnalyser", nullptr},
    // 33
    {"TMDBStreamAnalyser", nullptr},
    // 34
    {"TMXFStreamAnalyser", nullptr},
    // 35
    {"TIFFStreamAnalyser", createIFFStreamAnalyser},
    // 36
    {"TBulkStreamAnalyser", nullptr},
    // 37
    {"TTextStreamAnalyser", nullptr},
};

}  // namespace vestrel
