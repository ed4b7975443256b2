// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers of the format-analyser tests: one Detect (and FindEnd) over bytes
// laid at an offset of a zeroed disk in memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "signatures/datastream.h"
#include "signatures/streamanalyser.h"
#include "sigtest.h"

namespace vestrel::test {

// The fields of the analyser's result.
struct TMediaResult {
    std::string mimeType;
    int64_t start = 0;
    int64_t stop = 0;
    bool isMinEnd = false;
    bool damaged = false;
    int64_t getSize() const noexcept { return stop - start + 1; }
};

struct TMediaDetect {
    bool detected = false;
    TMediaResult result;
    bool littleEndianAfter = true;
};

// The disk holds diskSize bytes (at least the bytes' end, in whole blocks).
inline TMediaDetect MediaDetect(TStreamAnalyser& analyser, const std::string& bytes, int64_t at = 0,
                                int64_t diskSize = 0, bool findEnd = false)
{
    const int64_t needed = std::max<int64_t>(diskSize, at + static_cast<int64_t>(bytes.size()) + 1);
    TWritableDisk disk(512, (needed + 511) / 512);
    disk.put(static_cast<size_t>(at), bytes);
    TMediaDetect answer;
    if (!disk.open(false)) return answer;
    TDiskDataStream inner(&disk);
    TComfortDataStream stream(&inner);
    stream.Seek(at, TSeekOrigin::Beginning);
    TAnalyseResult result;
    answer.detected = analyser.Detect(stream, result);
    if (answer.detected && findEnd) {
        if (result.stop == 0) result.stop = stream.GetSize() - 1;
        analyser.FindEnd(stream, result);
    }
    answer.littleEndianAfter = stream.isLittleEndian();
    answer.result = {result.mimeType, result.start, result.stop, result.isMinEnd, result.damaged};
    disk.close();
    return answer;
}

inline std::string BE32Bytes(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string LE32Bytes(uint32_t v)
{
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
inline std::string BE16Bytes(uint16_t v)
{
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string LE16Bytes(uint16_t v)
{
    return {static_cast<char>(v), static_cast<char>(v >> 8)};
}

}  // namespace vestrel::test
