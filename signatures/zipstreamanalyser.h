// SPDX-License-Identifier: GPL-3.0-or-later
// ZIP archives, with the Office Open XML documents and Corel drawings kept
// in them. The end comes from the central directory and its end record; a
// directory whose end record does not place it at this archive's start
// belongs to another archive, and then the local headers lead to the
// directory of this one.
#pragma once

#include <cstdint>
#include <string>

#include "signatures/streamanalyser.h"

namespace vestrel {

class TZipStreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TZipStreamAnalyser)
public:
    TZipStreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;

    // Where the directory this detection used starts (a disk offset), 0
    // when none was found.
    int64_t centralDirectoryPosition = 0;

private:
    struct TDirectory {
        int64_t end = 0;             // offset from the archive's start after what was read
        uint32_t headerCount = 0;    // central file headers read
        bool hasEndRecord = false;   // the end of central directory record follows them
        int64_t statedOffset = -1;   // the directory's offset the end record gives
        std::string mimeType;        // the type its entries give
    };
    struct TLocalWalk {
        int64_t offset = 0;           // after the last local header's data
        int64_t lastHeaderEnd = 0;    // after the last local header's own bytes
    };

    // Reads the central headers at start + offset and the end record after
    // them, typing the archive by the entry names as they are read.
    TDirectory readCentralDirectory(TComfortDataStream& stream, int64_t start, int64_t offset);
    TLocalWalk walkLocalHeaders(TComfortDataStream& stream, int64_t start);
    void typeEntry(const std::string& name, std::string& mimeType) const;
};

}  // namespace vestrel
