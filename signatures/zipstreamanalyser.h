// SPDX-License-Identifier: GPL-3.0-or-later
// ZIP archives, with the Office Open XML documents and Corel drawings kept
// in them. The end comes from the central directory and its end record; a
// directory whose end record does not place it at this archive's start
// belongs to another archive, and then the local headers lead to the
// directory of this one. The search for a directory and the directories
// read are kept from one detection to the next, so that the local headers
// of one archive that the scan meets one after the other cost no second
// pass over the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
        int64_t end = 0;             // the disk offset after what was read
        uint32_t headerCount = 0;    // central file headers read
        bool hasEndRecord = false;   // the end of central directory record follows them
        int64_t statedOffset = -1;   // the directory's offset the end record gives
        std::string mimeType;        // the type its entries give
        int64_t readEnd = 0;         // after the last byte the answer rests on
    };
    struct TLocalWalk {
        int64_t offset = 0;           // after the last local header's data
        int64_t lastHeaderEnd = 0;    // after the last local header's own bytes
    };
    // Bytes that a stream of this generation showed as they lie on the disk:
    // what was learnt of them holds while the stream shows them so (a file
    // carved around its blocks of block numbers sees other bytes there).
    struct TKnownBytes {
        uint64_t generation = 0;
        bool holdFor(TComfortDataStream& stream, int64_t from, int64_t to) const;
    };
    // What a search for a central header learnt of such bytes: from `from`
    // on, the first header starts at hit; with hit -1, none lies wholly in
    // [from, to), and brokenOff says that bytes that could not be read ended
    // the search at to. Every local header of an archive whose directory
    // lies further on finds the same header, so the bytes between are
    // searched once.
    struct THeaderSearch {
        TKnownBytes known;
        int64_t from = 0;
        int64_t to = 0;
        int64_t hit = -1;
        bool brokenOff = false;
    };
    // A directory read at position within reach; the local headers of one
    // archive come back to it.
    struct TReadDirectory {
        TKnownBytes known;
        int64_t reach = 0;
        int64_t position = -1;
        TDirectory directory;
    };

    // The first central header that lies wholly in [from, to) (disk
    // offsets), -1 when none does or unreadable bytes end the search first.
    int64_t findCentralHeader(TComfortDataStream& stream, int64_t from, int64_t to);
    THeaderSearch searchCentralHeader(TComfortDataStream& stream, int64_t from, int64_t to) const;
    TDirectory centralDirectoryAt(TComfortDataStream& stream, int64_t position);
    // Reads the central headers at position and the end record after them,
    // typing the archive by the entry names as they are read.
    TDirectory readCentralDirectory(TComfortDataStream& stream, int64_t position) const;
    TLocalWalk walkLocalHeaders(TComfortDataStream& stream, int64_t start);
    void typeEntry(std::string_view name, std::string& mimeType) const;

    THeaderSearch lastSearch_;
    std::array<TReadDirectory, 2> readDirectories_;
    size_t nextDirectorySlot_ = 0;
};

}  // namespace vestrel
